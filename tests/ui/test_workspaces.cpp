// The workspaces: columns, breaks, selection, reordering, colours, locking, dragging, and the
// dashboard's arrangement in the settings.

#include "bus/Settings.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiFixture.h"

#include <QAbstractButton>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include "ui/PropertiesView.h"
#include "ui/PropertyWidget.h"

using namespace uitest;

namespace {

// A dashboard in a scroll area whose viewport is `height` points high, with `count` blank
// widgets of `widgetHeight`, named W1, W2, ...
struct Board
{
    // Without frame and scroll bars the viewport is exactly 1600 by `height`, which the expected
    // positions in the tests rely on.
    Board(int height, int count, int widgetHeight = 120)
    {
        scroll.setFrameShape(QFrame::NoFrame);
        scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The scroll area takes ownership of the view, and the widgets and buttons are children in
        // turn, so Board needs no destructor.
        scroll.setWidget(view);
        scroll.resize(1600, height);
        scroll.show();
        for (int i = 1; i <= count; ++i) {
            auto *widget = new PropertyWidget(view, nullptr, QStringLiteral("W%1").arg(i), nullptr);
            widget->resize(PropertyWidget::defaultWidth, widgetHeight);
            widget->fullHeight = widgetHeight;
            view->addWidget(widget);
        }
        // Checkable, because the view shows its locked state through the button's checked state,
        // and a plain push button would ignore that.
        for (QAbstractButton *&b : buttons) {
            b = new QPushButton(&scroll);
            b->setCheckable(true);
        }
        view->lockButton = buttons[0];
        view->breakButton = buttons[1];
        view->infoButton = buttons[2];
        view->upButton = buttons[3];
        view->deleteButton = buttons[4];
        view->redButton = buttons[5];
    }

    QList<QPoint> origins() const
    {
        QList<QPoint> made;
        for (const PropertyWidget *w : view->widgets())
            made.append(w->pos());
        return made;
    }

    QStringList order() const { return widgetNames(view->widgets()); }

    PropertyWidget *at(int i) const { return view->widgets().at(i); }

    // The event goes to the view and not to the widget, so the point is in the view's coordinates,
    // as geometry() gives it. The index counts in the current order: after a move, 0 need not be
    // W1.
    void click(int i, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const QPoint inside = at(i)->geometry().center();
        QTest::mouseClick(view, Qt::LeftButton, modifiers, inside);
    }

    QScrollArea scroll;
    DashboardView *view = new DashboardView;
    QAbstractButton *buttons[6] = {};
};

} // namespace

// With a gap of 5, widgets of 120 sit at 0 and 125. A third would start at 250 and end at 370,
// beyond the 300 available, so a new column starts, 405 further right.
TEST(Workspaces, ColumnsFillFromTheTop)
{
    Board board(300, 5);
    board.view->layoutWidgets();
    // Tops at 300 and 175 in the view's y-up plane: 0 and 125 from its top edge.
    EXPECT_EQ(board.origins(), (QList<QPoint>{{0, 0}, {0, 125}, {405, 0}, {405, 125}, {810, 0}}));
    EXPECT_EQ(board.view->height(), 300);
    EXPECT_EQ(board.view->width(), 1600) << "at least as wide as the scroll area";

    // A break ends its column early; a break on the last widget changes nothing.
    board.at(0)->brk = true;
    board.at(4)->brk = true;
    board.view->layoutWidgets();
    // W1 now stands alone and the others move up by one place: W2 and W3 fill the second column,
    // W4 and W5 the third.
    EXPECT_EQ(board.origins(), (QList<QPoint>{{0, 0}, {405, 0}, {405, 125}, {810, 0}, {810, 125}}));
}

TEST(Workspaces, TallWidgetsGetAColumnOfTheirOwn)
{
    Board board(300, 2);
    // 320 does not fit into 300, so the layout moves on to the next column before placing W1, even
    // though the first is still empty. W2 does not fit below it and goes to the third.
    board.at(0)->resize(400, 320);
    board.view->layoutWidgets();
    EXPECT_EQ(board.origins(), (QList<QPoint>{{405, 0}, {810, 0}})) << "the first column stays empty";
    // A viewport of 300 by 30 with no widgets is below both lower limits, so the view ends up at
    // 400 by 50.
    Board empty(30, 0);
    empty.scroll.resize(300, 30);
    empty.view->layoutWidgets();
    EXPECT_EQ(empty.view->height(), 50);
    EXPECT_EQ(empty.view->width(), 400);
}

