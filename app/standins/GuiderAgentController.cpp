/*
 * Owns the guider window, which has no parent and so is deleted here. Of the drivers announced
 * through driverAdded, it loads the one named "velnor_agent_guider" and ignores the rest.
 */
#include "app/standins/GuiderAgentController.h"

#include "app/standins/StandInWindow.h"
#include "bus/Driver.h"
#include "ui/PanelWindow.h"

GuiderAgentController::GuiderAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Guider"), tr("Guider")))
{}

GuiderAgentController::~GuiderAgentController()
{
    delete window;
}

void GuiderAgentController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    if (driver->name == QLatin1String("velnor_agent_guider"))
        driver->load();
}
