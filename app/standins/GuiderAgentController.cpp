#include "GuiderAgentController.h"

#include "PanelWindow.h"
#include "StandInWindow.h"

GuiderAgentController::GuiderAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Guider"), tr("Guider")))
{}

GuiderAgentController::~GuiderAgentController()
{
    delete window;
}
