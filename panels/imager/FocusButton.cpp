/*
 * Calls the panel's focusAction on each press and once for the release that ends it, with
 * m_pressed already updated.
 */
#include "panels/imager/FocusButton.h"

#include "panels/imager/ImagerAgentController.h"

#include <QMouseEvent>

FocusButton::FocusButton(QWidget *parent)
    : ToolbarButton(parent)
{}

void FocusButton::mousePressEvent(QMouseEvent *event)
{
    // Set before the call, since the receiver reads isPressed() to tell press from release.
    m_pressed = true;
    if (agentController)
        agentController->focusAction(this);
    ToolbarButton::mousePressEvent(event);
}

void FocusButton::mouseReleaseEvent(QMouseEvent *event)
{
    ToolbarButton::mouseReleaseEvent(event);
    // Ends the hold wherever the pointer is now, once per press.
    if (!m_pressed)
        return;
    m_pressed = false;
    if (agentController)
        agentController->focusAction(this);
}
