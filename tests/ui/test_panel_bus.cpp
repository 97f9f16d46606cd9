// The control panel as a generic client of the real bus: a driver module of the tests' own,
// loaded into the started wrapper, and Debian's CCD simulator as an executable driver, both
// worked through the panel's widgets.

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "image/Image.h"
#include "libvelnor/tools/ProcessSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/CcdSimulator.h"
#include "tests/ui/UiFixture.h"
#include "tests/ui/Workspaces.h"
#include "ui/CtrlPanelController.h"
#include "ui/Fields.h"
#include "ui/OutlineModel.h"
#include "ui/PropertiesView.h"
#include "ui/PropertyWidget.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <atomic>
#include <unistd.h>

namespace contract = velnor::contract;

using namespace uitest;

namespace {

// Name of the device that the "ui_test_device" module brings to the bus. It is the key into
// `bus->devices` and the part after " @ " in widget names, so the helpers below and the expected
// lists spelling out "Panel Tester" must change together.
const QString tester = QStringLiteral("Panel Tester");

// Both stay null until `BusEnvironment::SetUp` has run. The helpers and tests use them without a
// check, so nothing may call those helpers during static initialisation.
VELNOR *bus = nullptr;
CtrlPanelController *controller = nullptr;

// Set up once for the whole program, so the tests that use `bus` and `controller` share one
// session: the chosen group, the dashboard's pins, the device's values and the stored settings
// carry over from one test to the next. That is why tests choose their group first and compare
// with values read at that moment.
class BusEnvironment : public ::testing::Environment
{
public:
    // The order matters. The module path and the settings are written before the wrapper and the
    // panel exist, so that neither can start from older values. The controller gets its wrapper
    // before `start`, which lets the panel follow the bus from its first event. A failed ASSERT
    // here is fatal, and GoogleTest then runs none of the tests.
    void SetUp() override
    {
        qputenv("VELNOR_MODULE_PATH", VELNOR_BUILD_DIR "/tests/modules");
        forgetSettings();
        // The process id makes the service name differ between test programs that run at the same
        // time on one machine.
        defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("ui-test-%1").arg(::getpid()));
        // Both live as long as the process, as in the application.
        bus = new VELNOR;
        controller = new CtrlPanelController;
        controller->setVelnor(bus);
        // The panel gets a real size and is shown because the tests send mouse clicks to positions
        // in its widgets and grab pictures of them.
        controller->panel->resize(1300, 800);
        controller->panel->show();
        bus->start(true, false);
        velnor_driver_entry *entry = nullptr;
        ASSERT_EQ(velnor_load_driver("ui_test_device", true, &entry), VELNOR_OK);
        ASSERT_TRUE(waitForStart(*bus));
        // A successful load says nothing about what has reached the wrapper's device table yet.
        // Waiting for one of the module's properties keeps the first test from looking up a device
        // that is not there.
        ASSERT_TRUE(testsupport::waitFor([] { return property(QStringLiteral("VOLATILE")) != nullptr; }));
    }

    // Gives null while the device or the property is unknown, so it can be polled before either is
    // defined. It is a static member because `SetUp` needs it ahead of the free function of the
    // same name.
    static std::shared_ptr<Property> property(const QString &name)
    {
        const std::shared_ptr<Device> device = bus->devices.value(tester);
        return device ? device->properties.value(name) : nullptr;
    }
};

// The initialiser is what counts: it registers the environment during static initialisation,
// before the tests run. GoogleTest takes ownership of the object and deletes it. Nothing of Qt is
// touched at this point, as the work waits for `SetUp`.
const auto *environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

std::shared_ptr<Property> property(const QString &name)
{
    return BusEnvironment::property(name);
}

// Finds the widget in the properties view by its full name, for example "RATE @ Panel Tester". The
// view holds the widgets of what is chosen in the outline, so the property's group has to be
// chosen first; otherwise the result is null.
PropertyWidget *shown(const QString &name)
{
    return controller->propertiesView->widgetNamed(name + QStringLiteral(" @ ") + tester);
}

// The same lookup in the dashboard, whose contents do not depend on the group chosen in the
// outline.
PropertyWidget *pinned(const QString &name)
{
    return controller->dashboardView->widgetNamed(name + QStringLiteral(" @ ") + tester);
}

// A missing property, or an item that is missing or not a number, gives -1. A wait for a value
// such as 1234 therefore simply goes on until the item exists, but -1 itself cannot be told from
// "not there".
double number(const QString &propertyName, const QString &item)
{
    const std::shared_ptr<Property> p = property(propertyName);
    const std::shared_ptr<NumberItem> n = p ? p->item<NumberItem>(item) : nullptr;
    return n ? n->value() : -1;
}

// False stands for "off" as well as for "not there". A check that a switch is off means something
// once another item of the same property has been seen on.
bool switchOn(const QString &propertyName, const QString &item)
{
    const std::shared_ptr<Property> p = property(propertyName);
    const std::shared_ptr<SwitchItem> s = p ? p->item<SwitchItem>(item) : nullptr;
    return s && s->value();
}

