#pragma once

// One of the four move buttons of the guider panel's manual control: held down with the mouse (or
// by its arrow key, through the panel window) it makes ManualPulses nudge the mount its way. It
// tells ManualPulses when it goes down and when it is released, wherever the pointer then is.
// The buttons take no keyboard focus, so that the arrow keys reach the panel window.

#include "panels/guider/ManualPulses.h"

#include <QPointer>
#include <QPushButton>

class GuiderMoveButton : public QPushButton
{
    Q_OBJECT
public:
    explicit GuiderMoveButton(QWidget *parent = nullptr);

    // Set by ManualPulses::setButton.
    void setManualPulses(ManualPulses *manualPulses, ManualPulses::Direction direction);
    ManualPulses *manualPulses() const { return m_manualPulses; }
    ManualPulses::Direction direction() const { return m_direction; }

    // True while the button is held by the mouse or by its arrow key.
    bool isPressed() const { return m_pressed; }
    void setPressed(bool pressed) { m_pressed = pressed; }
    // Lets go of the button without telling ManualPulses: it is stopping the pulses itself.
    void release();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QPointer<ManualPulses> m_manualPulses;
    ManualPulses::Direction m_direction = ManualPulses::Direction::North;
    bool m_pressed = false;
};
