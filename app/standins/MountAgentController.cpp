/*
 * Builds the mount window, puts the sky-map action on its toolbar and loads the mount agent's
 * driver when it is announced.
 */
#include "app/standins/MountAgentController.h"

#include "app/standins/StandInWindow.h"
#include "bus/Driver.h"
#include "ui/PanelWindow.h"

#include <QAction>
#include <QToolBar>

MountAgentController::MountAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Mount"), tr("Mount")))
    , skyMapAction(new QAction(tr("Sky Map"), window))
{
    skyMapAction->setToolTip(tr("Show the sky map"));
    // Found by the object name that makeStandInWindow gives the toolbar; with another name the
    // action would not appear there.
    if (auto *toolbar = window->findChild<QToolBar *>(QStringLiteral("toolbar")))
        toolbar->addAction(skyMapAction);
}

MountAgentController::~MountAgentController()
{
    // Deletes skyMapAction too, as the window is its parent.
    delete window;
}

void MountAgentController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    if (driver->name == QLatin1String("velnor_agent_mount"))
        driver->load();
}
