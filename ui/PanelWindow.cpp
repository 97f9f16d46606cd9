/*
 * Arranges a window's side, centre, bottom and device panels and switches it between a normal and
 * a mini view. awakeFromInterface has to run once the widgets exist and the object name is set: it
 * loads the stored switches and frames, wires the buttons and schedules the first layout. Each
 * button action flips its flag, stores it and calls layoutPanels, which shows or hides panels,
 * swaps the window frame if the view has changed and ends by stacking the device panels. Closing a
 * window that has a mini view button stores its frames.
 */
#include "ui/PanelWindow.h"

#include "bus/Settings.h"
#include "ui/DevicePanel.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

PanelWindow::PanelWindow(QWidget *parent)
    : QMainWindow(parent)
{}

QString PanelWindow::key(const char *name) const
{
    return QLatin1String(name) + suffix;
}

std::optional<QRect> PanelWindow::readFrame(const char *name) const
{
    // Accepts exactly four numbers in the order x, y, width, height. Anything else counts as no
    // stored frame, and the caller falls back to its own.
    const QVariantList numbers = defaults().arrayDefault(key(name), {});
    if (numbers.size() != 4)
        return std::nullopt;
    int parts[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        parts[i] = qRound(numbers.at(i).toDouble(&ok));
        if (!ok)
            return std::nullopt;
    }
    return QRect(parts[0], parts[1], parts[2], parts[3]);
}

void PanelWindow::storeFrame(const char *name, const std::optional<QRect> &frame) const
{
    // An absent frame leaves the earlier setting untouched.
    if (frame)
        defaults().setObject(key(name), QVariantList{frame->x(), frame->y(), frame->width(), frame->height()});
}

bool PanelWindow::toolbarVisible() const
{
    const QToolBar *toolbar = findChild<QToolBar *>();
    // isHidden tells the toolbar's own state; isVisible would also be false while the window
    // itself is not shown.
    return toolbar && !toolbar->isHidden();
}

void PanelWindow::setToolbarVisible(bool visible)
{
    for (QToolBar *toolbar : findChildren<QToolBar *>())
        toolbar->setVisible(visible);
}

void PanelWindow::setTitleVisible(bool visible)
{
    // A second hide must not get past here, or it would save the empty title over the remembered
    // one.
    if (visible == m_titleVisible)
        return;
    if (visible) {
        setWindowTitle(m_title);
    } else {
        m_title = windowTitle();
        setWindowTitle(QString());
    }
    m_titleVisible = visible;
}

void PanelWindow::setWidths(int minWidth, int maxWidth)
{
    setMinimumWidth(minWidth);
    setMaximumWidth(maxWidth);
}

void PanelWindow::awakeFromInterface()
{
    // Must precede the first use of key(): with the object name "Main", "miniView" is read from
    // "miniViewMain", which keeps windows with different names apart.
    suffix = objectName();
    for (DevicePanel *section : findChildren<DevicePanel *>())
        section->awakeFromInterface();
    if (miniViewButton) {
        normalMinWidth = minimumWidth();
        normalMaxWidth = maximumWidth();
        normalTitleVisible = m_titleVisible;
        setToolbarVisible(true);
        normalToolbarVisible = toolbarVisible();
        miniView = defaults().boolDefault(key("miniView"), false);
        normalFrame = readFrame("normalFrame").value_or(geometry());
        if (const std::optional<QRect> stored = readFrame("miniFrame"))
            miniFrame = stored;
    }
    // Without a stored value a column is on exactly when it has a button to switch it.
    leftPanels = defaults().boolDefault(key("leftPanels"), leftPanelsButton != nullptr);
    rightPanels = defaults().boolDefault(key("rightPanels"), rightPanelsButton != nullptr);
    bottomPanels = defaults().boolDefault(key("bottomPanels"), bottomPanelsButton != nullptr);
    const auto show = [](QAbstractButton *button, bool on, bool enabled) {
        if (!button)
            return;
        button->setCheckable(true);
        button->setChecked(on);
        button->setEnabled(enabled);
    };
    show(leftPanelsButton, leftPanels, !miniView);
    show(rightPanelsButton, rightPanels, !miniView);
    show(bottomPanelsButton, bottomPanels, !miniView);
    show(miniViewButton, miniView, true);
    const auto wire = [this](QAbstractButton *button, void (PanelWindow::*action)()) {
        if (button)
            connect(button, &QAbstractButton::clicked, this, action);
    };
    wire(leftPanelsButton, &PanelWindow::leftPanelsAction);
    wire(rightPanelsButton, &PanelWindow::rightPanelsAction);
    wire(bottomPanelsButton, &PanelWindow::bottomPanelsAction);
    wire(miniViewButton, &PanelWindow::miniViewAction);
    // With this as the context object, the call is dropped if the window is destroyed within the
    // 500 ms.
    QTimer::singleShot(500, this, [this] { layoutPanels(); });
}

