#include "MountAgentController.h"

#include "PanelWindow.h"
#include "StandInWindow.h"

MountAgentController::MountAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Mount"), tr("Mount")))
{}

MountAgentController::~MountAgentController()
{
    delete window;
}
