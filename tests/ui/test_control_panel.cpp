// The control panel over the wrapper's real event handlers: the outline, choosing rows, widgets
// that follow definitions, changes and deletions in both workspaces, BLOB delivery and its
// "Receive images" switch, and the dashboard across a restart.

#include "bus/Settings.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiFixture.h"
#include "ui/CtrlPanelController.h"
#include "ui/OutlineModel.h"
#include "ui/PropertiesView.h"
#include "ui/PropertyWidget.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

using namespace uitest;

// A controller over a test wrapper, with a camera: group "Main" (EXPOSURE, CONNECTION, BINNING),
// group "Cooler" (TEMP, read-only), and a mount without a group "Main".
class Panel : public ::testing::Test
{
protected:
    // A controller picks up the dashboard that an earlier one left in the settings, so these are
    // cleared before it is built.
    void SetUp() override
    {
        forgetSettings();
        controller = std::make_unique<CtrlPanelController>();
        // Attached before anything is defined, so that the five properties reach the controller
        // one by one through the wrapper's events.
        controller->setVelnor(&w);
        controller->panel->resize(1300, 700);
        controller->panel->show();
        // The order of definition is deliberately not alphabetical: the tests expect sorted rows
        // and widgets, which must then come from the code under test and not from the order of
        // arrival.
        for (velnor_property *r : {exposure.p, connection.p, binning.p, temp.p, park.p})
            w.define(r);
    }

    // The controller goes first, while its wrapper is still alive, and the settings are cleared
    // last so that nothing it stored reaches the next test. A test may have reset the controller
    // already; resetting an empty pointer does nothing.
    void TearDown() override
    {
        controller.reset();
        forgetSettings();
    }

    // How many names are given decides the depth: a device, a group or a property row. A property
    // must be defined at the time of the call, since the result of the lookup is dereferenced
    // unchecked. Ask for the row again after each definition or removal, because a plain model
    // index does not survive changes to the model.
    QModelIndex row(const QString &device, const QString &group = {}, const QString &property = {})
    {
        const OutlineModel &m = *controller->outline;
        if (group.isEmpty())
            return m.deviceIndex(device);
        if (property.isEmpty())
            return m.groupIndex(device, group);
        return m.propertyIndex(*w.property(device, property));
    }

    // Names have the form "EXPOSURE @ Cam" and keep the order of the view's widgets, so comparing
    // the lists checks the sorting as well as the contents.
    QStringList shown() const { return widgetNames(controller->propertiesView->widgets()); }
    QStringList pinned() const { return widgetNames(controller->dashboardView->widgets()); }

    // Declared first and therefore destroyed last, after the records and the controller that work
    // with it.
    TestWrapper w;
    // No group is given here, and the property is expected in "Main"; TEMP and PARK name their
    // groups.
    Record exposure{numberRecord("Cam", "EXPOSURE", VELNOR_PERM_RW, {{"SECONDS", "", 1}})};
    Record connection{switchRecord("Cam", "CONNECTION", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                   {QStringLiteral("Connect"), QStringLiteral("Disconnect")})};
    Record binning{numberRecord("Cam", "BINNING", VELNOR_PERM_RW, {{"X", "", 1}})};
    Record temp{numberRecord("Cam", "TEMP", VELNOR_PERM_RO, {{"T", "%.1f", -10}}, "Cooler")};
    Record park{
            switchRecord("Mount", "PARK", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, {QStringLiteral("Park")}, "Site")};
    // A pointer, because the controller may only be built once SetUp has cleared the settings, and
    // because the restart test ends it halfway through.
    std::unique_ptr<CtrlPanelController> controller;
};

TEST_F(Panel, TheOutlineListsDevicesGroupsAndProperties)
{
    const OutlineModel &m = *controller->outline;
    EXPECT_EQ(outlineRows(m), (QStringList{"Cam", "Mount"}));
    EXPECT_EQ(outlineRows(m, row("Cam")), (QStringList{"Cooler", "Main"}));
    // Sorted by property name, shown by label.
    EXPECT_EQ(outlineRows(m, row("Cam", "Main")), (QStringList{"BINNING", "CONNECTION", "EXPOSURE"}));
    // The highlight cannot rest on a device row, which is why choosing a device moves it to a
    // group.
    EXPECT_FALSE(m.flags(row("Cam")) & Qt::ItemIsSelectable);
    EXPECT_TRUE(m.data(row("Cam", "Cooler", "TEMP"), Qt::ForegroundRole).isValid()) << "read-only rows are grey";
    EXPECT_FALSE(m.data(row("Cam", "Main", "EXPOSURE"), Qt::ForegroundRole).isValid());
    // Cam has two groups, so row 9 does not exist and the model must answer with an invalid index.
    EXPECT_FALSE(m.index(9, 0, row("Cam")).isValid());
}

