// The mount window as the interface files build it: every outlet under its own name and of its kind
// and inside the window, the first motion set in the manual-control panel, the sheets as dialogs of
// the window, the toolbar's groups, and the state before any agent (all it offers disabled).
// Offscreen, no bus.

#include "bus/Property.h"
#include "bus/Settings.h"
#include "panels/mount/MountMoveButton.h"
#include "panels/mount/MountMoveButtonWindow.h"
#include "panels/mount/MountOutlets.h"
#include "panels/mount/MountWindow.h"
#include "panels/mount/PolarAlignmentPanel.h"
#include "panels/mount/ReticleView.h"
#include "ui/Controls.h"
#include "ui/PanelWindow.h"
#include "ui/Toolbar.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QToolBar>

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

// One row of the outlet table: what an outlet should be, beside the object found in it. The object
// is a plain pointer copied when the table is made, so a row is good only while the window that
// owns the object lives; unlike the outlets themselves it does not turn null.
struct MountOutlet
{
    // The member's own spelling, made by the macro below; the object must carry the same text as
    // its objectName.
    const char *name;
    // A class name as QObject::inherits takes it, so an object of a derived class also matches.
    const char *kind;
    // Null when the builder left the outlet unfilled; the test checks for that before it reads
    // anything from the object.
    QObject *object;
};

// Makes a row from a member's name, so the expected text cannot drift from the member:
// MOUNT_OUTLET(lstText, "QLabel") becomes MountOutlet{"lstText", "QLabel",
// outlets.lstText.data()}. It reads a variable that must be called outlets where it is used. The
// pointer converts to QObject there, which needs the full class, hence the includes for the panel
// and button types.
#define MOUNT_OUTLET(name, kind)                                                                                       \
    MountOutlet                                                                                                        \
    {                                                                                                                  \
#name, kind, outlets.name.data()                                                                               \
    }

