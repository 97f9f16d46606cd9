#include "app/standins/MountAgentController.h"

#include "app/standins/StandInWindow.h"
#include "ui/PanelWindow.h"

MountAgentController::MountAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Mount"), tr("Mount")))
{}

MountAgentController::~MountAgentController()
{
    delete window;
}