// Returns a null string when the item is missing, and Qt compares that equal to an empty one, so
// wait for a text that is not empty.
QString text(const QString &propertyName, const QString &item)
{
    const std::shared_ptr<Property> p = property(propertyName);
    const std::shared_ptr<TextItem> t = p ? p->item<TextItem>(item) : nullptr;
    return t ? t->value() : QString();
}

// The log lines the panels are told of, with their colours; registered once, as the wrapper
// never lets go of a delegate.
class LogLines : public VELNORDelegate
{
public:
    // The delegate is made and added on the first call, and lines logged before that are not
    // recorded. A test must call this before the action whose message it looks for.
    static LogLines &shared()
    {
        static LogLines *lines = [] {
            auto *made = new LogLines;
            bus->addDelegate(made);
            return made;
        }();
        return *lines;
    }
    // Text and colour are kept as a pair, so `has` finds a line just when both match exactly; the
    // right words in another colour do not count.
    void messageReceived(const QString &text, const QColor &color, bool) override { lines.append({text, color}); }
    bool has(const QString &text, const QColor &color) const { return lines.contains({text, color}); }

private:
    QList<QPair<QString, QColor>> lines;
};

} // namespace

TEST(PanelOnTheBus, ListsDevicesGroupsAndProperties)
{
    const OutlineModel &outline = *controller->outline;
    const QModelIndex device = outline.deviceIndex(tester);
    ASSERT_TRUE(device.isValid());
    EXPECT_EQ(outlineRows(outline, device), (QStringList{"Main", "Test"}));
    // Choosing the device's own row rather than a group opens its first group: the four properties
    // of "Main" are shown and the outline's current row moves to that group.
    controller->chooseItem(device);
    EXPECT_EQ(widgetNames(controller->propertiesView->widgets()),
              (QStringList{"CONNECTION @ Panel Tester", "POSITION @ Panel Tester", "RATE @ Panel Tester",
                           "STATUS @ Panel Tester"}));
    EXPECT_EQ(controller->propertiesOutlineView->currentIndex(), outline.groupIndex(tester, QStringLiteral("Main")));
}

TEST(PanelOnTheBus, NumbersEditedAndSetArriveAtTheDevice)
{
    chooseGroup(*controller, tester, QStringLiteral("Main"));
    PropertyWidget *widget = shown(QStringLiteral("POSITION"));
    ASSERT_TRUE(widget);
    QLineEdit *ra = widget->targets.value(QStringLiteral("RA"));
    QLineEdit *focus = widget->targets.value(QStringLiteral("FOCUS"));
    // Selecting the old text first makes the typed keys replace it; without this they would be
    // added to what the field holds.
    ra->selectAll();
    QTest::keyClicks(ra, QStringLiteral("2:30:00"));
    focus->selectAll();
    QTest::keyClicks(focus, QStringLiteral("1234"));
    EXPECT_TRUE(hasEditMarker(ra) && hasEditMarker(focus));
    QTest::mouseClick(button(widget, QStringLiteral("Set")), Qt::LeftButton);
    // One "Set" sends both fields together, so a wait for FOCUS is enough and RA is read straight
    // after it. The typed 2:30:00 is 2 + 30/60 hours, hence the number 2.5 on the bus.
    ASSERT_TRUE(
            testsupport::waitFor([] { return number(QStringLiteral("POSITION"), QStringLiteral("FOCUS")) == 1234; }));
    EXPECT_DOUBLE_EQ(number(QStringLiteral("POSITION"), QStringLiteral("RA")), 2.5);
    // The property changes on the bus before its widget is known to have been redrawn, so the
    // displayed text needs a wait of its own. The edit marker is checked after it, when the
    // refresh that follows the "Set" has been seen.
    ASSERT_TRUE(
            testsupport::waitFor([&] { return fieldText(widget->values.value(QStringLiteral("FOCUS"))) == "1234"; }));
    EXPECT_EQ(fieldText(widget->values.value(QStringLiteral("RA"))), QStringLiteral("2:30:00"));
    EXPECT_FALSE(hasEditMarker(focus));
}

TEST(PanelOnTheBus, AOneOfManySwitchSendsOneItemOn)
{
    chooseGroup(*controller, tester, QStringLiteral("Main"));
    PropertyWidget *widget = shown(QStringLiteral("RATE"));
    ASSERT_TRUE(widget);
    auto *fast = static_cast<QAbstractButton *>(widget->values.value(QStringLiteral("FAST")));
    auto *slow = static_cast<QAbstractButton *>(widget->values.value(QStringLiteral("SLOW")));
    QTest::mouseClick(fast, Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitFor([] { return switchOn(QStringLiteral("RATE"), QStringLiteral("FAST")); }));
    EXPECT_FALSE(switchOn(QStringLiteral("RATE"), QStringLiteral("SLOW")));
    // The item that is on has its button disabled, so that it cannot be switched off by hand. SLOW
    // becoming enabled is thus the sign that the widget has taken in the new state, and the checks
    // of both buttons can follow without more waiting.
    ASSERT_TRUE(testsupport::waitFor([&] { return slow->isEnabled(); }));
    EXPECT_TRUE(fast->isChecked());
    EXPECT_FALSE(fast->isEnabled());
    EXPECT_FALSE(slow->isChecked());
}

