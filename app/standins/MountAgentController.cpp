#include "app/standins/MountAgentController.h"

#include "app/standins/StandInWindow.h"
#include "bus/Driver.h"
#include "ui/PanelWindow.h"

MountAgentController::MountAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Mount"), tr("Mount")))
{}

MountAgentController::~MountAgentController()
{
    delete window;
}

void MountAgentController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    if (driver->name == QLatin1String("velnor_agent_mount"))
        driver->load();
}