TEST_F(Panel, ChoosingRows)
{
    // A device opens and shows its group "Main", whose row is highlighted.
    controller->chooseItem(row("Cam"));
    EXPECT_TRUE(controller->propertiesOutlineView->isExpanded(row("Cam")));
    EXPECT_EQ(shown(), (QStringList{"BINNING @ Cam", "CONNECTION @ Cam", "EXPOSURE @ Cam"}));
    EXPECT_EQ(controller->propertiesOutlineView->currentIndex(), row("Cam", "Main"));

    // A property alone, then its group again.
    controller->chooseItem(row("Cam", "Main", "EXPOSURE"));
    EXPECT_EQ(shown(), QStringList{QStringLiteral("EXPOSURE @ Cam")});
    // Set through the view, not through chooseItem: moving the current row, as the keyboard does,
    // must show the same widgets.
    controller->propertiesOutlineView->setCurrentIndex(row("Cam", "Cooler"));
    EXPECT_EQ(shown(), QStringList{QStringLiteral("TEMP @ Cam")});

    // A device without "Main" only opens.
    controller->chooseItem(row("Mount"));
    EXPECT_TRUE(controller->propertiesOutlineView->isExpanded(row("Mount")));
    // Mount's only group is "Site", so there is nothing to show in place of the Cooler group's
    // widgets and they stay.
    EXPECT_EQ(shown(), QStringList{QStringLiteral("TEMP @ Cam")});
    // EXPOSURE was chosen alone earlier; choosing a group dropped it, and opening Mount chose no
    // property.
    EXPECT_FALSE(controller->selectedProperty);
}

TEST_F(Panel, DefinitionsChangesAndDeletionsReachTheWidgets)
{
    controller->chooseItem(row("Cam"));
    Record gain(numberRecord("Cam", "GAIN", VELNOR_PERM_RW, {{"G", "", 0}}));
    w.define(gain.p);
    // "Main" was chosen, not a fixed set of properties, so a property defined later in that group
    // joins the widgets at its sorted place.
    EXPECT_EQ(shown(), (QStringList{"BINNING @ Cam", "CONNECTION @ Cam", "EXPOSURE @ Cam", "GAIN @ Cam"}));
    EXPECT_EQ(outlineRows(*controller->outline, row("Cam", "Main")).size(), 4);

    PropertyWidget *widget = controller->propertiesView->widgetNamed(QStringLiteral("EXPOSURE @ Cam"));
    widget->button1->click(); // pin
    exposure.item(0).number.value = 30;
    w.update(exposure.p);
    // Pinning gives the property a second widget on the dashboard, and one update must reach both.
    // The casts bring the two views to their common base so that they fit into one list.
    for (PropertiesView *space : {static_cast<PropertiesView *>(controller->propertiesView),
                                  static_cast<PropertiesView *>(controller->dashboardView)}) {
        PropertyWidget *shownWidget = space->widgetNamed(QStringLiteral("EXPOSURE @ Cam"));
        ASSERT_TRUE(shownWidget);
        // The editors are filed under their item names; SECONDS is writable and so has a line
        // edit.
        EXPECT_EQ(static_cast<QLineEdit *>(shownWidget->values.value(QStringLiteral("SECONDS")))->text(),
                  QStringLiteral("30"));
    }

    w.remove(exposure.p);
    EXPECT_EQ(shown(), (QStringList{"BINNING @ Cam", "CONNECTION @ Cam", "GAIN @ Cam"}));
    EXPECT_TRUE(pinned().isEmpty()) << "a deleted property's widget leaves the dashboard too";
    // The dashboard drops the widget but keeps its name, and this is what lets the next definition
    // bring it back without a second click on the pin.
    EXPECT_EQ(controller->dashboardView->waitingNames(), QStringList{QStringLiteral("EXPOSURE @ Cam")});
    w.define(exposure.p);
    EXPECT_EQ(shown().indexOf(QStringLiteral("EXPOSURE @ Cam")), 2) << "back at its sorted place";
    EXPECT_EQ(pinned(), QStringList{QStringLiteral("EXPOSURE @ Cam")}) << "and back on the dashboard";
}

