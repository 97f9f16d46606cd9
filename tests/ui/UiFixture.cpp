/*
 * Gives UI tests a wrapper they can drive without any driver: records built here go in through
 * define, update and remove, which return once the delegates have been told or the wait has run
 * out. Requests going the other way, from the widgets, are not sent but kept in lists for the test
 * to inspect. The remaining helpers make a test image, clear stored settings, and find or list
 * what the panels show.
 */
#include "tests/ui/UiFixture.h"

#include "bus/Settings.h"
#include "tests/support/TestSupport.h"
#include "ui/CtrlPanelController.h"
#include "ui/OutlineModel.h"
#include "ui/PropertyWidget.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QWidget>

#include <atomic>

namespace uitest {

// The name is passed a second time as the label, for the record and its items alike. The record is
// created for exactly items.size() items, which bounds the loop that fills them.
velnor_property *textRecord(const char *device, const char *name, velnor_property_perm perm,
                            const std::vector<std::pair<const char *, const char *>> &items, const char *group)
{
    velnor_property *p = velnor_init_text_property(device, name, group, name, VELNOR_STATE_OK, perm, int(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        velnor_init_text_item(&p->items[i], items[i].first, items[i].first, items[i].second);
    return p;
}

velnor_property *numberRecord(const char *device, const char *name, velnor_property_perm perm,
                              const std::vector<NumberSpec> &items, const char *group)
{
    velnor_property *p =
            velnor_init_number_property(device, name, group, name, VELNOR_STATE_OK, perm, int(items.size()));
    // All items share the range -1e6 to 1e6 and step 1; only name, format and value vary.
    for (size_t i = 0; i < items.size(); ++i)
        velnor_init_number_item(&p->items[i], items[i].name, items[i].name, items[i].format, -1e6, 1e6, 1,
                                items[i].value);
    return p;
}

velnor_property *switchRecord(const char *device, const char *name, velnor_property_perm perm, velnor_switch_rule rule,
                              const std::vector<QString> &labels, const char *group)
{
    velnor_property *p =
            velnor_init_switch_property(device, name, group, name, VELNOR_STATE_OK, perm, rule, int(labels.size()));
    for (size_t i = 0; i < labels.size(); ++i) {
        // Items are named by position, so labels "Low" and "High" become S0 and S1. All start off,
        // whatever the rule.
        const QByteArray itemName = "S" + QByteArray::number(qulonglong(i));
        velnor_init_switch_item(&p->items[i], itemName.constData(), labels[i].toUtf8().constData(), false);
    }
    return p;
}

velnor_property *lightRecord(const char *device, const char *name, int count, const char *group)
{
    velnor_property *p = velnor_init_light_property(device, name, group, name, VELNOR_STATE_OK, count);
    // A count of 2 gives L0 and L1, both idle although the record itself is in the OK state.
    for (int i = 0; i < count; ++i) {
        const QByteArray itemName = "L" + QByteArray::number(i);
        velnor_init_light_item(&p->items[i], itemName.constData(), itemName.constData(), VELNOR_STATE_IDLE);
    }
    return p;
}

velnor_property *blobRecord(const char *device, const char *name, velnor_property_perm perm, const char *group)
{
    velnor_property *p = velnor_init_blob_property(device, name, group, name, VELNOR_STATE_OK, perm, 1);
    // One item with a fixed name and the ".png" format, which fits what pngBytes makes; no image
    // data is set here.
    velnor_init_blob_item(&p->items[0], "BLOB", "Image", ".png");
    return p;
}

// Counts the notifications that reach the wrapper's delegates.
class TestWrapper::Counter : public VELNORDelegate
{
public:
    // Atomic, so one thread may wait on it while another counts. It only rises and is not reset,
    // so callers compare it with an earlier reading.
    std::atomic<int> count{0};
    void propertyDefined(const std::shared_ptr<Property> &) override { ++count; }
    void propertyChanged(const std::shared_ptr<Property> &) override { ++count; }
    void propertyDeleted(const std::shared_ptr<Property> &) override { ++count; }
};

TestWrapper::TestWrapper()
    : m_counter(std::make_unique<Counter>())
{
    // Every delegate is told in one go on the main thread: once the counter has heard of an
    // event, so have the panels, wherever they stand in the list.
    addDelegate(m_counter.get());
}

// Defaulted here rather than in the class because destroying m_counter needs the complete Counter
// type.
TestWrapper::~TestWrapper() = default;

void TestWrapper::define(velnor_property *record)
{
    // Read before the record is handed over: the notification may arrive before handleDefine
    // returns, and a later reading would already include it and wait in vain. With 4 read here,
    // the wait ends at 5.
    const int before = m_counter->count;
    handleDefine(record, std::nullopt, false);
    EXPECT_TRUE(testsupport::waitFor([&] { return m_counter->count > before; }));
}

void TestWrapper::update(velnor_property *record)
{
    // Any kind of notification ends the wait. An update that causes none fails the expectation
    // after the timeout, but the test carries on.
    const int before = m_counter->count;
    handleUpdate(record, std::nullopt);
    EXPECT_TRUE(testsupport::waitFor([&] { return m_counter->count > before; }));
}

void TestWrapper::remove(velnor_property *record)
{
    const int before = m_counter->count;
    handleDelete(record, std::nullopt);
    EXPECT_TRUE(testsupport::waitFor([&] { return m_counter->count > before; }));
}

std::shared_ptr<Property> TestWrapper::property(const QString &device, const QString &name) const
{
    // An unknown device and an unknown property both give null, so a test can also check that
    // something is gone.
    const std::shared_ptr<Device> d = devices.value(device);
    return d ? d->properties.value(name) : nullptr;
}

namespace {

QString key(const std::shared_ptr<Property> &property)
{
    // The property must still have its device. The result reads like "CCD Simulator.CONNECTION",
    // the form in which sent and blobsEnabled name a property.
    return property->device->name + QLatin1Char('.') + property->name;
}

} // namespace

void TestWrapper::changeSwitch(const std::shared_ptr<Property> &property, const QString &item, bool value, Completion)
{
    // The request ends here: the property keeps its old value and the completion is not called. A
    // test that wants the panel to see a new value must pass in a record with update().
    sent.push_back({QStringLiteral("switch"), key(property), {{item, value}}, {}});
}

void TestWrapper::changeTexts(const std::shared_ptr<Property> &property, const QList<QPair<QString, QString>> &values,
                              Completion)
{
    Sent s{QStringLiteral("texts"), key(property), {}, {}};
    for (const auto &[name, value] : values)
        s.values.insert(name, value);
    sent.push_back(s);
}

void TestWrapper::changeNumbers(const std::shared_ptr<Property> &property, const QList<QPair<QString, double>> &values,
                                Completion)
{
    Sent s{QStringLiteral("numbers"), key(property), {}, {}};
    // Values are stored as the doubles received, before any formatting.
    for (const auto &[name, value] : values)
        s.values.insert(name, value);
    sent.push_back(s);
}

void TestWrapper::changeBLOBs(const std::shared_ptr<Property> &property, const QList<QPair<QString, QByteArray>> &data,
                              const QMap<QString, QString> &formats, Completion)
{
    // Only this kind of request fills the last field, the formats by item name.
    Sent s{QStringLiteral("blobs"), key(property), {}, formats};
    for (const auto &[name, value] : data)
        s.values.insert(name, value);
    sent.push_back(s);
}

void TestWrapper::enableBLOB(const std::shared_ptr<Property> &property, bool enable, Completion)
{
    // The list records enabling only: turning transfer off leaves earlier entries, and enabling
    // twice adds two. The flag below follows both directions.
    if (enable)
        blobsEnabled.append(key(property));
    property->blobEnabled = enable;
}

void TestWrapper::logMessage(const QString &text, const std::optional<QColor> &, bool)
{
    // Every message lands here whatever its colour, so an ordinary notice counts as an entry too.
    errors.append(text);
}

QByteArray pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y) {
        // A ramp from black at the left to white at the right: width 5 gives 0, 63, 127, 191, 255.
        // The max keeps a width of 1 from dividing by zero and gives one black column.
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = uchar(x * 255 / std::max(1, width - 1));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QAbstractButton *button(const QWidget *parent, const QString &title)
{
    // Buttons inside nested widgets are not found, and the first of several with the same text
    // wins.
    for (QAbstractButton *candidate : parent->findChildren<QAbstractButton *>(Qt::FindDirectChildrenOnly)) {
        if (candidate->text() == title)
            return candidate;
    }
    return nullptr;
}

void forgetSettings()
{
    for (const QString &key : defaults().dictionaryRepresentation().keys()) {
        // Matches one prefix and two whole names: "workspaceWidth" would go, "lockedPanels" would
        // stay, as do all other settings.
        if (key.startsWith(QLatin1String("workspace")) || key == QLatin1String("locked") ||
            key == QLatin1String("enableBLOBTransfer"))
            defaults().removeObject(key);
    }
}

QStringList widgetNames(const QList<PropertyWidget *> &widgets)
{
    QStringList names;
    for (const PropertyWidget *widget : widgets)
        names.append(widget->name);
    return names;
}

QStringList outlineRows(const OutlineModel &model, const QModelIndex &parent)
{
    QStringList rows;
    // Lists one level only, in model order; deeper rows need another call with their own parent
    // index.
    for (int i = 0; i < model.rowCount(parent); ++i)
        rows.append(model.data(model.index(i, 0, parent), Qt::DisplayRole).toString());
    return rows;
}

void chooseGroup(CtrlPanelController &controller, const QString &device, const QString &group)
{
    // Selects through the model's index without a mouse click; connectCcdSimulator does this
    // before it looks for the CONNECTION widget.
    controller.chooseItem(controller.outline->groupIndex(device, group));
}

} // namespace uitest