// Lists the outlets by hand, since C++ cannot walk a struct's members. A new outlet needs a row
// here and a higher count in the test that checks the table's size; without the row its name, kind
// and owner go unchecked.
std::vector<MountOutlet> mountOutletsOf(const MountOutlets &o)
{
    // Gives the parameter the name that the macro spells out.
    const MountOutlets &outlets = o;
    return {
            MOUNT_OUTLET(accessoryView, "QWidget"),
            MOUNT_OUTLET(agentPopUp, "QComboBox"),
            MOUNT_OUTLET(mountPopUp, "QComboBox"),
            MOUNT_OUTLET(domePopUp, "QComboBox"),
            MOUNT_OUTLET(gpsPopUp, "QComboBox"),
            MOUNT_OUTLET(joystickPopUp, "QComboBox"),
            MOUNT_OUTLET(rotatorPopUp, "QComboBox"),
            MOUNT_OUTLET(relatedImagerAgentPopUp, "QComboBox"),
            MOUNT_OUTLET(relatedGuiderAgentPopUp, "QComboBox"),
            MOUNT_OUTLET(rotationSlider, "Slider"),
            MOUNT_OUTLET(rotationField, "QLineEdit"),
            MOUNT_OUTLET(rotationStepper, "DoubleStepper"),
            MOUNT_OUTLET(raMountText, "QLabel"),
            MOUNT_OUTLET(decMountText, "QLabel"),
            MOUNT_OUTLET(altMountText, "QLabel"),
            MOUNT_OUTLET(azMountText, "QLabel"),
            MOUNT_OUTLET(haMountText, "QLabel"),
            MOUNT_OUTLET(azDomeText, "QLabel"),
            MOUNT_OUTLET(eqCoordinatesSheet, "QDialog"),
            MOUNT_OUTLET(manualRaText, "QLineEdit"),
            MOUNT_OUTLET(manualDecText, "QLineEdit"),
            MOUNT_OUTLET(manualEQCoordinatesOKButton, "QPushButton"),
            MOUNT_OUTLET(manualEQCoordinatesCancelButton, "QPushButton"),
            MOUNT_OUTLET(setupButton, "ToolbarButton"),
            MOUNT_OUTLET(parkButton, "ToolbarButton"),
            MOUNT_OUTLET(homeButton, "ToolbarButton"),
            MOUNT_OUTLET(slewButton, "ToolbarButton"),
            MOUNT_OUTLET(syncButton, "ToolbarButton"),
            MOUNT_OUTLET(stopButton, "ToolbarButton"),
            MOUNT_OUTLET(trackingButton, "ToolbarButton"),
            MOUNT_OUTLET(serverButton, "ToolbarButton"),
            MOUNT_OUTLET(leftButton, "MountMoveButton"),
            MOUNT_OUTLET(rightButton, "MountMoveButton"),
            MOUNT_OUTLET(upButton, "MountMoveButton"),
            MOUNT_OUTLET(downButton, "MountMoveButton"),
            MOUNT_OUTLET(minSpeedButton, "ToolbarButton"),
            MOUNT_OUTLET(slowSpeedButton, "ToolbarButton"),
            MOUNT_OUTLET(fastSpeedButton, "ToolbarButton"),
            MOUNT_OUTLET(maxSpeedButton, "ToolbarButton"),
            MOUNT_OUTLET(manualControlPanel, "MountMoveButtonWindow"),
            MOUNT_OUTLET(leftButton2, "MountMoveButton"),
            MOUNT_OUTLET(rightButton2, "MountMoveButton"),
            MOUNT_OUTLET(upButton2, "MountMoveButton"),
            MOUNT_OUTLET(downButton2, "MountMoveButton"),
            MOUNT_OUTLET(minSpeedButton2, "ToolbarButton"),
            MOUNT_OUTLET(slowSpeedButton2, "ToolbarButton"),
            MOUNT_OUTLET(fastSpeedButton2, "ToolbarButton"),
            MOUNT_OUTLET(maxSpeedButton2, "ToolbarButton"),
            MOUNT_OUTLET(parkButton2, "ToolbarButton"),
            MOUNT_OUTLET(homeButton2, "ToolbarButton"),
            MOUNT_OUTLET(polarAlignmentPanel, "PolarAlignmentPanel"),
            MOUNT_OUTLET(reticleView, "ReticleView"),
            MOUNT_OUTLET(lstText, "QLabel"),
            MOUNT_OUTLET(polarisHourAngleText, "QLabel"),
            MOUNT_OUTLET(polarisClockPositionText, "QLabel"),
            MOUNT_OUTLET(setupPanel, "QDialog"),
            MOUNT_OUTLET(observatoryText, "QLineEdit"),
            MOUNT_OUTLET(latitudeText, "QLineEdit"),
            MOUNT_OUTLET(longitudeText, "QLineEdit"),
            MOUNT_OUTLET(elevationText, "QLineEdit"),
            MOUNT_OUTLET(geocodingSearch, "QLineEdit"),
            MOUNT_OUTLET(agentCoordinatesButton, "QRadioButton"),
            MOUNT_OUTLET(mountCoordinatesButton, "QRadioButton"),
            MOUNT_OUTLET(domeCoordinatesButton, "QRadioButton"),
            MOUNT_OUTLET(gpsCoordinatesButton, "QRadioButton"),
            MOUNT_OUTLET(setMountTimeButton, "QCheckBox"),
            MOUNT_OUTLET(setDomeTimeButton, "QCheckBox"),
            MOUNT_OUTLET(haTrackingLimitText, "QLineEdit"),
            MOUNT_OUTLET(timeLimitText, "QLineEdit"),
            MOUNT_OUTLET(haTrackingValueText, "QLabel"),
            MOUNT_OUTLET(timeValueText, "QLabel"),
            MOUNT_OUTLET(fovWidthText, "QLineEdit"),
            MOUNT_OUTLET(fovHeightText, "QLineEdit"),
            MOUNT_OUTLET(fovAngleText, "QLineEdit"),
            MOUNT_OUTLET(setupOKButton, "QPushButton"),
            MOUNT_OUTLET(setupCancelButton, "QPushButton"),
            MOUNT_OUTLET(gpsFix, "QLabel"),
            MOUNT_OUTLET(gpsFixText, "QLabel"),
            MOUNT_OUTLET(mapButton, "ToolbarButton"),
            MOUNT_OUTLET(manualControlPanelButton, "ToolbarButton"),
            MOUNT_OUTLET(polarAlignmentPanelButton, "ToolbarButton"),
    };
}

// Removes what the settings may hold for this window, so that a layout left by an earlier run
// cannot decide how the next one is built.
void forgetMountWindowSettings()
{
    // Each stored key is one of these words followed by the window's name, for example
    // "normalFrameMount".
    for (const char *key : {"leftPanels", "rightPanels", "bottomPanels", "miniView", "normalFrame", "miniFrame"})
        defaults().removeObject(QLatin1String(key) + QStringLiteral("Mount"));
}

// Clears the window's settings on both sides of a test. The constructor runs before the body
// builds a window; the destructor runs after the body's locals are gone, so it also removes what a
// window might store while it is being destroyed.
class MountWindowTest : public ::testing::Test
{
protected:
    MountWindowTest() { forgetMountWindowSettings(); }
    ~MountWindowTest() override { forgetMountWindowSettings(); }
};

