#pragma once

// The mount panel's manual-control panel: a tool window holding the first set of direction and
// speed buttons, in which the arrow keys move the mount as those buttons do (left, right, down and
// up press leftButton, rightButton, downButton and upButton, drawn down while held). It knows its
// controller; the key handling is the controller's manual motion (MountMotion). Every other key,
// and the arrow keys without a controller, get the panel's usual handling.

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

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
};
