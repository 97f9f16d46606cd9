/*
 * Answers false for every changed or deleted property, which tells the caller that the name
 * belongs to none of these controls, and the write methods return without sending.
 */
#include "agents/guider/GuiderSettings.h"

#include "agents/guider/GuiderAgentController.h"
#include "bus/Property.h"

GuiderSettings::GuiderSettings(GuiderAgentController &) {}

bool GuiderSettings::changed(const std::shared_ptr<Property> &)
{
    return false;
}

bool GuiderSettings::deleted(const std::shared_ptr<Property> &)
{
    return false;
}

void GuiderSettings::tripleWrite(const QString &, const QString &, QObject *) {}

void GuiderSettings::integralWrite(bool, QObject *) {}

void GuiderSettings::fieldWrite(const QString &, QObject *) {}

void GuiderSettings::backlashWrite(QObject *) {}