void PanelWindow::togglePanels(bool &flag, QAbstractButton *button, const char *name)
{
    flag = !flag;
    // setChecked does not emit clicked, so this cannot start the action again.
    if (button)
        button->setChecked(flag);
    defaults().setBool(key(name), flag);
    layoutPanels();
}

void PanelWindow::leftPanelsAction()
{
    togglePanels(leftPanels, leftPanelsButton, "leftPanels");
}

void PanelWindow::rightPanelsAction()
{
    togglePanels(rightPanels, rightPanelsButton, "rightPanels");
}

void PanelWindow::bottomPanelsAction()
{
    togglePanels(bottomPanels, bottomPanelsButton, "bottomPanels");
}

void PanelWindow::miniViewAction()
{
    miniView = !miniView;
    if (miniViewButton)
        miniViewButton->setChecked(miniView);
    for (QAbstractButton *button : {leftPanelsButton.data(), rightPanelsButton.data(), bottomPanelsButton.data()}) {
        if (button)
            button->setEnabled(!miniView);
    }
    defaults().setBool(key("miniView"), miniView);
    layoutPanels();
}

void PanelWindow::layoutPanels()
{
    QWidget *content = centralWidget();
    if (!content)
        return;
    const QList<QWidget *> children = content->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    int L = 0, R = 0, B = 0;
    for (QWidget *child : children) {
        if (qobject_cast<LeftPanel *>(child)) {
            // The mini view shows both side columns whatever their switches say; the switches keep
            // their values for the return to the normal view.
            child->setVisible(leftPanels || miniView);
            L = child->width();
        } else if (qobject_cast<RightPanel *>(child)) {
            child->setVisible(rightPanels || miniView);
            R = child->width();
        } else if (qobject_cast<BottomPanel *>(child)) {
            child->setVisible(bottomPanels && !miniView);
            B = child->height();
        } else if (qobject_cast<CenterPanel *>(child)) {
            child->setVisible(!miniView);
        } else if (qobject_cast<SinglePanel *>(child)) {
            // Chosen so that the mini width L + 9 + R + 7 equals the minimum width: 400 gives L =
            // 384, and 384 + 9 + 0 + 7 = 400.
            L = minimumWidth() - 16;
            R = 0;
        }
    }
    // Strips of the centre area outside the content view.
    for (CenterPanelToolbar *strip : findChildren<CenterPanelToolbar *>()) {
        if (!content->isAncestorOf(strip))
            strip->setVisible(!miniView);
    }

    const bool framesFollow = miniViewButton != nullptr;
    if (!miniView) {
        // Insets of the centre area: a shown column 200 wide takes 209, a hidden one leaves a
        // margin of 7.
        const int left = leftPanels ? L + 9 : 7;
        const int right = rightPanels ? R + 9 : 7;
        const int bottom = bottomPanels ? B + 9 : 7;
        // The frames swap only when the view changes, so toggling a column never moves the
        // window back or overwrites the remembered mini frame.
        if (framesFollow && m_framedMini != false) {
            // Remembered only if the mini frame was really in place, so the first layout does not
            // replace a loaded mini frame with the window's initial geometry.
            if (m_framedMini == true && isVisible())
                miniFrame = geometry();
            setToolbarVisible(normalToolbarVisible);
            setTitleVisible(normalTitleVisible);
            // The limits have to change before setGeometry, which would otherwise hold the normal
            // frame to the fixed mini width.
            setWidths(normalMinWidth.value_or(minimumWidth()), normalMaxWidth.value_or(maximumWidth()));
            if (normalFrame)
                setGeometry(*normalFrame);
            m_framedMini = false;
        }
        // Read after the swap, so the panels are placed by the new width.
        const int frameWidth = width();
        for (QWidget *child : children) {
            if (qobject_cast<CenterPanel *>(child)) {
                // In a window 1000 wide with left = 209 and right = 7, the centre becomes 784
                // wide.
                child->setGeometry(left, 8, frameWidth - right - left, content->height() - bottom - 26);
            } else if (qobject_cast<LeftPanel *>(child)) {
                // left panels stay where they are
            } else if (qobject_cast<RightPanel *>(child)) {
                // A 250 wide column makes right 259, so in a window 1000 wide it starts at 743 and
                // ends 7 short of the edge.
                if (rightPanels)
                    child->move(frameWidth - right + 2, child->y());
            } else if (qobject_cast<BottomPanel *>(child)) {
                if (bottomPanels)
                    child->setGeometry(left, child->y(), frameWidth - right - left, child->height());
            } else if (!qobject_cast<SinglePanel *>(child)) {
                // Brings back children that the mini view hid because of their negative x.
                child->show();
            }
        }
    } else {
        if (framesFollow && m_framedMini != true) {
            if (m_framedMini == false && isVisible())
                normalFrame = geometry();
            if (!miniFrame) {
                // From the current frame, keeping the bottom edge where the normal view has it.
                const QRect current = geometry();
                const int normalHeight = normalFrame ? normalFrame->height() : current.height();
                // When the normal frame is as tall as the window, the bracket is 0: a window at y
                // 100 and 700 tall has its bottom edge at 800, and a mini height of 300 then
                // starts at y 500.
                const int bottomEdge = current.y() + current.height() - (normalHeight - current.height());
                const int height = std::max(minimumHeight(), 1);
                miniFrame = QRect(current.x(), bottomEdge - height, current.width(), height);
            }
            // Recomputed at each switch, so a stored width gives way to the present columns: 200
            // and 250 give 466.
            miniFrame->setWidth(L + 9 + R + 7);
            // Both states must be noted before the next lines change them, since the return to the
            // normal view restores them.
            normalTitleVisible = m_titleVisible;
            normalToolbarVisible = toolbarVisible();
            setTitleVisible(true);
            setToolbarVisible(false);
            // Equal limits fix the width; the height stays adjustable.
            setWidths(miniFrame->width(), miniFrame->width());
            setGeometry(*miniFrame);
            m_framedMini = true;
        }
        for (QWidget *child : children) {
            if (qobject_cast<RightPanel *>(child))
                child->move(L + 9, child->y());
            else if (child->x() < 0)
                child->hide();
        }
    }
    stackDevicePanels();
}

