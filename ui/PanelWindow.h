#pragma once

// PanelWindow: the window class of the agent panels. Its central widget (the content view) holds
// boxes whose class names their region: a left column (LeftPanel, and DevicePanel sections), a
// right column (RightPanel), a bottom strip (BottomPanel) and a centre area (CenterPanel).
// Up to four buttons switch the left column, the right column and the bottom strip on and off,
// and switch the window into a compact mini view that keeps only the two side columns, shows
// the title and hides the toolbar. The window keeps its switches and its normal and mini frames
// in the settings, under keys ending in its frame autosave name (the window's object name).
//
// The regions are placed by hand, as the interface files lay them out: the content view has no
// layout. Everything runs on the GUI thread.

#include <QFrame>
#include <QMainWindow>
#include <QPointer>

#include <optional>

class QAbstractButton;

class LeftPanel : public QFrame
{
    Q_OBJECT
public:
    using QFrame::QFrame;
};

class RightPanel : public QFrame
{
    Q_OBJECT
public:
    using QFrame::QFrame;
};

class BottomPanel : public QFrame
{
    Q_OBJECT
public:
    using QFrame::QFrame;
};

class CenterPanel : public QFrame
{
    Q_OBJECT
public:
    using QFrame::QFrame;
};

// Marks a window with one column: the column widths come from the window's minimum width.
class SinglePanel : public QFrame
{
    Q_OBJECT
public:
    using QFrame::QFrame;
};

// A strip of controls of the centre area outside the content view (in a toolbar); hidden in the
// mini view.
class CenterPanelToolbar : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;
};

class PanelWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit PanelWindow(QWidget *parent = nullptr);

    // Load-time set-up, once the interface is built and the buttons are set: the device sections
    // collapse, the switches and frames are read, and the first layout follows 0.5 s later.
    void awakeFromInterface();

    void leftPanelsAction();
    void rightPanelsAction();
    void bottomPanelsAction();
    void miniViewAction();

    // Places and shows the regions for the switches and the view, and swaps the window's frame
    // when the view changed since the last layout.
    void layoutPanels();
    // Stacks the device sections below the content view's first child, 2 points apart, and grows
    // the window downward when it is lower than its columns need.
    void stackDevicePanels();
    // Remembers the frame of the current view and stores both frames (windows with a mini-view
    // button only).
    void saveFrames();

    // The title as the normal view shows it (the mini view always shows it).
    bool titleVisible() const { return m_titleVisible; }
    void setTitleVisible(bool visible);

    QPointer<QAbstractButton> leftPanelsButton;
    QPointer<QAbstractButton> rightPanelsButton;
    QPointer<QAbstractButton> bottomPanelsButton;
    QPointer<QAbstractButton> miniViewButton;

    bool leftPanels = false;
    bool rightPanels = false;
    bool bottomPanels = false;
    bool miniView = false;
    // Geometries (Qt's, without the window decoration) of the two views.
    std::optional<QRect> normalFrame;
    std::optional<QRect> miniFrame;
    std::optional<int> normalMinWidth;
    std::optional<int> normalMaxWidth;
    bool normalTitleVisible = true;
    bool normalToolbarVisible = true;
    // The frame autosave name, appended to every settings key of the window.
    QString suffix;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QString key(const char *name) const;
    // Inverts a column's flag, shows it on its button, stores it under `name` and lays out.
    void togglePanels(bool &flag, QAbstractButton *button, const char *name);
    void storeFrame(const char *name, const std::optional<QRect> &frame) const;
    std::optional<QRect> readFrame(const char *name) const;
    void setToolbarVisible(bool visible);
    bool toolbarVisible() const;
    void setWidths(int minWidth, int maxWidth);

    bool m_titleVisible = true;
    QString m_title;
    // The view the window's frame shows; none before the first layout.
    std::optional<bool> m_framedMini;
};