TEST_F(Panel, TheChosenGroupSurvivesTheDeviceGoingAway)
{
    controller->chooseItem(row("Cam"));
    // With its last property gone the device itself leaves the wrapper, so the choice can only
    // survive in the controller, not in a row of the outline.
    for (velnor_property *r : {exposure.p, connection.p, binning.p, temp.p})
        w.remove(r);
    EXPECT_FALSE(w.devices.contains(QStringLiteral("Cam")));
    EXPECT_TRUE(shown().isEmpty());
    // CONNECTION comes back first this time, and nothing is chosen again by hand: neither the
    // order of return nor a new click may be needed.
    for (velnor_property *r : {connection.p, exposure.p, binning.p, temp.p})
        w.define(r);
    EXPECT_EQ(shown(), (QStringList{"BINNING @ Cam", "CONNECTION @ Cam", "EXPOSURE @ Cam"}));
    EXPECT_TRUE(controller->propertiesOutlineView->isExpanded(row("Cam"))) << "the outline opens as before";
}

TEST_F(Panel, ADeletedChosenPropertyIsChosenAgainWhenItReturns)
{
    controller->chooseItem(row("Cam"));
    // Opened so that the row of BINNING is visible when it returns; the second half of the test
    // closes the group to show the other outcome.
    controller->propertiesOutlineView->expand(row("Cam", "Main"));
    controller->chooseItem(row("Cam", "Main", "BINNING"));
    w.remove(binning.p);
    EXPECT_TRUE(shown().isEmpty());
    // Only the name is remembered, since the property it belonged to has been deleted.
    EXPECT_EQ(controller->reselectName, QStringLiteral("BINNING @ Cam"));
    w.define(binning.p);
    // The new choice need not be made within define itself, so the test waits until the remembered
    // name has been used up.
    ASSERT_TRUE(testsupport::waitFor([&] { return !controller->reselectName; }));
    EXPECT_EQ(shown(), QStringList{QStringLiteral("BINNING @ Cam")});
    EXPECT_EQ(controller->selectedProperty, w.property(QStringLiteral("Cam"), QStringLiteral("BINNING")));

    // Its row hidden in a closed group: the waiting ends and nothing is chosen.
    controller->propertiesOutlineView->collapse(row("Cam", "Main"));
    w.remove(binning.p);
    w.define(binning.p);
    // The name is cleared in this case too, so the end of the waiting does not tell whether a
    // choice was made; the two checks below do.
    ASSERT_TRUE(testsupport::waitFor([&] { return !controller->reselectName; }));
    EXPECT_FALSE(controller->selectedProperty);
    EXPECT_TRUE(shown().isEmpty());
}

TEST_F(Panel, BLOBDeliveryIsAskedForOnlyWhenEnabled)
{
    Record first(blobRecord("Cam", "CCD1", VELNOR_PERM_RO));
    Record second(blobRecord("Cam", "CCD2", VELNOR_PERM_RO));
    w.define(first.p);
    // The switch has no stored value yet, and a missing value counts as off.
    EXPECT_TRUE(w.blobsEnabled.isEmpty());
    defaults().setBool(QStringLiteral("enableBLOBTransfer"), true);
    w.define(second.p);
    // CCD1 is missing because writing the setting directly affects only later definitions.
    // Reaching the properties defined before takes a click on the switch, as the next test shows.
    EXPECT_EQ(w.blobsEnabled, QStringList{QStringLiteral("Cam.CCD2")});
}

