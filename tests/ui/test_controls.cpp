// The controller bases and the shared controls: the controllers' lock and registration, the
// slider's tracking flag, the centring scroll area, the toolbar button and the toolbar menus.

#include "tests/support/TestSupport.h"
#include "tests/ui/UiFixture.h"
#include "ui/BaseController.h"
#include "ui/Controls.h"
#include "ui/HideOnDeactivate.h"
#include "ui/Toolbar.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <thread>

using namespace uitest;

namespace {

// Shared by all listeners, so that the order between them can be seen. A test that reads it has to
// clear it first.
QStringList heard;

// Notes its name for each definition it is told of and leaves the other notifications to the base
// class.
class Listener : public VELNORController
{
public:
    explicit Listener(QString name)
        : m_name(std::move(name))
    {}
    void propertyDefined(const std::shared_ptr<Property> &) override { heard.append(m_name); }

private:
    QString m_name;
};

} // namespace

TEST(Controllers, TheLockNeverBlocksTryLockAndIsNotTiedToAThread)
{
    BaseController controller;
    EXPECT_TRUE(controller.tryLock());
    // A second attempt by the same thread fails at once: the lock is not recursive and tryLock
    // does not wait.
    EXPECT_FALSE(controller.tryLock());
    // Unlocking from another thread is allowed here, unlike with a std::mutex, where it is
    // undefined. The join makes sure that the lock is free before the next attempt.
    std::thread([&] { controller.unlock(); }).join();
    EXPECT_TRUE(controller.tryLock());
    controller.unlock();
}

TEST(Controllers, NotificationsFollowTheOrderOfRegistration)
{
    heard.clear();
    // The wrappers are declared before the listeners and so outlive them.
    TestWrapper first;
    TestWrapper second;
    Listener a(QStringLiteral("A")), b(QStringLiteral("B")), c(QStringLiteral("C"));
    a.setVelnor(&first);
    b.setVelnor(&first);
    c.setVelnor(&first);
    b.setVelnor(&first);  // registered twice: told twice
    c.setVelnor(&second); // still registered with the first
    EXPECT_EQ(c.velnor(), &second);
    Record record(numberRecord("Dev", "N", VELNOR_PERM_RW, {{"A", "", 1}}));
    first.define(record.p);
    // The registrations with the first wrapper were A, B, C and B again. Moving C to the second
    // wrapper changed what velnor() returns but did not remove the earlier entry.
    EXPECT_EQ(heard, (QStringList{"A", "B", "C", "B"}));
    // A controller that overrides nothing hears everything and does nothing.
    VELNORController quiet;
    // Nothing is checked for this one: the update and the removal simply have to pass through the
    // base class's own handlers.
    quiet.setVelnor(&first);
    first.update(record.p);
    first.remove(record.p);
}

TEST(Controls, TheSliderTellsWhetherItIsDragged)
{
    Slider slider(Qt::Horizontal);
    slider.setRange(0, 100);
    slider.resize(200, 30);
    slider.show();
    QList<QPair<int, bool>> actions;
    // Value and flag are read while the signal is being sent, as a real receiver would see them.
    QObject::connect(&slider, &Slider::action, [&] { actions.append({slider.value(), slider.tracking()}); });
    slider.setValue(10);
    EXPECT_TRUE(actions.isEmpty()) << "a value set by code is no action";

    // What a drag does: the knob goes down, moves, and comes up.
    slider.setSliderDown(true);
    slider.setSliderPosition(40);
    slider.setSliderPosition(60);
    slider.setSliderDown(false);
    // How many actions the moves give is left open; there must be one during the drag and one for
    // the release.
    ASSERT_GE(actions.size(), 2);
    // The release repeats the last position with the flag off, so a receiver can tell the final
    // value from those on the way.
    EXPECT_EQ(actions.last(), (QPair<int, bool>{60, false}));
    // Leaves out the last entry, the release checked above.
    for (qsizetype i = 0; i + 1 < actions.size(); ++i)
        EXPECT_TRUE(actions[i].second) << "during the drag";

    actions.clear();
    QTest::keyClick(&slider, Qt::Key_Right);
    // The default single step takes 60 to 61, and a key press is no drag, so there is exactly one
    // action and it is final.
    EXPECT_EQ(actions, (QList<QPair<int, bool>>{{61, false}}));
}

TEST(Controls, ACenteringViewKeepsSmallDocumentsInTheMiddle)
{
    CenteringView view;
    // Without a frame the whole 600 x 300 is available, which gives the position (600 - 400) / 2 =
    // 100 across and (300 - 100) / 2 = 100 down.
    view.setFrameShape(QFrame::NoFrame);
    view.resize(600, 300);
    auto *document = new QWidget;
    document->resize(400, 100);
    view.setWidget(document);
    view.show();
    EXPECT_EQ(document->pos(), QPoint(100, 100));
    // Plain centring would now give (600 - 900) / 2 = -150 and put the left part out of reach, so
    // the position has to stop at 0.
    document->resize(900, 100);
    QCoreApplication::processEvents();
    EXPECT_EQ(document->x(), 0) << "a larger document scrolls as usual";
}

TEST(Controls, ToolbarButtonsShowTheAccentOnlyForTag1WhileOn)
{
    const struct
    {
        int tag;
        bool on;
        bool accent;
    } cases[] = {{0, true, false}, {1, true, true}, {1, false, false}, {-1, true, false}};
    // The accent needs both conditions: tag 1 while off has none, and neither do tags 0 and -1
    // while on.
    for (const auto &c : cases) {
        ToolbarButton button(QStringLiteral("Go"));
        button.setCheckable(true);
        button.setTag(c.tag);
        button.setChecked(c.on);
        EXPECT_EQ(button.showsAccent(), c.accent) << c.tag << c.on;
        button.resize(80, 24);
        // Grabbing runs the painting code once for each combination.
        EXPECT_FALSE(button.grab().isNull());
    }
}