TEST(PanelOnTheBus, ReadOnlyPropertiesCannotBeEdited)
{
    chooseGroup(*controller, tester, QStringLiteral("Main"));
    PropertyWidget *widget = shown(QStringLiteral("STATUS"));
    ASSERT_TRUE(widget);
    auto *state = static_cast<QLineEdit *>(widget->values.value(QStringLiteral("STATE")));
    EXPECT_EQ(state->text(), QStringLiteral("ready"));
    EXPECT_TRUE(state->isReadOnly());
    // Keys are sent to the field as well as reading its flag, which shows that typing really
    // leaves the text unchanged.
    QTest::keyClicks(state, QStringLiteral("x"));
    EXPECT_EQ(state->text(), QStringLiteral("ready"));
    // `button` gives null when the widget has no button with that label, so this expects the
    // button to be absent and not just disabled.
    EXPECT_EQ(button(widget, QStringLiteral("Set")), nullptr);
}

TEST(PanelOnTheBus, TheEditMarkerSurvivesRefreshesUntilReset)
{
    chooseGroup(*controller, tester, QStringLiteral("Main"));
    PropertyWidget *widget = shown(QStringLiteral("POSITION"));
    ASSERT_TRUE(widget);
    QLineEdit *focus = widget->targets.value(QStringLiteral("FOCUS"));
    focus->selectAll();
    QTest::keyClicks(focus, QStringLiteral("77"));
    for (int tick = 0; tick < 3; ++tick) {
        // Read afresh in each round because TICK adds one to FOCUS. Starting at 1234, the rounds
        // expect "1235", "1236" and "1237" while the edited field keeps "77". `QString::number`
        // writes a double with six significant digits, so FOCUS has to stay small for the texts to
        // match.
        const double before = number(QStringLiteral("POSITION"), QStringLiteral("FOCUS"));
        // The switch is sent through the wrapper and not through a widget, so the refresh comes
        // from the device and the typed text is not touched by the test itself.
        bus->changeSwitchByName(tester, QStringLiteral("ACTIONS"), QStringLiteral("TICK"), true);
        ASSERT_TRUE(testsupport::waitFor([&] {
            return fieldText(widget->values.value(QStringLiteral("FOCUS"))) == QString::number(before + 1);
        }));
        EXPECT_EQ(focus->text(), QStringLiteral("77"));
        EXPECT_TRUE(hasEditMarker(focus));
    }
    // Reset drops the pending edit: the field takes over the value now displayed, and its marker
    // goes.
    QTest::mouseClick(button(widget, QStringLiteral("Reset")), Qt::LeftButton);
    EXPECT_EQ(focus->text(), fieldText(widget->values.value(QStringLiteral("FOCUS"))));
    EXPECT_FALSE(hasEditMarker(focus));
}

TEST(PanelOnTheBus, ADeletedPropertyLeavesBothWorkspacesAndComesBack)
{
    chooseGroup(*controller, tester, QStringLiteral("Test"));
    PropertyWidget *widget = shown(QStringLiteral("VOLATILE"));
    ASSERT_TRUE(widget);
    // `button1` pins the property to the dashboard, which gives it a second widget beside the one
    // in the properties view.
    QTest::mouseClick(widget->button1, Qt::LeftButton);
    ASSERT_TRUE(pinned(QStringLiteral("VOLATILE")));

    bus->changeSwitchByName(tester, QStringLiteral("ACTIONS"), QStringLiteral("DROP"), true);
    // Two waits in the order of events: first the property leaves the wrapper's table, then both
    // widgets go. The second cannot be assumed from the first.
    ASSERT_TRUE(testsupport::waitFor([] { return !property(QStringLiteral("VOLATILE")); }));
    ASSERT_TRUE(testsupport::waitFor(
            [] { return !shown(QStringLiteral("VOLATILE")) && !pinned(QStringLiteral("VOLATILE")); }));

    bus->changeSwitchByName(tester, QStringLiteral("ACTIONS"), QStringLiteral("RESTORE"), true);
    // No group is chosen and nothing is pinned again here. Both widgets have to return by
    // themselves, which shows that the views remember the name while the property is away.
    ASSERT_TRUE(testsupport::waitFor(
            [] { return shown(QStringLiteral("VOLATILE")) && pinned(QStringLiteral("VOLATILE")); }));
    // Compares the objects and not their names. The returned property is a new object, and a
    // widget still holding the old shared pointer would look right while following a property that
    // gets no more updates.
    EXPECT_EQ(pinned(QStringLiteral("VOLATILE"))->property, property(QStringLiteral("VOLATILE")));
}

