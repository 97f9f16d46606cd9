#include "app/standins/GuiderAgentController.h"

#include "app/standins/StandInWindow.h"
#include "ui/PanelWindow.h"

GuiderAgentController::GuiderAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Guider"), tr("Guider")))
{}

GuiderAgentController::~GuiderAgentController()
{
    delete window;
}
