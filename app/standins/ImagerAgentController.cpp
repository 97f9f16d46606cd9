#include "ImagerAgentController.h"

#include "PanelWindow.h"
#include "StandInWindow.h"

ImagerAgentController::ImagerAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Imager"), tr("Imager")))
{}

ImagerAgentController::~ImagerAgentController()
{
    delete window;
}