TEST(Workspaces, TheControlPanelViewIsOneGrowingColumn)
{
    QScrollArea scroll;
    auto *view = new ControlPanelView;
    scroll.setWidget(view);
    scroll.resize(600, 200);
    scroll.show();
    for (int i = 0; i < 3; ++i) {
        auto *widget = new PropertyWidget(view, nullptr, QString::number(i), nullptr);
        widget->resize(400, 100);
        view->addWidget(widget);
    }
    view->layoutWidgets();
    // Three widgets of 100 with a gap of 5 each make 315, more than the viewport's 200. The view
    // grows and no second column is started.
    EXPECT_EQ(view->height(), 315);
    EXPECT_GE(view->width(), 400);
    QList<int> tops;
    for (const PropertyWidget *w : view->widgets())
        tops.append(w->y());
    EXPECT_EQ(tops, (QList<int>{0, 105, 210}));
}

TEST(Workspaces, ClicksSelectAndTheButtonsFollow)
{
    // At a height of 600 all four widgets fit into one column, the last one ending at 495.
    Board board(600, 4);
    board.view->layoutWidgets();
    EXPECT_FALSE(board.view->breakButton->isEnabled());
    EXPECT_FALSE(board.view->deleteButton->isEnabled());

    board.click(1);
    EXPECT_EQ(board.view->active, board.at(1));
    EXPECT_EQ(board.view->selection.size(), 1);
    EXPECT_TRUE(board.view->breakButton->isEnabled());
    EXPECT_TRUE(board.view->deleteButton->isEnabled());
    // A selected widget is filled at half opacity, an unselected one at 0.2. The tolerance absorbs
    // the rounding in QColor's stored alpha.
    EXPECT_NEAR(board.at(1)->fillColor().alphaF(), 0.5, 0.01);

    board.click(2, Qt::ShiftModifier);
    EXPECT_EQ(board.view->selection.size(), 2);
    EXPECT_FALSE(board.view->breakButton->isEnabled()) << "a break needs exactly one selected widget";
    // Shift-clicking a selected widget deselects it but makes it active.
    board.click(2, Qt::ShiftModifier);
    EXPECT_EQ(board.view->selection.size(), 1);
    // The active widget and the selection are separate: here the active one is not selected.
    EXPECT_EQ(board.view->active, board.at(2));
    EXPECT_NEAR(board.at(2)->fillColor().alphaF(), 0.2, 0.01);

    // A plain click on empty space clears the selection.
    QTest::mouseClick(board.view, Qt::LeftButton, Qt::NoModifier, QPoint(390, 590));
    // The point clicked, y 590, lies below the last widget's end at 495.
    EXPECT_TRUE(board.view->selection.isEmpty());
    EXPECT_FALSE(board.view->deleteButton->isEnabled());
}

// The selected widgets move as a block past one neighbour: W2 and W3 up past W1, W1 and W2 down
// past W3. A block already at the end it is moving towards stays put.
TEST(Workspaces, UpDownAndDeleteMoveTheSelection)
{
    const struct
    {
        QList<int> selected;
        bool up;
        QStringList order;
    } cases[] = {
            {{1, 2}, true, {"W2", "W3", "W1", "W4"}},
            {{0, 1}, false, {"W3", "W1", "W2", "W4"}},
            {{0, 1}, true, {"W1", "W2", "W3", "W4"}},
            {{3}, false, {"W1", "W2", "W3", "W4"}},
    };
    for (const auto &c : cases) {
        // A fresh board for every case, because a move changes the order that the next case's
        // indexes count in.
        Board board(600, 4);
        for (int i : c.selected)
            board.view->selection.append(board.at(i));
        if (c.up)
            board.view->upAction();
        else
            board.view->downAction();
        EXPECT_EQ(board.order(), c.order);
    }
    Board board(600, 3);
    board.view->selection = {board.at(0), board.at(2)};
    // Set directly, since lockAction would also write the lock to the settings, where other tests
    // could find it.
    board.view->locked = true;
    board.view->deleteAction();
    EXPECT_EQ(board.order().size(), 3) << "locked";
    board.view->locked = false;
    board.view->deleteAction();
    EXPECT_EQ(board.order(), QStringList{QStringLiteral("W2")});
}

