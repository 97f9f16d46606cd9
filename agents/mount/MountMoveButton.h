#pragma once

// A direction button of the mount panel's manual motion (two sets of four: the manual-control
// panel's and the mount window's). It knows its controller and whether it is held; what a press
// and a release send is the controller's. The buttons take no keyboard focus, so that the arrow
// keys reach the manual-control panel.

#include "ui/Controls.h"

#include <QPointer>

class MountAgentController;

class MountMoveButton : public ToolbarButton
{
    Q_OBJECT
public:
    explicit MountMoveButton(QWidget *parent = nullptr);

    // Set when the window is built.
    QPointer<MountAgentController> mountAgentController;
    // True from the press (mouse or arrow key) until the release.
    bool isPressed = false;
};