// Builds the window once, then checks the outlets in two ways: the table covers name, kind and
// ownership for each row, and the checks after it cover which top-level window a control sits in.
TEST_F(MountWindowTest, EveryOutletIsFilledUnderItsOwnNameAndKind)
{
    // Declared before the builder, which takes it by reference: locals are destroyed in reverse
    // order, so the outlets outlive the builder.
    MountOutlets outlets;
    MountWindow builder(outlets);
    ASSERT_NE(outlets.window, nullptr);
    EXPECT_EQ(outlets.window->objectName(), QStringLiteral("Mount")) << "the frame autosave name";
    EXPECT_EQ(outlets.window->windowTitle(), QStringLiteral("Mount"));
    // Taken after the builder has run, because the rows copy the pointers as they are at this
    // moment.
    const std::vector<MountOutlet> table = mountOutletsOf(outlets);
    // Counts the rows of the table, not the members of MountOutlets, so it catches a row dropped
    // or added without this number being changed.
    EXPECT_EQ(table.size(), 81u) << "every outlet but the window";
    for (const MountOutlet &outlet : table) {
        SCOPED_TRACE(outlet.name);
        // An assertion that ends the test, since the next checks dereference the object.
        ASSERT_NE(outlet.object, nullptr);
        EXPECT_EQ(outlet.object->objectName(), QLatin1String(outlet.name));
        EXPECT_TRUE(outlet.object->inherits(outlet.kind)) << outlet.object->metaObject()->className();
        bool inWindow = false;
        // Climbs the QObject parents from the object itself. Asking for window() would not do
        // here: a sheet or tool panel is a window of its own and would return itself, while its
        // parent chain still leads to the mount window, which deletes it as a child.
        for (QObject *owner = outlet.object; owner; owner = owner->parent())
            inWindow = inWindow || owner == outlets.window;
        EXPECT_TRUE(inWindow) << "goes with the window";
    }
    // The polar-alignment panel is a tool window of the window, holding its reticle and texts.
    EXPECT_TRUE(outlets.polarAlignmentPanel->windowFlags().testFlag(Qt::Tool));
    // The element type is spelled out because the outlets are pointers of different classes, from
    // which a bare braced list could not deduce one type.
    for (QWidget *control : std::initializer_list<QWidget *>{outlets.lstText, outlets.polarisHourAngleText,
                                                             outlets.polarisClockPositionText})
        EXPECT_EQ(control->window(), outlets.polarAlignmentPanel) << control->objectName().toStdString();

    // The first set answers the arrow keys in the manual-control panel, a tool window; the second
    // set and its park and home buttons are in the mount window.
    for (QWidget *control :
         std::initializer_list<QWidget *>{outlets.upButton, outlets.downButton, outlets.leftButton, outlets.rightButton,
                                          outlets.minSpeedButton, outlets.maxSpeedButton})
        EXPECT_EQ(control->window(), outlets.manualControlPanel) << control->objectName().toStdString();
    // Qt::Tool is made of several bits and testFlag wants all of them, so an ordinary window does
    // not pass.
    EXPECT_TRUE(outlets.manualControlPanel->windowFlags().testFlag(Qt::Tool));
    for (QWidget *control :
         std::initializer_list<QWidget *>{outlets.upButton2, outlets.leftButton2, outlets.parkButton2,
                                          outlets.homeButton2, outlets.raMountText, outlets.agentPopUp})
        EXPECT_EQ(control->window(), outlets.window) << control->objectName().toStdString();
    // Both are QDialog pointers once data() is called, so this list needs no explicit type.
    for (QDialog *sheet : {outlets.setupPanel.data(), outlets.eqCoordinatesSheet.data()}) {
        EXPECT_EQ(sheet->parentWidget(), outlets.window);
        // A window-modal sheet blocks the window it belongs to, not the whole application, which
        // is why its parent is checked as well.
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    }
    EXPECT_EQ(outlets.latitudeText->window(), outlets.setupPanel);
    EXPECT_EQ(outlets.manualRaText->window(), outlets.eqCoordinatesSheet);
    // The direction buttons leave the keyboard to the panel.
    EXPECT_EQ(outlets.leftButton->focusPolicy(), Qt::NoFocus);
}