void PanelWindow::stackDevicePanels()
{
    QWidget *content = centralWidget();
    if (!content)
        return;
    const QList<QWidget *> children = content->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    if (children.isEmpty())
        return;
    // QRect::bottom() is y + height - 1, hence the + 1; the 2 is the gap. A first child at y 0 and
    // 100 tall puts the first device panel at 102. The order of the children therefore matters.
    int top = children.first()->geometry().bottom() + 1 + 2;
    int leftTotal = 0, rightTotal = 0;
    for (QWidget *child : children) {
        if (qobject_cast<DevicePanel *>(child)) {
            child->move(child->x(), top);
            top += child->height() + 2;
            leftTotal += child->height() + 2;
        } else if (qobject_cast<LeftPanel *>(child)) {
            leftTotal += child->height() + 2;
        } else if (qobject_cast<RightPanel *>(child)) {
            rightTotal += child->height() + 2;
        }
    }
    // The taller column decides. A left panel of 300 with device panels of 100 and 150 totals 302
    // + 102 + 152 = 556, which beats a right panel's 402 and gives 616.
    const int needed = std::max(leftTotal, rightTotal) + 60;
    setMinimumHeight(needed);
    // A lower window grows downward: its top edge stays.
    if (height() < needed)
        resize(width(), needed);
}

void PanelWindow::saveFrames()
{
    if (!miniViewButton)
        return;
    // Only the current view's frame is taken from the window; the other keeps its value from the
    // last switch or from loading.
    if (miniView) {
        miniFrame = geometry();
        setToolbarVisible(normalToolbarVisible);
        setTitleVisible(normalTitleVisible);
    } else {
        normalFrame = geometry();
    }
    storeFrame("normalFrame", normalFrame);
    storeFrame("miniFrame", miniFrame);
}

void PanelWindow::closeEvent(QCloseEvent *event)
{
    saveFrames();
    QMainWindow::closeEvent(event);
}