namespace {

// The exact text expected in an empty image box; an empty string is expected in all other cases.
const QString transferOff = QStringLiteral("Image transfer is off");

// Null when the widget has no item "BLOB" or shows it in something other than a label.
QLabel *imageView(const PropertyWidget *widget)
{
    return qobject_cast<QLabel *>(widget->values.value(QStringLiteral("BLOB")));
}

// Clicks a check box on its box, as a person does.
void tick(QCheckBox *box)
{
    // QTest would click the centre by default, which in a check box stretched wider than its text
    // lies outside the part that reacts.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

} // namespace

// One click in any image box switches delivery for every BLOB property, those defined before and
// after; switching off stops only what the panel asked for, and every box shows the choice.
TEST_F(Panel, ReceiveImagesSwitchesBLOBDeliveryFromAnyImageBox)
{
    Record ccd1(blobRecord("Cam", "CCD1", VELNOR_PERM_RO));
    Record upload(blobRecord("Cam", "UPLOAD", VELNOR_PERM_RW));
    Record guide(blobRecord("Guider", "GUIDE_IMAGE", VELNOR_PERM_RO));
    for (velnor_property *r : {ccd1.p, upload.p, guide.p})
        w.define(r);
    // Another panel receives the guide camera's frames already.
    w.enableBLOB(w.property(QStringLiteral("Guider"), QStringLiteral("GUIDE_IMAGE")), true);

    controller->chooseItem(row("Cam"));
    PropertyWidget *shownBox = controller->propertiesView->widgetNamed(QStringLiteral("CCD1 @ Cam"));
    ASSERT_TRUE(shownBox && shownBox->transferBox);
    shownBox->button1->click(); // pin
    PropertyWidget *pinnedBox = controller->dashboardView->widgetNamed(QStringLiteral("CCD1 @ Cam"));
    ASSERT_TRUE(pinnedBox && pinnedBox->transferBox);
    // Both boxes belong to the same property, one in the chosen group and one on the dashboard. No
    // frame is sent in this test, so the text alone tells on from off. The parent's class name in
    // the message tells which view failed.
    const auto boxesShow = [&](bool on) {
        for (const PropertyWidget *box : {shownBox, pinnedBox}) {
            EXPECT_EQ(box->transferBox->isChecked(), on) << box->parentWidget()->metaObject()->className();
            EXPECT_EQ(imageView(box)->text(), on ? QString() : transferOff);
        }
    };
    boxesShow(false);
    EXPECT_FALSE(controller->propertiesView->widgetNamed(QStringLiteral("UPLOAD @ Cam"))->transferBox)
            << "a BLOB the user sends has no image to receive";

    tick(shownBox->transferBox);
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("enableBLOBTransfer"), false));
    boxesShow(true);
    Record later(blobRecord("Cam", "CCD2", VELNOR_PERM_RO));
    w.define(later.p);
    // The test asked for GUIDE_IMAGE itself, the click added CCD1 and UPLOAD, and CCD2 followed at
    // its definition. GUIDE_IMAGE appears once, as the click does not ask again for what is
    // already delivered.
    const QStringList askedOnce = {"Guider.GUIDE_IMAGE", "Cam.CCD1", "Cam.UPLOAD", "Cam.CCD2"};
    EXPECT_EQ(w.blobsEnabled, askedOnce);

    tick(pinnedBox->transferBox);
    // Off must be stored as a value and not by removing the key. The next line falls back to true,
    // so a missing key could not pass for off.
    ASSERT_TRUE(defaults().contains(QStringLiteral("enableBLOBTransfer")));
    EXPECT_FALSE(defaults().boolDefault(QStringLiteral("enableBLOBTransfer"), true));
    boxesShow(false);
    // This list only grows when delivery is turned on; what was turned off shows in the
    // blobEnabled flags below.
    EXPECT_EQ(w.blobsEnabled, askedOnce) << "nothing is asked for while switching off";

    const struct
    {
        const char *device;
        const char *name;
        bool delivered;
    } cases[] = {
            {"Cam", "CCD1", false},          // turned on by the click
            {"Cam", "UPLOAD", false},        // writable BLOBs as well, as at their definition
            {"Cam", "CCD2", false},          // turned on at its definition while the switch was on
            {"Guider", "GUIDE_IMAGE", true}, // the other panel's stays on
            {"Cam", "EXPOSURE", false},      // not a BLOB: never asked for
    };
    for (const auto &c : cases)
        EXPECT_EQ(w.property(QLatin1String(c.device), QLatin1String(c.name))->blobEnabled, c.delivered) << c.name;
}

