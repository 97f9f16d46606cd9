/*
 * Turns a left press and release into the hold flag and one call each to the controller's motion,
 * after the base class has handled the event.
 */
#include "panels/mount/MountMoveButton.h"

#include "panels/mount/MountAgentController.h"
#include "panels/mount/MountMotion.h"

#include <QMouseEvent>

MountMoveButton::MountMoveButton(QWidget *parent)
    : ToolbarButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // An auto-default button in a dialog would be clicked by the Enter key.
    setAutoDefault(false);
}

void MountMoveButton::mousePressEvent(QMouseEvent *event)
{
    ToolbarButton::mousePressEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    // Without a controller only the hold is noted.
    isPressed = true;
    if (mountAgentController)
        mountAgentController->motion().press(this);
}

void MountMoveButton::mouseReleaseEvent(QMouseEvent *event)
{
    ToolbarButton::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    isPressed = false;
    if (mountAgentController)
        mountAgentController->motion().release(this);
}