// Builds the window and connects nothing, so what is checked is the state the builder alone
// leaves.
TEST_F(MountWindowTest, BeforeAnyAgentEverythingItOffersIsDisabled)
{
    MountOutlets outlets;
    MountWindow builder(outlets);
    // A single placeholder row stands in the list while there is no agent.
    EXPECT_EQ(outlets.agentPopUp->count(), 1);
    EXPECT_EQ(outlets.agentPopUp->itemText(0), QStringLiteral("No mount agent"));
    // The placeholder carries no data, so itemData gives an invalid QVariant, and code can tell
    // the row by that rather than by its text.
    EXPECT_FALSE(outlets.agentPopUp->itemData(0).isValid());
    // The one chooser expected to be enabled here; the other choosers are in the list below.
    EXPECT_TRUE(outlets.agentPopUp->isEnabled());
    // Takes controls from both motion sets. isEnabled is also false when a parent is disabled, so
    // this does not tell whether the control or its container was switched off.
    for (QWidget *control : std::initializer_list<QWidget *>{outlets.mountPopUp,
                                                             outlets.domePopUp,
                                                             outlets.gpsPopUp,
                                                             outlets.joystickPopUp,
                                                             outlets.rotatorPopUp,
                                                             outlets.relatedImagerAgentPopUp,
                                                             outlets.relatedGuiderAgentPopUp,
                                                             outlets.setupButton,
                                                             outlets.parkButton,
                                                             outlets.homeButton,
                                                             outlets.slewButton,
                                                             outlets.syncButton,
                                                             outlets.stopButton,
                                                             outlets.trackingButton,
                                                             outlets.serverButton,
                                                             outlets.parkButton2,
                                                             outlets.homeButton2,
                                                             outlets.leftButton,
                                                             outlets.upButton2,
                                                             outlets.minSpeedButton,
                                                             outlets.maxSpeedButton2,
                                                             outlets.rotationSlider,
                                                             outlets.rotationStepper})
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    EXPECT_EQ(outlets.gpsFixText->text(), QStringLiteral("No GPS"));
    // Compared as images, because QImage compares by content and QPixmap has no such comparison.
    EXPECT_EQ(outlets.gpsFix->pixmap().toImage(), imageForState(VELNOR_STATE_IDLE));
    // The tracking and server buttons, and the speed buttons, show a state.
    for (QAbstractButton *button : {outlets.trackingButton.data(), outlets.serverButton.data(),
                                    outlets.slowSpeedButton.data(), outlets.fastSpeedButton2.data()})
        EXPECT_TRUE(button->isCheckable()) << button->objectName().toStdString();
    // The site source is one of four.
    ASSERT_NE(outlets.gpsCoordinatesButton->group(), nullptr);
    // Exclusive means that checking one source button unchecks the one that was on.
    EXPECT_TRUE(outlets.gpsCoordinatesButton->group()->exclusive());
    // The four are the agent, mount, dome and GPS buttons; one left out of the group could be on
    // together with another.
    EXPECT_EQ(outlets.gpsCoordinatesButton->group()->buttons().size(), 4);
}

// Looks at the toolbar through its labelled items and through the outlets placed in it.
TEST_F(MountWindowTest, TheToolbarHoldsTheCommandsAndPanelsAndTheAccessory)
{
    MountOutlets outlets;
    MountWindow builder(outlets);
    // The toolbar is not an outlet, so it comes from the builder.
    QToolBar *toolbar = builder.toolbar();
    ASSERT_NE(toolbar, nullptr);
    QStringList labels;
    // The search goes through all depths of children, and items without a label are skipped.
    for (const ToolbarItem *item : toolbar->findChildren<ToolbarItem *>())
        if (!item->label().isEmpty())
            labels << item->label();
    // A whole label has to match, not a part of one; on failure the labels found are printed.
    EXPECT_TRUE(labels.contains(QStringLiteral("Mount"))) << labels.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(labels.contains(QStringLiteral("Panels"))) << labels.join(QLatin1Char(',')).toStdString();
    // True at any depth, so the button may sit inside a group within the toolbar.
    EXPECT_TRUE(toolbar->isAncestorOf(outlets.slewButton));
    EXPECT_TRUE(toolbar->isAncestorOf(outlets.mapButton));
    EXPECT_TRUE(toolbar->isAncestorOf(outlets.accessoryView));
    // This button is a member of the window object itself, not one of the outlets.
    EXPECT_EQ(outlets.window->leftPanelsButton->window(), outlets.window);
}

// The builder's end deletes the window and, through it, its children; the outlets must then read
// null instead of dangling.
TEST_F(MountWindowTest, TheWindowGoesWithItsBuilder)
{
    MountOutlets outlets;
    {
        // The inner scope ends the builder while the outlets live on, so that they can be read
        // afterwards.
        MountWindow builder(outlets);
        ASSERT_NE(outlets.window, nullptr);
    }
    // No event loop runs between the end of the scope and this line, so the window has to be
    // deleted at once; a deleteLater would still be pending.
    EXPECT_EQ(outlets.window, nullptr);
    // The panel and the sheet are windows of their own, yet they go too because they are children
    // of the mount window.
    EXPECT_EQ(outlets.manualControlPanel, nullptr);
    EXPECT_EQ(outlets.setupPanel, nullptr);
    // Lies deeper, inside the manual-control panel, and shows that the deletion reaches the
    // controls as well.
    EXPECT_EQ(outlets.upButton, nullptr);
}

} // namespace
