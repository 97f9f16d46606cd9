/*
 * Offers each key event to the controller's motion first and passes it to QWidget when that
 * declines it.
 */
#include "panels/mount/MountMoveButtonWindow.h"

#include "panels/mount/MountAgentController.h"
#include "panels/mount/MountMotion.h"

#include <QKeyEvent>

MountMoveButtonWindow::MountMoveButtonWindow(QWidget *parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    // A plain QWidget accepts no keyboard focus by default.
    setFocusPolicy(Qt::StrongFocus);
}

void MountMoveButtonWindow::keyPressEvent(QKeyEvent *event)
{
    if (mountAgentController && mountAgentController->motion().keyPressed(event))
        return;
    QWidget::keyPressEvent(event);
}

void MountMoveButtonWindow::keyReleaseEvent(QKeyEvent *event)
{
    if (mountAgentController && mountAgentController->motion().keyReleased(event))
        return;
    QWidget::keyReleaseEvent(event);
}
