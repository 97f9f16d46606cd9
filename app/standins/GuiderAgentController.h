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

    // The real panel sends the guider settings to its agent; the stand-in has no agent.
    void applyPreferences() override {}
};
