// The panel window: its regions and their switches, the mini view and the frames of both views,
// and the collapsible device sections with their pop-ups.

#include "bus/Settings.h"
#include "tests/support/TestSupport.h"
#include "ui/DevicePanel.h"

#include <QLabel>
#include <QPushButton>
#include <QToolBar>

#include <gtest/gtest.h>

namespace {

// Settings are stored under a key joined with the window's object name, such as
// leftPanelsSwitchTest, so clearing the six keys for one name leaves the other windows' settings
// alone.
void forget(const QString &suffix)
{
    for (const char *key : {"miniView", "normalFrame", "miniFrame", "leftPanels", "rightPanels", "bottomPanels"})
        defaults().removeObject(QLatin1String(key) + suffix);
}

// A panel window as an interface file lays it out: a header strip, two device sections and a
// plain box in the left column, a right column, a centre area and a bottom strip.
struct Window
{
    explicit Window(const QString &name, bool withRightButton = true, bool withMiniButton = true)
    {
        // Settings outlive a test run, so they are cleared before the window can read them. A test
        // that wants a stored value must therefore write it after constructing the Window and
        // before load().
        forget(name);
        window.setObjectName(name);
        window.setWindowTitle(QStringLiteral("Imager"));
        toolbar = window.addToolBar(QStringLiteral("Tools"));
        left = new QPushButton(QStringLiteral("Left"));
        right = withRightButton ? new QPushButton(QStringLiteral("Right")) : nullptr;
        bottom = new QPushButton(QStringLiteral("Bottom"));
        mini = withMiniButton ? new QPushButton(QStringLiteral("Mini")) : nullptr;
        // The right and mini buttons are null when the test asks for a window without them.
        for (QPushButton *b : {left, right, bottom, mini}) {
            if (b)
                toolbar->addWidget(b);
        }
        auto *content = new QWidget;
        window.setCentralWidget(content);
        auto *header = new QLabel(QStringLiteral("header"), content);
        header->setGeometry(7, 0, 200, 30);
        // The loop variable is a reference to the pointer, so the assignment fills the sections
        // array itself.
        for (DevicePanel *&section : sections) {
            section = new DevicePanel(content);
            // Both sections start with the same frame, so only the layout can separate them. The
            // height of 150 is what a section must return to when it unfolds.
            section->setGeometry(7, 40, 200, 150);
            auto *popUp = new DevicePopUpButton(section);
            // Item 0 stands for no device and folds the section, while item 1 unfolds it.
            popUp->addItems({QStringLiteral("No camera"), QStringLiteral("CCD Simulator")});
            popUp->setGeometry(5, 5, 190, 30);
            // This label is the section's content; the tests look it up to see whether folding
            // hides it.
            new QLabel(QStringLiteral("settings"), section);
            popUps.append(popUp);
        }
        plainLeft = new LeftPanel(content);
        plainLeft->setGeometry(7, 400, 200, 100);
        centre = new CenterPanel(content);
        rightPanel = new RightPanel(content);
        rightPanel->setGeometry(700, 40, 150, 300);
        bottomPanel = new BottomPanel(content);
        bottomPanel->setGeometry(7, 500, 500, 80);
        window.setGeometry(100, 100, 900, 600);
        // The window learns its buttons through these pointers. A null right button matters: the
        // right column then starts hidden unless a stored setting asks for it.
        window.leftPanelsButton = left;
        window.rightPanelsButton = right;
        window.bottomPanelsButton = bottom;
        window.miniViewButton = mini;
    }

    // The window is shown first because isVisible() is false for any child of a hidden window, and
    // most tests ask just that.
    void load()
    {
        window.show();
        window.awakeFromInterface();
        window.layoutPanels();
    }

