// A built widget following its property: marked fields keep what the user typed, switches,
// lights, the guiding graph and read-only BLOB images follow the bus; BLOBs are decoded off the
// GUI thread and shown without changing the stretch of the shared image.

#include "contract/GuiderNames.h"
#include "image/Image.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiFixture.h"
#include "tests/ui/Workspaces.h"
#include "ui/Fields.h"
#include "ui/GraphView.h"
#include "ui/Images.h"
#include "ui/SkyMap.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QThread>

#include <atomic>

namespace contract = velnor::contract;

using namespace uitest;

// Both fields are typed into before the first update, so each refreshWidget call meets a field
// with an edit in it. The bus text, value and target all change in every round, and only the value
// field may show it.
TEST(WidgetRefresh, MarkedFieldsKeepWhatTheUserTyped)
{
    TestWrapper w;
    Workspaces spaces;
    Record text(textRecord("Dev", "SITE", VELNOR_PERM_RW, {{"NAME", "home"}}));
    Record number(numberRecord("Dev", "POS", VELNOR_PERM_RW, {{"P", "", 10}}));
    w.define(text.p);
    w.define(number.p);
    PropertyWidget *site = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("SITE")));
    PropertyWidget *pos = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("POS")));
    auto *name = static_cast<QLineEdit *>(site->values.value(QStringLiteral("NAME")));
    QLineEdit *target = pos->targets.value(QStringLiteral("P"));
    // The keys land behind the text already shown, so "home" becomes "home!" and the target's "10"
    // becomes "105".
    QTest::keyClicks(name, QStringLiteral("!"));
    QTest::keyClicks(target, QStringLiteral("5"));

    // Value and target run through different numbers, 11 to 13 and 21 to 23. A target field that
    // wrongly followed would end at 23, and the value field has to end at 13.
    for (int i = 1; i <= 3; ++i) {
        velnor_set_text_item_value(&text.item(0), QByteArray("away ").append(QByteArray::number(i)).constData());
        number.item(0).number.value = 10 + i;
        number.item(0).number.target = 20 + i;
        w.update(text.p);
        w.update(number.p);
        site->refreshWidget(w.property(QStringLiteral("Dev"), QStringLiteral("SITE")));
        pos->refreshWidget(w.property(QStringLiteral("Dev"), QStringLiteral("POS")));
    }
    EXPECT_EQ(name->text(), QStringLiteral("home!"));
    EXPECT_EQ(target->text(), QStringLiteral("105"));
    EXPECT_EQ(fieldText(pos->values.value(QStringLiteral("P"))), QStringLiteral("13")) << "the value field follows";
    // After Reset the next update shows again.
    button(pos, QStringLiteral("Reset"))->click();
    // 42 is neither the typed 105 nor the last target 23, so the field can show it only by taking
    // this very update.
    number.item(0).number.target = 42;
    w.update(number.p);
    pos->refreshWidget(w.property(QStringLiteral("Dev"), QStringLiteral("POS")));
    EXPECT_EQ(target->text(), QStringLiteral("42"));
}

TEST(WidgetRefresh, SwitchesAndLightsFollowTheBus)
{
    TestWrapper w;
    Workspaces spaces;
    Record rate(switchRecord("Dev", "RATE", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                             {QStringLiteral("Slow"), QStringLiteral("Fast")}));
    // Slow is on before the widget is built, so the first check sees the state made by
    // construction, with no refresh yet.
    velnor_set_switch(rate.p, &rate.item(0), true);
    Record lights(lightRecord("Dev", "STATUS", 2));
    w.define(rate.p);
    w.define(lights.p);
    PropertyWidget *rates = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("RATE")));
    PropertyWidget *status = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("STATUS")));
    auto *slow = static_cast<QAbstractButton *>(rates->values.value(QStringLiteral("S0")));
    auto *fast = static_cast<QAbstractButton *>(rates->values.value(QStringLiteral("S1")));
    // In a one-of-many set the button that is on is disabled, as a click on it could not switch it
    // off. The same rule is checked for Fast after the update.
    EXPECT_FALSE(slow->isEnabled());

    // Only Fast is set here. That Slow reads as unchecked below rests on the one-of-many rule
    // clearing the other item.
    velnor_set_switch(rate.p, &rate.item(1), true);
    rate->state = VELNOR_STATE_BUSY;
    lights.item(1).light.value = VELNOR_STATE_BUSY;
    w.update(rate.p);
    w.update(lights.p);
    rates->refreshWidget(w.property(QStringLiteral("Dev"), QStringLiteral("RATE")));
    status->refreshWidget(w.property(QStringLiteral("Dev"), QStringLiteral("STATUS")));
    EXPECT_TRUE(slow->isEnabled() && !slow->isChecked());
    EXPECT_TRUE(fast->isChecked() && !fast->isEnabled());
    // The expected image also goes through a QPixmap, so both sides have had the same conversion.
    // Compared directly, a QImage in another format would count as different even with equal
    // pixels.
    EXPECT_EQ(rates->stateIcon->pixmap().toImage(), QPixmap::fromImage(statusPartiallyAvailableImage()).toImage());
    const auto *light = static_cast<QLabel *>(status->values.value(QStringLiteral("L1")));
    EXPECT_EQ(light->pixmap().toImage(), QPixmap::fromImage(statusPartiallyAvailableImage()).toImage());
}

