/*
 * The focuser commands and the pointer handlers (select, drag, deselect, move, exit) have empty
 * bodies, so they leave the panel and its selection alone, and numberField answers false for every
 * sender, which reports the edit as not handled here.
 */
#include "agents/imager/FocuserControl.h"
#include "agents/imager/ImagerAgentController.h"

// Stub: filled in by the unit's own change.

FocuserControl::FocuserControl(ImagerAgentController &panel)
    : p(panel)
{}

void FocuserControl::showFocuserState() {}

void FocuserControl::updateFocuserControls() {}

void FocuserControl::focus(QObject *sender) {}

bool FocuserControl::numberField(QObject *sender)
{
    return false;
}

void FocuserControl::speed(QObject *sender) {}

void FocuserControl::overshoot(QObject *sender) {}

void FocuserControl::autofocus() {}

void FocuserControl::stopFocuser() {}

void FocuserControl::selectedWithPoint(QPointF point) {}

void FocuserControl::draggedWithRect(QRectF rect, bool finished) {}

void FocuserControl::deselected() {}

void FocuserControl::movedWithPoint(QPointF point) {}

void FocuserControl::exited() {}
