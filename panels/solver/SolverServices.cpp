// The entry points of the solving services, the mount steps and the polar alignment: one function
// here for each of the panel's actions, dispatching to the file that does the work.

#include "panels/solver/SolverController.h"
#include "panels/solver/SolverServiceClients.h"

#include "panels/solver/SolverAgentPath.h"
#include "panels/solver/SolverMountActions.h"
#include "panels/solver/SolverPolarAlignment.h"

#include "bus/Property.h"
#include "bus/VELNOR.h"

#include <QButtonGroup>
#include <QLabel>

void SolverController::startSolve(const QString &mode)
{
    solvedStoredRows = true;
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
    sendPolarAlignmentSettings(*this,
                               first ? QStringLiteral("CALCULATE_PA_ERROR") : QStringLiteral("RECALCULATE_PA_ERROR"));
}

void SolverController::agentReported(const std::shared_ptr<Property> &property)
{
    agentPathReported(*this, property);
    polarAlignmentReported(*this, property);
    // The parity hint's range and the polar-alignment state decide what is enabled.
    setup(serviceGroup);
}

void SolverController::mountReported(const std::shared_ptr<Property> &property)
{
    Q_UNUSED(property);
    polarAlignmentMountReported(*this, property);
}