TEST(WidgetRefresh, TheGuidingGraphStartsAgainAtFrameOne)
{
    TestWrapper w;
    Workspaces spaces;
    // The loop below addresses these items by position: 0 is FRAME, 1 is DRIFT_X and 7 is
    // DITHERING. Reordering the list means changing those indexes too.
    Record stats(numberRecord("Guider Agent", contract::kGuiderStats, VELNOR_PERM_RO,
                              {{"FRAME", "", 0},
                               {"DRIFT_X", "", 0},
                               {"DRIFT_Y", "", 0},
                               {"DRIFT_RA", "", 0},
                               {"DRIFT_DEC", "", 0},
                               {"CORR_RA", "", 0},
                               {"CORR_DEC", "", 0},
                               {"DITHERING", "", 0}}));
    w.define(stats.p);
    const QString device = QStringLiteral("Guider Agent");
    PropertyWidget *widget = spaces.make(w, w.property(device, QString::fromLatin1(contract::kGuiderStats)));
    // The frame number falls from 6 to 1, which must empty the graph. Of the drifts 0.5, 0.6, 0.1
    // and 0.2 the last two remain.
    for (int frame : {5, 6, 1, 2}) {
        stats.item(0).number.value = frame;
        stats.item(1).number.value = frame * 0.1;
        stats.item(7).number.value = frame == 6 ? 1 : 0;
        w.update(stats.p);
        widget->refreshWidget(w.property(device, QString::fromLatin1(contract::kGuiderStats)));
    }
    // This has to be an ASSERT, since the next lines index into the list and must not run when it
    // is shorter.
    ASSERT_EQ(widget->graphView->driftsXY.size(), 2);
    EXPECT_DOUBLE_EQ(widget->graphView->driftsXY[0].x(), 0.1);
    EXPECT_DOUBLE_EQ(widget->graphView->driftsXY[1].x(), 0.2);
}

namespace {

// The bus's image maker, watched: on which thread it runs.
std::atomic<bool> decodedOnMainThread{false};
// Both are atomic because the maker can run on a worker thread while the test body reads them on
// the GUI thread.
std::atomic<int> decodes{0};

// The flag and the counter outlive a test, so each test that watches starts here, and puts the
// maker back with setImageMaker({}) at its end.
void watchDecoding()
{
    decodedOnMainThread = false;
    decodes = 0;
    setImageMaker([](const QByteArray &data, const QString &format) {
        // The flag is raised but not lowered here, so a single decode on the GUI thread stays
        // visible however many others follow elsewhere.
        if (QThread::currentThread() == qApp->thread())
            decodedOnMainThread = true;
        ++decodes;
        return std::make_shared<Image>(data, format);
    });
}

} // namespace