    // The window owns the widgets below through Qt parentage and deletes them with itself, so the
    // remaining members are plain pointers.
    PanelWindow window;
    QToolBar *toolbar;
    QPushButton *left, *right, *bottom, *mini;
    DevicePanel *sections[2] = {};
    QList<DevicePopUpButton *> popUps;
    LeftPanel *plainLeft;
    CenterPanel *centre;
    RightPanel *rightPanel;
    BottomPanel *bottomPanel;
};

} // namespace

TEST(PanelWindow, SectionsStartCollapsedAndStackBelowTheHeader)
{
    Window w(QStringLiteral("StackTest"));
    w.load();
    for (DevicePanel *section : w.sections) {
        EXPECT_EQ(section->height(), DevicePanel::collapsedHeight);
        EXPECT_EQ(section->width(), 200);
    }
    // The header ends at 30 and a gap of 2 follows.
    EXPECT_EQ(w.sections[0]->y(), 32);
    EXPECT_EQ(w.sections[1]->y(), 32 + 46 + 2);
    // Left column: 48 + 48 + 102; right column 302: the minimum height is 302 + 60.
    EXPECT_EQ(w.window.minimumHeight(), 362);

    // Choosing a device gives the section back its laid-out height of 150.
    w.popUps[1]->selectItem(1);
    EXPECT_EQ(w.sections[1]->height(), 150);
    EXPECT_TRUE(w.sections[1]->findChild<QLabel *>()->isVisibleTo(w.sections[1]));
    // The unfolded left column needs 48 + 152 + 102 = 302, exactly as much as the right column, so
    // the minimum height stays at 362.
    EXPECT_EQ(w.window.minimumHeight(), 48 + 152 + 102 + 60);
    w.popUps[1]->selectItem(0);
    EXPECT_EQ(w.sections[1]->height(), 46);
    EXPECT_FALSE(w.sections[1]->findChild<QLabel *>()->isVisibleTo(w.sections[1]));
}

TEST(PanelWindow, DevicePopUpsFoldTheirSection)
{
    Window w(QStringLiteral("PopUpTest"));
    w.load();
    DevicePopUpButton *popUp = w.popUps[0];
    QList<int> picks;
    // Starts as true so that the check below also fails if the slot never runs.
    bool expandedWhenPicked = true;
    QObject::connect(popUp, &DevicePopUpButton::picked, [&](int index) {
        picks.append(index);
        expandedWhenPicked = w.sections[0]->height() > 46;
    });
    // QComboBox emits activated only for a choice by the user, so the signal is raised by hand to
    // play that part.
    emit popUp->activated(1);
    EXPECT_EQ(picks, QList<int>{1});
    EXPECT_FALSE(expandedWhenPicked) << "the panel's own action runs before the section unfolds";
    EXPECT_EQ(w.sections[0]->height(), 150);
    popUp->setCurrentIndex(0);
    EXPECT_EQ(w.sections[0]->height(), 150) << "selection by index leaves the section";
    popUp->selectItem(-1);
    EXPECT_EQ(w.sections[0]->height(), 150) << "no item selected expands";
    popUp->removeAllItems();
    EXPECT_EQ(w.sections[0]->height(), 46);
    // Only the user's choice was reported; the selections made from code and the removal of the
    // items added nothing.
    EXPECT_EQ(picks, QList<int>{1});
}

