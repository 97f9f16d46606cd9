/*
 * Lets the manual-control panel take keyboard focus by click or Tab.
 */
#include "agents/mount/MountMoveButtonWindow.h"

MountMoveButtonWindow::MountMoveButtonWindow(QWidget *parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    setFocusPolicy(Qt::StrongFocus);
}