// The steps build on each other: the first frame appears after construction, a refresh must then
// respect a stretch set by someone else, and last a busy frame is held back until its state turns
// OK.
TEST(WidgetRefresh, BLOBImagesAreDecodedOffTheGuiThreadWhenTheFrameIsComplete)
{
    watchDecoding();
    TestWrapper w;
    Workspaces spaces;
    Record record(blobRecord("Cam", "CCD1", VELNOR_PERM_RO));
    const QByteArray first = pngBytes(32, 16);
    velnor_set_blob_item_value(&record.item(0), first.constData(), first.size(), ".png");
    w.define(record.p);
    // The property is looked up again at each call, so that the test works with what the bus holds
    // now and not with a pointer from before an update.
    const auto current = [&] {
        return w.property(QStringLiteral("Cam"), QStringLiteral("CCD1"));
    };
    PropertyWidget *widget = spaces.make(w, current());
    auto *view = static_cast<QLabel *>(widget->values.value(QStringLiteral("BLOB")));
    // The picture arrives some time after the widget is made, because decoding happens elsewhere.
    // Checking at once would find an empty label.
    ASSERT_TRUE(testsupport::waitFor([&] { return !view->pixmap().isNull(); }));
    EXPECT_EQ(view->pixmap().size(), QSize(32, 16));
    EXPECT_TRUE(widget->button3->isEnabled());
    EXPECT_EQ(widget->textField->text(), QString()) << "inline bytes have no file name";

    // A viewer decoded this frame and set its own stretch on the shared image: the widget's
    // picture gets the automatic stretch and leaves the viewer's alone.
    record->state = VELNOR_STATE_OK;
    w.update(record.p);
    const std::shared_ptr<Image> shared = current()->item<BLOBItem>(QStringLiteral("BLOB"))->image();
    ASSERT_TRUE(shared);
    // Asking the item for its image above may itself decode on this thread, which is the GUI
    // thread. Clearing the flag afterwards limits it to what the widget causes from here on.
    decodedOnMainThread = false;
    // Two uneven values that an automatic stretch is unlikely to hit, so a widget that wrote to
    // the shared image would show up in the checks below.
    shared->setBlackPoint(7);
    shared->setWhitePoint(99);
    int settled = 0;
    // Connected before the refresh, so the signal cannot be missed. The old picture is already on
    // show, so waiting for a non-null pixmap would prove nothing here.
    QObject::connect(widget, &PropertyWidget::blobImageSettled, [&] { ++settled; });
    widget->refreshWidget(current());
    ASSERT_TRUE(testsupport::waitFor([&] { return settled == 1; }));
    // The same pointer means that the refresh used the image already decoded and did not put
    // another in its place.
    EXPECT_EQ(current()->item<BLOBItem>(QStringLiteral("BLOB"))->image(), shared);
    EXPECT_EQ(shared->blackPoint(), 7);
    EXPECT_EQ(shared->whitePoint(), 99);
    const QImage shown = view->pixmap().toImage();
    EXPECT_GT(testsupport::distinctColours(shown), 8) << "the gradient is stretched, not clipped";

    // A frame still busy leaves the picture; the complete one replaces it, named by its URL.
    const QByteArray second = pngBytes(20, 10);
    // The new frame is 20 by 10 where the old one was 32 by 16, so the size alone tells which of
    // them is on show.
    velnor_set_blob_item_value(&record.item(0), second.constData(), second.size(), ".png");
    qstrncpy(record.item(0).blob.url, "http://127.0.0.1:1/frames/m31_001.png", sizeof record.item(0).blob.url);
    record->state = VELNOR_STATE_BUSY;
    w.update(record.p);
    widget->refreshWidget(current());
    // Gives a queued picture change the chance to arrive. Without it the check would pass just
    // because nothing had run yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(view->pixmap().size(), QSize(32, 16));
    record->state = VELNOR_STATE_OK;
    w.update(record.p);
    widget->refreshWidget(current());
    ASSERT_TRUE(testsupport::waitFor([&] { return view->pixmap().size() == QSize(20, 10); }));
    EXPECT_EQ(widget->textField->text(), QStringLiteral("m31_001.png"));
    // Two frames were shown, so at least two decodes took place. The exact number is left open.
    EXPECT_GE(decodes, 2);
    EXPECT_FALSE(decodedOnMainThread);
    setImageMaker({});
}

// A good picture is shown first, so that the empty label at the end is a change made by the bad
// data and not the state the label began in.
TEST(WidgetRefresh, UndecodableBLOBsClearThePicture)
{
    watchDecoding();
    TestWrapper w;
    Workspaces spaces;
    Record record(blobRecord("Cam", "CCD1", VELNOR_PERM_RO));
    const QByteArray png = pngBytes();
    velnor_set_blob_item_value(&record.item(0), png.constData(), png.size(), ".png");
    w.define(record.p);
    const auto current = [&] {
        return w.property(QStringLiteral("Cam"), QStringLiteral("CCD1"));
    };
    PropertyWidget *widget = spaces.make(w, current());
    auto *view = static_cast<QLabel *>(widget->values.value(QStringLiteral("BLOB")));
    ASSERT_TRUE(testsupport::waitFor([&] { return !view->pixmap().isNull(); }));

    // The format given is still .png, so it is the bytes that make the decoding fail.
    const QByteArray junk("not an image at all");
    velnor_set_blob_item_value(&record.item(0), junk.constData(), junk.size(), ".png");
    w.update(record.p);
    widget->refreshWidget(current());
    ASSERT_TRUE(testsupport::waitFor([&] { return view->pixmap().isNull(); }));
    EXPECT_FALSE(widget->button3->isEnabled());
    setImageMaker({});
}