TEST(PanelOnTheBus, WorkspaceContentsPersistByWidgetNameAcrossARestart)
{
    chooseGroup(*controller, tester, QStringLiteral("Main"));
    for (const QString &name : {QStringLiteral("STATUS"), QStringLiteral("RATE")})
        QTest::mouseClick(shown(name)->button1, Qt::LeftButton);
    // Earlier tests may have left pins of their own, so the expected list is taken from the
    // dashboard as it stands instead of being written out.
    const QStringList before = widgetNames(controller->dashboardView->widgets());
    // Writes the settings out before the second controller reads them, as the end of a session
    // would.
    defaults().synchronize();

    // The panel of the next session, over the same bus; it stays registered with the wrapper.
    auto *next = new CtrlPanelController;
    next->setVelnor(bus);
    // Read straight after `setVelnor`, with no wait: the pinned properties are already defined on
    // the bus, so the dashboard has to be filled within that call. For the same reason no name may
    // be left in `waitingNames` below.
    const QStringList after = widgetNames(next->dashboardView->widgets());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(after.contains(QStringLiteral("RATE @ Panel Tester")));
    EXPECT_TRUE(next->dashboardView->waitingNames().isEmpty());
}

TEST(PanelOnTheBus, TheCCDSimulatorIsWorkedLikeAnyDevice)
{
    if (!startCcdSimulator())
        GTEST_SKIP() << "the bus library cannot run driver executables in this build";
    ASSERT_TRUE(connectCcdSimulator(*controller));
    // Looks the property up anew at each call and gives null if it is missing. The steps below
    // dereference the result directly, so they rely on the simulator being connected and its
    // properties defined.
    const auto ccd = [](const QString &name) {
        const std::shared_ptr<Device> device = bus->devices.value(ccdName);
        return device ? device->properties.value(name) : nullptr;
    };
    const QModelIndex device = controller->outline->deviceIndex(ccdName);
    const QStringList groups = outlineRows(*controller->outline, device);
    EXPECT_TRUE(groups.contains(QStringLiteral("Main Control")));
    EXPECT_TRUE(groups.contains(QStringLiteral("Image Settings")));

    // A number set in its widget arrives at the driver, which answers with it.
    chooseGroup(*controller, ccdName, ccd(QStringLiteral("CCD_BINNING"))->group);
    PropertyWidget *binning = controller->propertiesView->widgetNamed(QStringLiteral("CCD_BINNING @ ") + ccdName);
    ASSERT_TRUE(binning);
    QLineEdit *horizontal = binning->targets.value(QStringLiteral("HOR_BIN"));
    ASSERT_TRUE(horizontal);
    horizontal->selectAll();
    QTest::keyClicks(horizontal, QStringLiteral("2"));
    QTest::mouseClick(button(binning, QStringLiteral("Set")), Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitFor([&] {
        return ccd(QStringLiteral("CCD_BINNING"))->item<NumberItem>(QStringLiteral("HOR_BIN"))->value() == 2;
    }));

    // One frame type on: the others go off.
    chooseGroup(*controller, ccdName, ccd(QStringLiteral("CCD_FRAME_TYPE"))->group);
    PropertyWidget *frameType = controller->propertiesView->widgetNamed(QStringLiteral("CCD_FRAME_TYPE @ ") + ccdName);
    ASSERT_TRUE(frameType);
    QTest::mouseClick(static_cast<QAbstractButton *>(frameType->values.value(QStringLiteral("FRAME_DARK"))),
                      Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitFor([&] {
        return ccd(QStringLiteral("CCD_FRAME_TYPE"))->item<SwitchItem>(QStringLiteral("FRAME_DARK"))->value();
    }));
    // No second wait: the items of a property arrive together, so once FRAME_DARK is seen on,
    // FRAME_LIGHT must already be off.
    EXPECT_FALSE(ccd(QStringLiteral("CCD_FRAME_TYPE"))->item<SwitchItem>(QStringLiteral("FRAME_LIGHT"))->value());

    // The sensor's description is read-only.
    chooseGroup(*controller, ccdName, ccd(QStringLiteral("CCD_INFO"))->group);
    PropertyWidget *info = controller->propertiesView->widgetNamed(QStringLiteral("CCD_INFO @ ") + ccdName);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->targets.isEmpty());
    EXPECT_EQ(button(info, QStringLiteral("Set")), nullptr);
}

