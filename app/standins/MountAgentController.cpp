#include "app/standins/MountAgentController.h"

#include "ui/PanelWindow.h"
#include "app/standins/StandInWindow.h"

MountAgentController::MountAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Mount"), tr("Mount")))
{}

MountAgentController::~MountAgentController()
{
    delete window;
}
