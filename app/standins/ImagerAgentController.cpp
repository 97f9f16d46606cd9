/*
 * Ties the imager window's life to the controller: made without a parent widget, it is deleted in
 * the destructor.
 */
#include "app/standins/ImagerAgentController.h"

#include "app/standins/StandInWindow.h"
#include "ui/PanelWindow.h"

ImagerAgentController::ImagerAgentController(QObject *parent)
    : VELNORController(parent)
    , window(makeStandInWindow(QStringLiteral("Imager"), tr("Imager")))
{}

ImagerAgentController::~ImagerAgentController()
{
    delete window;
}