TEST(PanelOnTheBus, ABLOBFileSetInItsWidgetArrivesAtTheDeviceUnlessItCannotBeSent)
{
    // Fetched before the first "Set" so that the delegate is listening when the refusal is logged.
    const LogLines &log = LogLines::shared();
    chooseGroup(*controller, tester, QStringLiteral("Test"));
    PropertyWidget *widget = shown(QStringLiteral("UPLOAD"));
    ASSERT_TRUE(widget && widget->textField);

    // A device file is refused in red, and nothing is sent.
    widget->takeChosenPath(QStringLiteral("/dev/zero"), false);
    QTest::mouseClick(button(widget, QStringLiteral("Set")), Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitFor(
            [&] { return log.has(QStringLiteral("Cannot read /dev/zero: not a regular file"), systemRedColor()); }));
    // A refused path stays in the field, where it can be corrected. After a file that was sent the
    // field is empty, as checked further down.
    EXPECT_EQ(widget->textField->text(), QStringLiteral("/dev/zero"));

    // A file arrives whole, with its suffix as its format; the field is emptied.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("flat_001.fits"));
    const QByteArray contents = "SIMPLE  =                    T / an upload";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size());
    // Closing writes out what `QFile` still buffers. The widget opens the path for itself and
    // could otherwise find the file short or empty.
    file.close();
    widget->takeChosenPath(path, false);
    QTest::mouseClick(button(widget, QStringLiteral("Set")), Qt::LeftButton);
    // The device reports what it received in UPLOADED. Its SIZE is waited for, and FORMAT and
    // TEXT, which belong to the same property, are then read at once. The format includes the dot:
    // "flat_001.fits" gives ".fits".
    ASSERT_TRUE(testsupport::waitFor([&] {
        return text(QStringLiteral("UPLOADED"), QStringLiteral("SIZE")) == QString::number(contents.size());
    }));
    EXPECT_EQ(text(QStringLiteral("UPLOADED"), QStringLiteral("FORMAT")), QStringLiteral(".fits"));
    EXPECT_EQ(text(QStringLiteral("UPLOADED"), QStringLiteral("TEXT")), QString::fromLatin1(contents));
    EXPECT_EQ(widget->textField->text(), QString());
    EXPECT_FALSE(hasEditMarker(widget->textField));
}

TEST(PanelOnTheBus, ABLOBThatTakesTooLongToFetchIsGivenUp)
{
    // Atomic because the image maker runs on the worker that fetched the data while the test reads
    // the count from its own thread.
    std::atomic<int> decodes{0};
    setImageMaker([&decodes](const QByteArray &data, const QString &format) {
        auto image = std::make_shared<Image>(data, format);
        ++decodes;
        return image;
    });
    // A web server on loopback that holds every request until the test lets it answer.
    QTcpServer server;
    // Port 0 lets the system pick a free one, which `serverPort` then reports for the URL.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> held;
    // Accepts the connection and keeps the socket without replying. To the fetching side this is a
    // server that has been reached but stays silent, so the time limit is what ends the wait.
    QObject::connect(&server, &QTcpServer::newConnection, [&] { held.append(server.nextPendingConnection()); });

    // A wrapper of the test's own, so that the first entry in `errors` can be taken for the one
    // this load causes.
    TestWrapper w;
    Workspaces spaces;
    Record record(blobRecord("Cam", "CCD1", VELNOR_PERM_RO));
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(server.serverPort()) + "/frame_001.png";
    // Copies at most the size of the field and ends it with a zero byte, so the text in the C
    // record is terminated whatever the URL's length.
    qstrncpy(record.item(0).blob.url, url.constData(), sizeof record.item(0).blob.url);
    record.item(0).blob.size = 100;
    w.define(record.p);
    // The limit is shared by the whole class. It is cut to 300 ms just while this widget is made
    // and then put back, so the load has to take its limit as it starts, and later widgets keep
    // the normal one.
    const int limit = PropertyWidget::blobLoadLimitMs;
    PropertyWidget::blobLoadLimitMs = 300;
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Cam"), QStringLiteral("CCD1")));
    PropertyWidget::blobLoadLimitMs = limit;
    auto *view = static_cast<QLabel *>(widget->values.value(QStringLiteral("BLOB")));

    ASSERT_TRUE(testsupport::waitFor([&] { return !w.errors.isEmpty(); }));
    EXPECT_TRUE(w.errors.first().startsWith(QStringLiteral("Gave up loading the image of CCD1 @ Cam")));
    EXPECT_TRUE(view->pixmap().isNull());
    EXPECT_FALSE(widget->button3->isEnabled());

    // The answer comes late: it is decoded by the worker that asked, and not shown.
    ASSERT_TRUE(testsupport::waitFor([&] { return !held.isEmpty(); }));
    const QByteArray png = pngBytes();
    held.first()->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: " +
                        QByteArray::number(png.size()) + "\r\n\r\n" + png);
    held.first()->flush();
    ASSERT_TRUE(testsupport::waitFor([&] { return decodes == 1; }));
    // Lets results queued for this thread be delivered before the box is checked, so that a late
    // picture would have its chance to show up.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->pixmap().isNull());
    // The maker refers to the local `decodes`, so it must be taken out before this function
    // returns. Later tests that receive images then get the normal maker.
    setImageMaker({});
}

