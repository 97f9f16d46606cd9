// The entry points of the solving services, the mount steps and the polar alignment. Each service
// has one function here that the panel's actions dispatch to; the services that are not in this
// build yet end the solve at once with a reason, so the panel and the own device never stay busy.
// The mount and polar-alignment steps that are not here yet only say so.

#include "agents/solver/SolverController.h"
#include "agents/solver/SolverServiceClients.h"

#include "agents/solver/SolverAgentPath.h"
#include "agents/solver/SolverMountActions.h"

#include "bus/Property.h"
#include "bus/VELNOR.h"

#include <QButtonGroup>
#include <QLabel>

namespace {

const QString solverNotAvailable = QStringLiteral(" is not available yet");

void solverNotYet(SolverController &panel, const QString &what)
{
    if (panel.statusText)
        panel.statusText->setText(what + solverNotAvailable);
    if (VELNOR *bus = panel.velnor())
        bus->logMessage(what + solverNotAvailable);
}

} // namespace

void SolverController::startSolve(const QString &mode)
{
    startAgentSolve(*this, mode);
}

void SolverController::solveWithWebService()
{
    runWebSolve(*this);
}

void SolverController::solveWithLocalService()
{
    runLocalSolve(*this);
}

void SolverController::syncMount()
{
    syncMountWithSolution(*this);
}

void SolverController::syncAndCenter()
{
    syncAndCenterWithSolution(*this);
}

void SolverController::slewMount()
{
    slewMountToSolution(*this);
}

void SolverController::startPolarAlignment(bool first)
{
    Q_UNUSED(first);
    solverNotYet(*this, QStringLiteral("Polar alignment"));
}

void SolverController::agentReported(const std::shared_ptr<Property> &property)
{
    agentPathReported(*this, property);
    // The parity hint's range and the polar-alignment state decide what is enabled.
    setup(serviceGroup);
}

void SolverController::mountReported(const std::shared_ptr<Property> &property)
{
    Q_UNUSED(property);
}
