#include "panels/guider/GuiderMoveButton.h"

#include <QMouseEvent>

GuiderMoveButton::GuiderMoveButton(QWidget *parent)
    : QPushButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAutoDefault(false);
}

void GuiderMoveButton::setManualPulses(ManualPulses *manualPulses, ManualPulses::Direction direction)
{
    m_manualPulses = manualPulses;
    m_direction = direction;
}

void GuiderMoveButton::release()
{
    m_pressed = false;
    setDown(false);
}

void GuiderMoveButton::mousePressEvent(QMouseEvent *event)
{
    QPushButton::mousePressEvent(event);
    if (event->button() != Qt::LeftButton || !isEnabled())
        return;
    m_pressed = true;
    if (m_manualPulses)
        m_manualPulses->manualMotion(this);
}

void GuiderMoveButton::mouseReleaseEvent(QMouseEvent *event)
{
    QPushButton::mouseReleaseEvent(event);
    // Ends the hold wherever the pointer is now, once per press; a hold ended by ManualPulses
    // (the panel lost focus meanwhile) has nothing left to end.
    if (event->button() != Qt::LeftButton || !m_pressed)
        return;
    m_pressed = false;
    if (m_manualPulses)
        m_manualPulses->manualMotion(this);
}
