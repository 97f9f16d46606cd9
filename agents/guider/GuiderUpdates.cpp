/*
 * Claims no property, since both handlers answer false, and keeps state for one binding in
 * m_corrected, which resetBinding empties before another agent's values arrive.
 */
#include "agents/guider/GuiderUpdates.h"

#include "agents/guider/GuiderAgentController.h"
#include "bus/Property.h"

GuiderUpdates::GuiderUpdates(GuiderAgentController &panel)
    : p(panel)
{}

bool GuiderUpdates::changed(const std::shared_ptr<Property> &)
{
    return false;
}

bool GuiderUpdates::deleted(const std::shared_ptr<Property> &)
{
    return false;
}

void GuiderUpdates::resetBinding()
{
    m_corrected.clear();
}

void GuiderUpdates::decodeReceivedImage(const std::shared_ptr<BLOBItem> &) {}

void GuiderUpdates::showReceivedImage(const std::shared_ptr<Image> &) {}
