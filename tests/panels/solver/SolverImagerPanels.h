#pragma once

// The imager panel with its viewer and the plate-solving panel on a started bus, bound to each
// other as the application binds them; made in the bus's start hook, living as long as the process.

#include "bus/VELNOR.h"
#include "imageview/YQImageController.h"
#include "panels/imager/YQAgentController.h"
#include "panels/solver/SolverController.h"

namespace solverpaneltest {

struct SolverImagerPanels
{
    YQImageController *viewer = nullptr;
    YQAgentController *imager = nullptr;
    SolverController *panel = nullptr;
};

inline SolverImagerPanels makeSolverImagerPanels(VELNOR *bus)
{
    SolverImagerPanels made;
    made.viewer = new YQImageController;
    made.imager = new YQAgentController;
    made.panel = new SolverController;
    made.imager->imageController = made.viewer;
    made.imager->solverController = made.panel;
    made.panel->imageController = made.viewer;
    made.panel->imagerController = made.imager;
    made.imager->setVelnor(bus);
    made.panel->setVelnor(bus);
    made.panel->awakeFromNib();
    return made;
}

} // namespace solverpaneltest