TEST(Workspaces, DraggingMovesAWidgetBeforeTheOneUnderThePointer)
{
    Board board(1000, 4, 100);
    board.view->layoutWidgets();
    const QPoint start = board.at(3)->geometry().center();
    const QPoint over = board.at(1)->geometry().center();
    QTest::mousePress(board.view, Qt::LeftButton, Qt::NoModifier, start);
    // The moves are built by hand so that they carry the left button as held. The fourth step
    // lands exactly on `over`.
    for (int step = 1; step <= 4; ++step) {
        QMouseEvent move(QEvent::MouseMove, QPointF(start + (over - start) * step / 4), QPointF(), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(board.view, &move);
    }
    EXPECT_TRUE(board.view->dragged);
    EXPECT_EQ(board.view->above, board.at(1));
    QTest::mouseRelease(board.view, Qt::LeftButton, Qt::NoModifier, over);
    // W4 is inserted before W2, the widget under the pointer at release, and not after it.
    EXPECT_EQ(board.order(), (QStringList{"W1", "W4", "W2", "W3"}));
    EXPECT_FALSE(board.view->dragging.has_value());

    // Locked: nothing moves.
    board.view->locked = true;
    const QStringList before = board.order();
    // The same gesture as above, which would reorder the board if it were not locked.
    QTest::mousePress(board.view, Qt::LeftButton, Qt::NoModifier, board.at(0)->geometry().center());
    QMouseEvent move(QEvent::MouseMove, QPointF(board.at(3)->geometry().center()), QPointF(), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(board.view, &move);
    QTest::mouseRelease(board.view, Qt::LeftButton, Qt::NoModifier, board.at(3)->geometry().center());
    EXPECT_EQ(board.order(), before);
}

TEST(Workspaces, TheArrangementIsSavedByName)
{
    forgetSettings();
    Board board(300, 3);
    // Turns on the saving that layoutWidgets does; the arrangement is read back from the settings
    // after that call.
    board.view->saveWidgets = true;
    board.view->selection = {board.at(0)};
    board.view->colourRedAction();
    board.at(1)->brk = true;
    board.view->layoutWidgets();
    EXPECT_EQ(defaults().arrayDefault(QStringLiteral("workspace_1"), {}),
              (QVariantList{QStringLiteral("W1"), QStringLiteral("W2"), QStringLiteral("W3")}));
    // The three lists run in parallel: entry 1 in each belongs to W2. They must keep the same
    // length and order.
    EXPECT_EQ(defaults().arrayDefault(QStringLiteral("workspace_breaks_1"), {}), (QVariantList{false, true, false}));
    EXPECT_EQ(defaults().arrayDefault(QStringLiteral("workspace_colours_1"), {}), (QVariantList{100, 111, 111}));

    // The number under "workspace" picks the key's suffix. With the settings cleared it was 1, and
    // now the same layout call writes to workspace_3.
    defaults().setObject(QStringLiteral("workspace"), 3);
    board.view->layoutWidgets();
    EXPECT_TRUE(defaults().contains(QStringLiteral("workspace_3")));
    forgetSettings();
}

TEST(Workspaces, ColourCodes)
{
    const struct
    {
        double r, g, b;
        // Decimal digits for red, green and blue, each 1 when that channel is on: 0.5, 0, 0.5
        // gives 101. Green alone is written 10, as a leading zero would make it octal.
        int code;
    } cases[] = {{0.5, 0.5, 0.5, 111}, {0.5, 0, 0, 100},   {0, 0.5, 0, 10},  {0, 0, 0.5, 1},
                 {0.5, 0.5, 0, 110},   {0.5, 0, 0.5, 101}, {0, 0.5, 0.5, 11}};
    for (const auto &c : cases) {
        const QColor colour = QColor::fromRgbF(float(c.r), float(c.g), float(c.b), 0.2f);
        EXPECT_EQ(PropertiesView::colourCode(colour), c.code);
        EXPECT_EQ(PropertiesView::colourCode(PropertiesView::colourForCode(c.code)), c.code);
    }
}

TEST(Workspaces, LockingIsRememberedAndForbidsEditing)
{
    forgetSettings();
    Board board(300, 2);
    board.view->selection = {board.at(0)};
    board.view->lockAction();
    EXPECT_TRUE(board.view->locked);
    // The button's check mark follows later than the flag, hence the wait.
    ASSERT_TRUE(testsupport::waitFor([&] { return board.view->lockButton->isChecked(); }));
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("locked"), false));
    EXPECT_FALSE(board.view->deleteButton->isEnabled());
    EXPECT_TRUE(board.view->infoButton->isEnabled());
    // This is the widget that is not selected: the lock covers the whole board, not just the
    // selection.
    EXPECT_FALSE(board.at(1)->button2->isEnabled());

    // The second board shares nothing with the first but the settings, so its lock can only have
    // come from there.
    Board next(300, 0);
    next.view->awakeFromInterface();
    EXPECT_TRUE(next.view->locked);
    EXPECT_TRUE(next.view->lockButton->isChecked());
    forgetSettings();
}
