/*
 * The update methods leave the controls as they are, and the queries answer with constants: no
 * rows for any table, and not busy.
 */
#include "agents/imager/ControlStates.h"
#include "agents/imager/ImagerAgentController.h"

// Stub: filled in by the unit's own change.

ControlStates::ControlStates(ImagerAgentController &panel)
    : p(panel)
{}

void ControlStates::updateControls()
{}

void ControlStates::updateWheelControls()
{}

void ControlStates::refreshAgentProperties()
{}

int ControlStates::numberOfRows(const QObject *tableView) const
{ return 0; }

bool ControlStates::busy() const
{ return false; }

