#pragma once

// The mount panel's manual-control panel: a tool window holding the first set of direction and
// speed buttons, in which the arrow keys are to move the mount as those buttons do. It knows its
// controller; the key handling is the controller's manual motion.

#include <QPointer>
#include <QWidget>

class MountAgentController;

class MountMoveButtonWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MountMoveButtonWindow(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    // Set when the window is built.
    QPointer<MountAgentController> mountAgentController;
};
