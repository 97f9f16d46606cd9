#pragma once

// The mount panel's widgets: the mount window (MountAgent.ui) with its toolbar and title-bar
// accessory, the manual-control panel (MountManual.ui, a tool window of the window), the setup
// sheet (MountSetup.ui) and the manual-coordinates sheet (MountCoordinates.ui), both window-modal
// dialogs of the window, and the polar-alignment panel (PolarAlignmentPanel, a tool window of the
// window). Built once; it fills the panel's outlets and leaves every control disabled until an
// agent offers it. The window lives as long as this object. Widgets only: no bus, no actions. GUI
// thread.

#include <QObject>

#include <memory>

struct MountOutlets;
class QToolBar;

namespace Ui {
class MountAgent;
class MountManual;
class MountSetup;
class MountCoordinates;
} // namespace Ui

class MountWindow : public QObject
{
    Q_OBJECT
public:
    // Builds the window, the panel and the sheets and fills `outlets`, which must outlive this
    // object.
    explicit MountWindow(MountOutlets &outlets, QObject *parent = nullptr);
    ~MountWindow() override;

    // The title of entry 0 of the agent pop-up, which stands for no agent.
    static QString noAgentTitle();

    QToolBar *toolbar() const { return m_toolbar; }

private:
    void fillOutlets();
    void buildToolbar();
    void prepareControls();

    MountOutlets &o;
    std::unique_ptr<Ui::MountAgent> m_ui;
    std::unique_ptr<Ui::MountManual> m_manual;
    std::unique_ptr<Ui::MountSetup> m_setup;
    std::unique_ptr<Ui::MountCoordinates> m_coordinates;
    QToolBar *m_toolbar = nullptr;
};
