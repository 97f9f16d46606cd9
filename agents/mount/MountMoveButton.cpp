/*
 * Makes a toolbar button that takes no keyboard focus and is no auto-default button in a dialog.
 */
#include "agents/mount/MountMoveButton.h"

MountMoveButton::MountMoveButton(QWidget *parent)
    : ToolbarButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAutoDefault(false);
}
