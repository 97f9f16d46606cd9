#pragma once

// Stand-in for the guider panel (see StandInWindow.h).

#include "ui/BaseController.h"

class PanelWindow;

class GuiderAgentController : public VELNORController
{
    Q_OBJECT
public:
    explicit GuiderAgentController(QObject *parent = nullptr);
    ~GuiderAgentController() override;

    // Shown at launch when "GuiderIsVisible" is on, with the toolbar mode "GuiderToolbarMode".
    PanelWindow *const window;

    // The real panel sends the guider settings to its agent; the stand-in sends none.
    void applyPreferences() override {}
    // Loads the guider agent's module when the bus lists it, so that the agent is on the bus.
    void driverAdded(const std::shared_ptr<Driver> &driver) override;
};
