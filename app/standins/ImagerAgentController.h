#pragma once

// Stand-in for the imager panel (see StandInWindow.h).

#include "ui/BaseController.h"

class PanelWindow;

class ImagerAgentController : public VELNORController
{
    Q_OBJECT
public:
    explicit ImagerAgentController(QObject *parent = nullptr);
    ~ImagerAgentController() override;

    // Shown at launch when "ImagerIsVisible" is on, with the toolbar mode "ImagerToolbarMode".
    PanelWindow *const window;

    // The real panel pushes the camera settings to its agent; the stand-in has no agent.
    void applyPreferences() override {}
};

// The imager panel of this edition.
class YQAgentController : public ImagerAgentController
{
    Q_OBJECT
public:
    using ImagerAgentController::ImagerAgentController;
};
