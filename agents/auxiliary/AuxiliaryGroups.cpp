/*
 * The group actions and the property display ignore their arguments and change nothing, and the
 * property lookup answers null for every name, so a caller has to test the pointer before using
 * it.
 */
#include "agents/auxiliary/AuxiliaryController.h"

#include "bus/Property.h"

void AuxiliaryController::showGroupProperty(const std::shared_ptr<Property> &) {}

std::shared_ptr<Property> AuxiliaryController::targetProperty(const QString &) const
{
    return nullptr;
}

void AuxiliaryController::powerOutletAction(QObject *) {}

void AuxiliaryController::heatingAutomaticAction(QObject *) {}

void AuxiliaryController::heaterOutletAction(QObject *) {}

void AuxiliaryController::flatboxLightAction(QObject *) {}

void AuxiliaryController::flatboxIntensityAction(QObject *) {}

void AuxiliaryController::usbPortAction(QObject *) {}

void AuxiliaryController::gpioOutletAction(QObject *) {}