namespace {

// Sets numbers of `device`'s `property` in its widget and presses "Set".
void setNumbers(const QString &device, const std::shared_ptr<Property> &property,
                const QList<QPair<QString, QString>> &values)
{
    chooseGroup(*controller, device, property->group);
    PropertyWidget *widget = controller->propertiesView->widgetNamed(property->name + QStringLiteral(" @ ") + device);
    ASSERT_TRUE(widget) << property->name.toStdString();
    for (const auto &[item, value] : values) {
        QLineEdit *edit = widget->targets.value(item);
        ASSERT_TRUE(edit) << item.toStdString();
        edit->selectAll();
        QTest::keyClicks(edit, value);
    }
    QTest::mouseClick(button(widget, QStringLiteral("Set")), Qt::LeftButton);
}

// Clicks the switch `item` of `device`'s `property` in its widget.
void clickSwitch(const QString &device, const std::shared_ptr<Property> &property, const QString &item)
{
    chooseGroup(*controller, device, property->group);
    PropertyWidget *widget = controller->propertiesView->widgetNamed(property->name + QStringLiteral(" @ ") + device);
    ASSERT_TRUE(widget) << property->name.toStdString();
    auto *switchButton = qobject_cast<QAbstractButton *>(widget->values.value(item));
    ASSERT_TRUE(switchButton) << item.toStdString();
    QTest::mouseClick(switchButton, Qt::LeftButton);
}

} // namespace

// The imager agent of another process, reached as the server list reaches a server, is worked from the panel like
// any device: the camera chosen in its list, the batch set and started, and the run ends with its frames stored.
TEST(PanelOnTheBus, TheImagerAgentOfAServerRunsABatchFromThePanel)
{
    // Declared before `host`, so it is destroyed after it: the process that writes into this
    // folder is gone before the folder is removed.
    QTemporaryDir cache;
    ASSERT_TRUE(cache.isValid());
    velnortools::HostProcess host(VELNOR_BUILD_DIR "/bin/velnor-host",
                                  {"--module", "velnor_ccd_simulator", "--module", "velnor_agent_imager"},
                                  {"VELNOR_CACHE_BASE=" + cache.path().toStdString()});
    ASSERT_GT(host.port(), 0);
    bus->connectServer(QStringLiteral("127.0.0.1"), host.port());
    // Devices of a connected server appear under their own name plus the server's address and
    // port. A widget name then holds two " @ " parts, the property's and the server's.
    const QString suffix = QStringLiteral(" @ 127.0.0.1:%1").arg(host.port());
    const QString agent = QStringLiteral("Imager Agent") + suffix, camera = QStringLiteral("Camera Simulator") + suffix;
    const auto of = [](const QString &device, const QString &name) -> std::shared_ptr<Property> {
        const std::shared_ptr<Device> d = bus->devices.value(device);
        return d ? d->properties.value(name) : nullptr;
    };
    // Waits for both things the next steps use: the camera's entry in the agent's list and the
    // camera's chip property. They belong to different devices, so one being there says nothing of
    // the other. The allowance is long because another process has to start and connect.
    ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const std::shared_ptr<Property> list = of(agent, QString::fromLatin1(contract::kCcdList));
                return list && list->item<SwitchItem>(QStringLiteral("Camera Simulator")) &&
                       of(camera, QStringLiteral("SIMULATOR_CHIP"));
            },
            std::chrono::seconds(30)));

    // Small frames, set on the camera's own widget; then the camera chosen in the agent's list.
    setNumbers(camera, of(camera, QStringLiteral("SIMULATOR_CHIP")),
               {{QStringLiteral("WIDTH"), QStringLiteral("320")}, {QStringLiteral("HEIGHT"), QStringLiteral("240")}});
    // The new width has to be confirmed before the agent is given the camera, so that the batch
    // runs with the small frames.
    ASSERT_TRUE(testsupport::waitFor([&] {
        const std::shared_ptr<Property> chip = of(camera, QStringLiteral("SIMULATOR_CHIP"));
        return chip->item<NumberItem>(QStringLiteral("WIDTH"))->value() == 320;
    }));
    clickSwitch(agent, of(agent, QString::fromLatin1(contract::kCcdList)), QStringLiteral("Camera Simulator"));
    // The statistics property is taken as the sign that the agent has accepted the camera; the
    // batch is set up after that.
    ASSERT_TRUE(testsupport::waitFor([&] { return of(agent, QString::fromLatin1(contract::kImagerStats)) != nullptr; },
                                     std::chrono::seconds(30)));

    clickSwitch(agent, of(agent, QStringLiteral("CCD_UPLOAD_MODE")), QStringLiteral("LOCAL"));
    setNumbers(agent, of(agent, QString::fromLatin1(contract::kImagerBatch)),
               {{QStringLiteral("EXPOSURE"), QStringLiteral("0.01")}, {QStringLiteral("COUNT"), QStringLiteral("3")}});
    // The count and the upload mode are changed through different properties, so both are
    // confirmed before the start switch is pressed. Otherwise the run could begin with the old
    // settings.
    ASSERT_TRUE(testsupport::waitFor([&] {
        const std::shared_ptr<Property> batch = of(agent, QString::fromLatin1(contract::kImagerBatch));
        return batch->item<NumberItem>(QStringLiteral("COUNT"))->value() == 3 &&
               of(agent, QStringLiteral("CCD_UPLOAD_MODE"))->item<SwitchItem>(QStringLiteral("LOCAL"))->value();
    }));
    clickSwitch(agent, of(agent, QString::fromLatin1(contract::kStartProcess)), QStringLiteral("EXPOSURE"));
    ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const std::shared_ptr<Property> start = of(agent, QString::fromLatin1(contract::kStartProcess));
                // ALERT ends the wait too, so a failed run is reported at once by the check below
                // and does not use up the full minute.
                return start->state() == VELNOR_STATE_OK || start->state() == VELNOR_STATE_ALERT;
            },
            std::chrono::seconds(60)));
    EXPECT_EQ(of(agent, QString::fromLatin1(contract::kStartProcess))->state(), VELNOR_STATE_OK);
    EXPECT_EQ(
            of(agent, QString::fromLatin1(contract::kImagerStats))->item<NumberItem>(QStringLiteral("SAVED"))->value(),
            3);
    // The three files are listed for download after "REFRESH".
    EXPECT_EQ(of(agent, QString::fromLatin1(contract::kImagerDownloadFiles))->items.size(), 4);
}

