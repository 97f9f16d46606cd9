#pragma once

// Stand-in for the mount panel (see StandInWindow.h).

#include "ui/BaseController.h"

#include <memory>

class Device;
class PanelWindow;
class QAction;

class MountAgentController : public VELNORController
{
    Q_OBJECT
public:
    explicit MountAgentController(QObject *parent = nullptr);
    ~MountAgentController() override;

    // Shown at launch when "MountIsVisible" is on, with the toolbar mode "MoountToolbarMode".
    PanelWindow *const window;
    // Shows the sky-map window (the toolbar's "Sky Map"); the application connects it.
    QAction *const skyMapAction;
    // The selected mount agent; the stand-in never selects one. GUI thread.
    std::shared_ptr<Device> agent;

    // Shows the mount's position for the stored site (GUI thread); nothing to show here.
    void updateMountPosition() {}
    void applyPreferences() override {}

    // Loads the mount agent's module when the drivers list offers it (driver-list worker), so that
    // the agent and its devices are on the bus before the mount panel exists.
    void driverAdded(const std::shared_ptr<Driver> &driver) override;
};