TEST(PanelWindow, ColumnSwitchesAreKeptPerWindow)
{
    Window w(QStringLiteral("SwitchTest"));
    w.load();
    EXPECT_TRUE(w.window.leftPanels && w.window.rightPanels && w.window.bottomPanels);
    // The left column starts at 7 and is 200 wide, which puts the centre at 209 with a gap of 2.
    EXPECT_EQ(w.centre->geometry().left(), 200 + 9);
    w.left->click();
    EXPECT_FALSE(w.plainLeft->isVisible());
    EXPECT_FALSE(w.sections[0]->isVisible());
    // With the left column gone the centre moves out to the margin the column had.
    EXPECT_EQ(w.centre->x(), 7);
    // The default passed here is true, so false can only come from a value the click stored.
    EXPECT_FALSE(defaults().boolDefault(QStringLiteral("leftPanelsSwitchTest"), true));
    w.bottom->click();
    EXPECT_FALSE(w.bottomPanel->isVisible());
    EXPECT_EQ(w.centre->height(), w.window.centralWidget()->height() - 7 - 26);

    // Without a right-panels button the right column stays hidden unless the setting says so.
    Window bare(QStringLiteral("BareTest"), false);
    bare.load();
    EXPECT_FALSE(bare.rightPanel->isVisible());
    Window asked(QStringLiteral("AskedTest"), false);
    // Written after the constructor, which clears the settings of this name, and before load(),
    // which reads them.
    defaults().setBool(QStringLiteral("rightPanelsAskedTest"), true);
    asked.load();
    EXPECT_TRUE(asked.rightPanel->isVisible());
    forget(QStringLiteral("SwitchTest"));
    forget(QStringLiteral("AskedTest"));
}

TEST(PanelWindow, TheMiniViewKeepsOnlyTheSideColumns)
{
    Window w(QStringLiteral("MiniTest"));
    w.load();
    const QRect normal = w.window.geometry();
    w.mini->click();
    EXPECT_TRUE(w.window.miniView);
    EXPECT_FALSE(w.centre->isVisible());
    EXPECT_FALSE(w.bottomPanel->isVisible());
    EXPECT_TRUE(w.rightPanel->isVisible());
    // The right column takes the place the centre had, directly beside the left one.
    EXPECT_EQ(w.rightPanel->x(), 200 + 9);
    EXPECT_FALSE(w.toolbar->isVisible());
    EXPECT_FALSE(w.left->isEnabled());
    // Both columns, the gap between them and the outer margins add up to 200 + 9 + 150 + 7 = 366.
    EXPECT_EQ(w.window.width(), 200 + 9 + 150 + 7);
    EXPECT_EQ(w.window.windowTitle(), QStringLiteral("Imager"));

    // The toolbar hides this button now, but click() only needs the button to be enabled, so the
    // mini button must stay enabled while the column switches are not.
    w.mini->click();
    EXPECT_TRUE(w.toolbar->isVisible());
    EXPECT_TRUE(w.centre->isVisible());
    EXPECT_EQ(w.window.geometry(), normal);
    EXPECT_TRUE(w.left->isEnabled());
    forget(QStringLiteral("MiniTest"));
}

TEST(PanelWindow, FramesChangeOnlyWithTheView)
{
    Window w(QStringLiteral("FrameTest"));
    w.load();
    w.mini->click();
    const QRect mini = w.window.geometry();
    w.mini->click();
    // The user makes the window larger; switching a column keeps that size and the mini frame.
    const QRect resized(120, 110, 1000, 640);
    w.window.setGeometry(resized);
    w.left->click();
    w.right->click();
    EXPECT_EQ(w.window.geometry(), resized);
    EXPECT_EQ(w.window.miniFrame, mini);
    w.window.close();
    // Closing stores the frame as x, y, width and height. The empty default makes the check fail
    // if nothing was stored.
    EXPECT_EQ(defaults().arrayDefault(QStringLiteral("normalFrameFrameTest"), {}),
              (QVariantList{resized.x(), resized.y(), resized.width(), resized.height()}));
    EXPECT_EQ(defaults().arrayDefault(QStringLiteral("miniFrameFrameTest"), {}).size(), 4);

    // The next load takes the frames back; a stored frame that is not four numbers is ignored.
    Window next(QStringLiteral("FrameTest2"));
    // Three numbers do not make a frame, so the window must keep the geometry it already has.
    defaults().setObject(QStringLiteral("normalFrameFrameTest2"), QVariantList{1, 2, 3});
    next.window.awakeFromInterface();
    EXPECT_EQ(next.window.normalFrame, next.window.geometry());
    forget(QStringLiteral("FrameTest"));
    forget(QStringLiteral("FrameTest2"));
}