namespace {

// The panel's picture, kept for a person to look at.
void saveShot(const QString &name)
{
    QCoreApplication::processEvents(); // the widgets' last refreshes
    controller->panel->grab().toImage().save(testsupport::artifactFolder() + QLatin1Char('/') + name);
}

// Clicks a check box on its box, as a person does.
void tick(QCheckBox *box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// The state of each property as the panels were last told of a change of it. The
// wrapper tells its delegates in one go, the control panel before this one, so once this has
// heard of an event the panel shows it. Registered once: the wrapper never lets go of a delegate.
class ToldStates : public VELNORDelegate
{
public:
    static ToldStates &shared()
    {
        static ToldStates *states = [] {
            auto *made = new ToldStates;
            bus->addDelegate(made);
            return made;
        }();
        return *states;
    }
    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        // Keyed as "Camera Simulator.CCD_EXPOSURE", and each change overwrites the one before, so
        // this holds the latest state and not a history. A test that needs to see a new event
        // clears the table first.
        told[property->device->name + QLatin1Char('.') + property->name] = property->state();
    }
    QHash<QString, int> told;
};

} // namespace

// The camera simulator's image stays empty while image transfer is off, and the box says so; with
// "Receive images" ticked in that box an exposure ends with its frame in it.
TEST(PanelOnTheBus, TheCameraSimulatorsFrameAppearsOnceReceiveImagesIsTicked)
{
    ToldStates &states = ToldStates::shared();
    velnor_driver_entry *entry = nullptr;
    const velnor_result loaded = velnor_load_driver("velnor_ccd_simulator", true, &entry);
    // Another test may have loaded the driver into this process already, so that answer is
    // accepted as well.
    ASSERT_TRUE(loaded == VELNOR_OK || loaded == VELNOR_ALREADY_LOADED) << loaded;
    const QString camera = QStringLiteral("Camera Simulator");
    const auto ccd = [&](const QString &name) -> std::shared_ptr<Property> {
        const std::shared_ptr<Device> device = bus->devices.value(camera);
        return device ? device->properties.value(name) : nullptr;
    };
    ASSERT_TRUE(testsupport::waitFor(
            [&] { return ccd(QStringLiteral("SIMULATOR_CHIP")) && ccd(QStringLiteral("CONNECTION")); },
            std::chrono::seconds(30)));
    // A small chip, so that a frame is quick to make and to send.
    setNumbers(camera, ccd(QStringLiteral("SIMULATOR_CHIP")),
               {{QStringLiteral("WIDTH"), QStringLiteral("320")}, {QStringLiteral("HEIGHT"), QStringLiteral("240")}});
    // The image and exposure properties are waited for after this click: they are there for a
    // connected camera, while the chip's size is set before connecting.
    clickSwitch(camera, ccd(QStringLiteral("CONNECTION")), QStringLiteral("CONNECTED"));
    ASSERT_TRUE(testsupport::waitFor(
            [&] { return ccd(QStringLiteral("CCD_IMAGE")) && ccd(QStringLiteral("CCD_EXPOSURE")); },
            std::chrono::seconds(30)));
    ASSERT_TRUE(testsupport::waitFor([&] {
        return ccd(QStringLiteral("SIMULATOR_CHIP"))->item<NumberItem>(QStringLiteral("WIDTH"))->value() == 320;
    }));

    // The image property chosen in the outline with the mouse, once the outline shows its row.
    QTreeView *outlineView = controller->propertiesOutlineView;
    QModelIndex imageRow;
    ASSERT_TRUE(testsupport::waitFor([&] {
        // Looked up again in each round because a plain `QModelIndex` is not kept up to date when
        // the model gains rows. The device and then the group are expanded, since a row under a
        // closed parent has an empty rectangle, and that is what the wait tests.
        imageRow = controller->outline->propertyIndex(*ccd(QStringLiteral("CCD_IMAGE")));
        outlineView->expand(imageRow.parent().parent());
        outlineView->expand(imageRow.parent());
        outlineView->scrollTo(imageRow);
        return !outlineView->visualRect(imageRow).isEmpty();
    }));
    // `visualRect` is in the coordinates of the viewport, so the click has to go there and not to
    // the tree view.
    QTest::mouseClick(outlineView->viewport(), Qt::LeftButton, {}, outlineView->visualRect(imageRow).center());
    const QString imageName = QStringLiteral("CCD_IMAGE @ ") + camera;
    ASSERT_EQ(widgetNames(controller->propertiesView->widgets()), QStringList{imageName});
    // The box is looked up at each use and not kept, because setting the exposure chooses another
    // group and may replace the widgets shown. `view` goes through it for the same reason.
    const auto imageBox = [&] {
        return controller->propertiesView->widgetNamed(imageName);
    };
    const auto view = [&] {
        return qobject_cast<QLabel *>(imageBox()->values.value(QStringLiteral("IMAGE")));
    };
    ASSERT_TRUE(imageBox()->transferBox && view());
    EXPECT_FALSE(imageBox()->transferBox->isChecked());
    EXPECT_EQ(view()->text(), QStringLiteral("Image transfer is off"));
    EXPECT_GT(testsupport::distinctColours(view()->grab().toImage()), 2) << "the reason is drawn in the box";

    // The fault as met: an exposure ends well, and no frame comes.
    states.told.clear();
    setNumbers(camera, ccd(QStringLiteral("CCD_EXPOSURE")), {{QStringLiteral("EXPOSURE"), QStringLiteral("1")}});
    // BUSY has to be seen first, as proof that the exposure has begun; the one-second exposure
    // leaves time for that. The end is then taken from `told` and not from the property, because
    // by then the panel has heard of it too and its box can be checked.
    ASSERT_TRUE(testsupport::waitFor([&] { return ccd(QStringLiteral("CCD_EXPOSURE"))->state() == VELNOR_STATE_BUSY; },
                                     std::chrono::seconds(30)));
    ASSERT_TRUE(testsupport::waitFor(
            [&] { return states.told.value(camera + QStringLiteral(".CCD_EXPOSURE")) == VELNOR_STATE_OK; },
            std::chrono::seconds(60)));
    EXPECT_TRUE(view()->pixmap().isNull());
    EXPECT_EQ(view()->text(), QStringLiteral("Image transfer is off"));
    saveShot(QStringLiteral("control-panel-image-transfer-off.png"));

    // Ticked in the box; the next exposure, started in the group's widgets, ends in the box.
    tick(imageBox()->transferBox);
    // The fallback is the opposite of what is expected, so a setting that was not stored fails
    // here. The check after unticking does the same with true.
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("enableBLOBTransfer"), false));
    EXPECT_TRUE(ccd(QStringLiteral("CCD_IMAGE"))->blobEnabled);
    EXPECT_EQ(view()->text(), QString());
    setNumbers(camera, ccd(QStringLiteral("CCD_EXPOSURE")), {{QStringLiteral("EXPOSURE"), QStringLiteral("1")}});
    ASSERT_TRUE(imageBox()) << "the group of the exposure holds the image too";
    // Waits for the picture itself, since the end of the exposure does not prove that its frame
    // has been fetched and drawn.
    ASSERT_TRUE(testsupport::waitFor([&] { return !view()->pixmap().isNull(); }, std::chrono::seconds(60)));
    // A stretched night sky: mostly dark where the empty box was light grey, with bright stars.
    const QImage picture = view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    qsizetype dark = 0, bright = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            // One weighted grey value from 0 to 255 per pixel of the box as drawn, not of the
            // camera's frame. In a box of 400 by 300, more than 60000 of the 120000 pixels must
            // lie below 100, and at least one above 200.
            const int grey = qGray(picture.pixel(x, y));
            dark += grey < 100;
            bright += grey > 200;
        }
    }
    EXPECT_GT(dark, qsizetype(picture.width()) * picture.height() / 2) << "the box is not the frame's dark sky";
    EXPECT_GT(bright, 0) << "no star in the frame";
    EXPECT_GT(testsupport::distinctColours(picture), 16) << "a frame of stars, not a blank box";
    EXPECT_TRUE(view()->text().isEmpty());
    EXPECT_TRUE(imageBox()->transferBox->isChecked());
    saveShot(QStringLiteral("control-panel-image-transfer-on.png"));

    // Unticked: stored off, delivery stops, and the frame already shown stays.
    tick(imageBox()->transferBox);
    ASSERT_TRUE(defaults().contains(QStringLiteral("enableBLOBTransfer")));
    EXPECT_FALSE(defaults().boolDefault(QStringLiteral("enableBLOBTransfer"), true));
    EXPECT_FALSE(ccd(QStringLiteral("CCD_IMAGE"))->blobEnabled);
    EXPECT_FALSE(imageBox()->transferBox->isChecked());
    // Switching transfer off stops later deliveries but does not clear the box, unlike the empty
    // box at the start, which showed the reason as text.
    EXPECT_FALSE(view()->pixmap().isNull());
    saveShot(QStringLiteral("control-panel-image-transfer-unticked.png"));
}
