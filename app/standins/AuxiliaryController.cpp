/*
 * Makes the tool panel along with the controller and deletes it in the destructor, as the panel
 * has no parent widget.
 */
#include "app/standins/AuxiliaryController.h"

#include "app/standins/StandInWindow.h"

#include <QWidget>

AuxiliaryController::AuxiliaryController(QObject *parent)
    : VELNORController(parent)
    , panel(makeStandInPanel(QStringLiteral("Auxiliary"), tr("Auxiliary")))
{}

AuxiliaryController::~AuxiliaryController()
{
    delete panel;
}