namespace {

// A sky map that only remembers what the widget asked of it.
class RememberingMap : public SkyMap
{
public:
    // The view is a child of the parent widget, which deletes it. The map holds a plain pointer
    // and must not delete it as well.
    explicit RememberingMap(QWidget *parent)
        : m_view(new QWidget(parent))
    {}
    QWidget *view() override { return m_view; }
    void setZoom(double zoom) override { zooms.push_back(zoom); }
    void setRotation(double degrees) override { rotation = degrees; }
    void refreshMap(double latitude, double, double) override { site = latitude; }
    SkyMapEntry entry(double ra, double dec) const override { return SkyMapEntry{std::nullopt, 0, ra, dec, 0, 0}; }
    // A fixed altitude whatever the arguments. Finding 45 in the position later proves that the
    // entry went through this call before it was set.
    void updateHorizontalCoordinates(SkyMapEntry &e, double, double, double) const override { e.alt = 45; }
    std::optional<SkyMapEntry> position() const override { return m_position; }
    void setPosition(const SkyMapEntry &e) override { m_position = e; }
    std::optional<SkyMapEntry> center() const override { return m_center; }
    void setCenter(const std::optional<SkyMapEntry> &e) override
    {
        // Each call counts, also one that passes no centre, so the test can tell repeated centring
        // from a centre that merely stayed the same.
        m_center = e;
        ++centred;
    }
    std::optional<SkyMapEntry> selection() const override { return std::nullopt; }
    void setObjectSearch(QLineEdit *) override {}

    std::vector<double> zooms;
    // Starts at -1 so that a rotation set to 0 can be told from one that was not set at all.
    double rotation = -1;
    double site = 0;
    int centred = 0;

private:
    QWidget *m_view;
    std::optional<SkyMapEntry> m_position;
    std::optional<SkyMapEntry> m_center;
};

} // namespace

TEST(WidgetRefresh, TheSkyMapFollowsTheMountWhileItSlews)
{
    // The factory gives ownership away with its return value. This pointer only watches, and is
    // good for as long as the widget's side keeps the map.
    RememberingMap *map = nullptr;
    setSkyMapFactory([&map](QWidget *parent) {
        auto made = std::make_unique<RememberingMap>(parent);
        map = made.get();
        return made;
    });
    TestWrapper w;
    Workspaces spaces;
    Record coords(numberRecord("Mount", "MOUNT_EQUATORIAL_COORDINATES", VELNOR_PERM_RW,
                               {{"RA", "%10.6m", 5.5}, {"DEC", "%10.6m", 22}}));
    Record site(numberRecord("Mount", "GEOGRAPHIC_COORDINATES", VELNOR_PERM_RW,
                             {{"LATITUDE", "", 48}, {"LONGITUDE", "", 17}}));
    w.define(coords.p);
    w.define(site.p);
    const auto current = [&] {
        return w.property(QStringLiteral("Mount"), QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"));
    };
    PropertyWidget *widget = spaces.make(w, current());
    ASSERT_TRUE(map);
    EXPECT_EQ(widget->fullHeight, 2 * 25 + 40 + 30 + 320);
    // The position is set some time after construction. The checks below dereference it, so the
    // test must stop here if it does not come.
    ASSERT_TRUE(testsupport::waitFor([&] { return map->position().has_value(); }));
    EXPECT_DOUBLE_EQ(map->zooms.at(0), 10);
    EXPECT_EQ(map->rotation, 0);
    EXPECT_EQ(map->site, 48);
    EXPECT_EQ(map->position()->alt, 45);
    EXPECT_EQ(map->centred, 1);

    // Settled: not centred again. Slewing: centred at every update.
    for (velnor_property_state state : {VELNOR_STATE_OK, VELNOR_STATE_BUSY, VELNOR_STATE_BUSY}) {
        coords->state = state;
        w.update(coords.p);
        widget->refreshWidget(current());
    }
    // One centring from the start, none for the OK update and one for each of the two BUSY updates
    // make three.
    EXPECT_EQ(map->centred, 3);

    map->view()->resize(4096, 4096);
    widget->zoomInAction();
    // One step multiplies the zoom by 1.25, from the 10 set at the start to 12.5.
    EXPECT_DOUBLE_EQ(map->zooms.back(), 12.5);

    // A picked object fills the targets, marked, and names itself.
    widget->selectedWithEntry(SkyMapEntry{std::nullopt, 27989, 5.919529, 7.407064, 0, 0});
    EXPECT_EQ(widget->entryNameLabel->text(), QStringLiteral("HIP 27989"));
    // 0.919529 hours are 55.17 minutes, and 0.17 minutes are about 10 seconds, hence 5:55:10. The
    // comparison stops before the digits that depend on rounding.
    EXPECT_TRUE(widget->targets.value(QStringLiteral("RA"))->text().startsWith(QStringLiteral("5:55:1")));
    // The marker makes later updates keep the picked coordinates, just as they keep typed ones.
    EXPECT_TRUE(hasEditMarker(widget->targets.value(QStringLiteral("RA"))));
    EXPECT_TRUE(hasEditMarker(widget->targets.value(QStringLiteral("DEC"))));
    setSkyMapFactory({});
}