TEST(Controls, AToolbarButtonCommitsTheFieldBeingEdited)
{
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *field = new QLineEdit;
    auto *button = new ToolbarButton(QStringLiteral("Go"));
    // The button never takes the focus, so the field does not finish its editing through a change
    // of focus; the commit has to come from the button.
    button->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(field);
    layout->addWidget(button);
    window.show();
    window.activateWindow();
    field->setFocus();
    // The focus depends on the window becoming active, which can take a moment, and the typed keys
    // need it.
    ASSERT_TRUE(testsupport::waitFor([&] { return field->hasFocus(); }));
    QStringList order;
    QObject::connect(field, &QLineEdit::editingFinished,
                     [&] { order.append(QStringLiteral("committed ") + field->text()); });
    QObject::connect(button, &QPushButton::clicked, [&] { order.append(QStringLiteral("clicked")); });
    QTest::keyClicks(field, QStringLiteral("42"));
    QTest::mouseClick(button, Qt::LeftButton);
    // The commit comes first, so whatever handles the click already finds 42 in place, and it
    // happens only once.
    EXPECT_EQ(order, (QStringList{"committed 42", "clicked"}));
    EXPECT_TRUE(field->hasFocus()) << "the user can go on typing";
}

TEST(Controls, ToolbarMenusHoldTheTaggedButtonsWithToolTips)
{
    QToolBar toolbar;
    auto *item = new ToolbarItem;
    item->setLabel(QStringLiteral("Camera"));
    auto *view = new QWidget;
    QList<QPushButton *> buttons;
    // Two of the four buttons are to be left out of the menu: the one with tag -1 and the one
    // without a tool tip.
    for (const auto &[tip, tag] :
         {std::pair{"Loop", 1}, std::pair{"Shoot", 0}, std::pair{"Hidden", -1}, std::pair{"", 0}}) {
        auto *b = new QPushButton(QLatin1String(tip), view);
        b->setToolTip(QLatin1String(tip));
        b->setProperty("tag", tag);
        b->setCheckable(tag == 1);
        buttons.append(b);
    }
    item->setView(view);
    toolbar.addWidget(item);
    auto *plain = new ToolbarItem;
    plain->setLabel(QStringLiteral("Logo"));
    toolbar.addWidget(plain);
    // Has a view but no label, and a menu form of its own that must not be replaced.
    auto *unlabelled = new ToolbarItem;
    unlabelled->setView(new QWidget);
    auto *kept = new QAction(QStringLiteral("kept"));
    unlabelled->setMenuFormRepresentation(kept);
    toolbar.addWidget(unlabelled);

    // Called once all items are on the toolbar with their views, labels and buttons set.
    buildToolbarMenus(&toolbar);
    ASSERT_TRUE(item->menuFormRepresentation());
    const QList<QAction *> entries = item->menuFormRepresentation()->menu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("Loop"));
    EXPECT_EQ(entries[1]->text(), QStringLiteral("Shoot"));
    EXPECT_TRUE(entries[0]->isCheckable());
    EXPECT_FALSE(entries[1]->isCheckable());
    EXPECT_EQ(plain->menuFormRepresentation(), nullptr) << "no view, no menu form";
    EXPECT_EQ(unlabelled->menuFormRepresentation(), kept) << "an empty label keeps its menu form";

    // The entries follow their buttons, and act on them.
    buttons[0]->setChecked(true);
    EXPECT_TRUE(entries[0]->isChecked());
    buttons[1]->setEnabled(false);
    EXPECT_FALSE(entries[1]->isEnabled());
    // The button was on at this point, so triggering its entry turns it off, and the entry
    // follows.
    entries[0]->trigger();
    EXPECT_FALSE(buttons[0]->isChecked());
    EXPECT_FALSE(entries[0]->isChecked());

    // The toolbar's style has to reach its items at once, in both directions.
    toolbar.setToolButtonStyle(Qt::ToolButtonTextOnly);
    EXPECT_TRUE(item->isTextOnly());
    toolbar.setToolButtonStyle(Qt::ToolButtonIconOnly);
    EXPECT_FALSE(item->isTextOnly());
}

// A panel hidden only while the application is inactive is still open for the user (a quit then
// keeps it open for the next launch); one the user closed is not.
TEST(Controls, PanelsHideWhileTheApplicationIsInactive)
{
    QWidget panel;
    QWidget other;
    QWidget closed;
    panel.show();
    other.show();
    setHidesOnDeactivate(&panel, true);
    // Never shown at all, so the return of the application must not open it.
    setHidesOnDeactivate(&closed, true);
    // The signal is sent by hand, which stands for switching applications without needing the
    // window system.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_TRUE(isOpenWindow(&panel));
    // Did not ask to be hidden, so it stays where it is.
    EXPECT_TRUE(other.isVisible());
    EXPECT_FALSE(isOpenWindow(&closed));
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_FALSE(closed.isVisible());
    panel.close();
    EXPECT_FALSE(isOpenWindow(&panel));
    panel.show();
    setHidesOnDeactivate(&panel, false);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    // With the setting withdrawn, the same signal no longer hides the panel.
    EXPECT_TRUE(panel.isVisible());
}
