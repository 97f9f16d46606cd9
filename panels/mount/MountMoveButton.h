#pragma once

// A direction button of the mount panel's manual motion (two sets of four: the manual-control
// panel's and the mount window's). It knows its controller and whether it is held: a press of the
// left mouse button holds it until that button is released, wherever the mouse goes meanwhile, and
// each of the two queues a motion step of the controller's (MountMotion). The buttons take no
// keyboard focus, so that the arrow keys reach the manual-control panel.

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

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};