// What an image box shows before a frame: why it is empty while transfer is off; a frame that
// arrives anyway (another panel asked for it) is shown whatever the switch says.
TEST_F(Panel, AnEmptyImageBoxSaysWhyWhileTransferIsOff)
{
    const QByteArray png = pngBytes(48, 24);
    const struct
    {
        const char *what;
        const char *name;
        bool transfer;
        bool frame;
        QString text;
    } cases[] = {
            {"off, no frame", "B0", false, false, transferOff},
            {"on, no frame", "B1", true, false, QString()},
            {"off, a frame delivered for another panel", "B2", false, true, QString()},
            {"on, a frame", "B3", true, true, QString()},
    };
    // Each pass uses a property of its own, so no widget or frame from the pass before can satisfy
    // the checks.
    for (const auto &c : cases) {
        // Set before the definition, because that is when the setting decides whether delivery is
        // asked for.
        defaults().setBool(QStringLiteral("enableBLOBTransfer"), c.transfer);
        Record record(blobRecord("Cam", c.name, VELNOR_PERM_RO));
        // The frame is put into the record before it is defined and so arrives with the
        // definition, without an update.
        if (c.frame)
            velnor_set_blob_item_value(&record.item(0), png.constData(), png.size(), ".png");
        w.define(record.p);
        controller->chooseItem(row("Cam", "Main", QString::fromLatin1(c.name)));
        PropertyWidget *box = controller->propertiesView->widgetNamed(QLatin1String(c.name) + QStringLiteral(" @ Cam"));
        ASSERT_TRUE(box && box->transferBox) << c.what;
        QLabel *view = imageView(box);
        if (c.frame) {
            // The picture may appear a little after the widget, so the test waits for it, but only
            // where a frame was sent.
            ASSERT_TRUE(testsupport::waitFor([&] { return !view->pixmap().isNull(); })) << c.what;
        }
        EXPECT_EQ(view->pixmap().isNull(), !c.frame) << c.what;
        // With a frame the text is empty even while transfer is off: the explanation belongs to an
        // empty box only.
        EXPECT_EQ(view->text(), c.text) << c.what;
        EXPECT_EQ(box->transferBox->isChecked(), c.transfer) << c.what;
        EXPECT_EQ(box->transferBox->text(), QStringLiteral("Receive images")) << c.what;
        // Removed while the record still exists, since it ends with this pass of the loop.
        w.remove(record.p);
    }
}

TEST_F(Panel, TheDashboardComesBackAfterARestart)
{
    controller->chooseItem(row("Cam"));
    controller->propertiesView->widgetNamed(QStringLiteral("CONNECTION @ Cam"))->button1->click();
    controller->propertiesView->widgetNamed(QStringLiteral("EXPOSURE @ Cam"))->button1->click();
    // The colour action works on the selection, which is set here directly to the first widget,
    // CONNECTION.
    controller->dashboardView->selection = {controller->dashboardView->widgets().first()};
    controller->dashboardView->colourRedAction();
    // Changed directly on the widget, so the layout is run by hand before the session ends. The
    // flag is expected back after the restart.
    controller->dashboardView->widgets().first()->brk = true;
    controller->dashboardView->layoutWidgets();
    // Ends the first session. The settings are not cleared here, as they carry the dashboard over
    // to the next controller.
    controller.reset();

    // The next session: the properties arrive one by one, in another order.
    TestWrapper next;
    auto restarted = std::make_unique<CtrlPanelController>();
    restarted->setVelnor(&next);
    // The names are known before any property exists and stand in the order in which they were
    // pinned.
    EXPECT_EQ(restarted->dashboardView->waitingNames(), (QStringList{"CONNECTION @ Cam", "EXPOSURE @ Cam"}));
    next.define(exposure.p);
    next.define(connection.p);
    const QList<PropertyWidget *> back = restarted->dashboardView->widgets();
    // EXPOSURE arrived first but takes the second place: the stored order wins over the order of
    // arrival. The size must be right before the list is indexed below.
    ASSERT_EQ(widgetNames(back), (QStringList{"CONNECTION @ Cam", "EXPOSURE @ Cam"}));
    EXPECT_TRUE(back[0]->brk);
    // 100 is the code that the red set by colourRedAction reads back as.
    EXPECT_EQ(PropertiesView::colourCode(back[0]->fillColor()), 100);
    // The widget must hold the new wrapper's property, not the one of the session before.
    EXPECT_EQ(back[1]->property, next.property(QStringLiteral("Cam"), QStringLiteral("EXPOSURE")));
}
