/*
 * Receives the bound agent's property events and the image frames through empty handlers, so none
 * of them alters the panel's controls or this object's own members.
 */
#include "agents/imager/ImagerDispatch.h"
#include "agents/imager/ImagerAgentController.h"

// Stub: filled in by the unit's own change.

ImagerDispatch::ImagerDispatch(ImagerAgentController &panel)
    : p(panel)
{}

void ImagerDispatch::changed(const std::shared_ptr<Property> &property)
{}

void ImagerDispatch::deleted(const std::shared_ptr<Property> &property)
{}

void ImagerDispatch::decodeReceivedImage(const std::shared_ptr<BLOBItem> &item)
{}

void ImagerDispatch::showReceivedImage(const std::shared_ptr<Image> &image)
{}

void ImagerDispatch::resetBinding()
{}

