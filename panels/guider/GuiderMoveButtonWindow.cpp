/*
 * Translates arrow key events into holding and letting go of the move buttons. Press and release
 * both find their button through buttonForKey, set its two states and hand it to the manual pulses
 * object, which this window references weakly and does not own. Losing the focus and being hidden
 * both end in stopAll, ahead of the base class handling.
 */
#include "panels/guider/GuiderMoveButtonWindow.h"

#include "panels/guider/GuiderMoveButton.h"

#include <QKeyEvent>

GuiderMoveButtonWindow::GuiderMoveButtonWindow(QWidget *parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    // The window itself takes the keyboard: its buttons take no focus.
    setFocusPolicy(Qt::StrongFocus);
}

void GuiderMoveButtonWindow::setManualPulses(ManualPulses *manualPulses)
{
    m_manualPulses = manualPulses;
}

GuiderMoveButton *GuiderMoveButtonWindow::buttonForKey(int key) const
{
    // Null before setManualPulses and again once the pulses object is destroyed, so a button
    // returned from here also tells the caller that m_manualPulses can be used.
    if (!m_manualPulses)
        return nullptr;
    switch (key) {
    case Qt::Key_Up: return m_manualPulses->button(ManualPulses::Direction::North);
    case Qt::Key_Down: return m_manualPulses->button(ManualPulses::Direction::South);
    case Qt::Key_Left: return m_manualPulses->button(ManualPulses::Direction::East);
    case Qt::Key_Right: return m_manualPulses->button(ManualPulses::Direction::West);
    default: return nullptr;
    }
}

void GuiderMoveButtonWindow::keyPressEvent(QKeyEvent *event)
{
    GuiderMoveButton *button = buttonForKey(event->key());
    if (!button) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Both states are set before manualMotion, which is handed the button already in its new
    // state.
    button->setDown(true);
    button->setPressed(true);
    m_manualPulses->manualMotion(button);
    event->accept();
}

void GuiderMoveButtonWindow::keyReleaseEvent(QKeyEvent *event)
{
    GuiderMoveButton *button = buttonForKey(event->key());
    if (!button) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    // X11 sends a release before every auto-repeated press: the key is still held.
    if (!event->isAutoRepeat()) {
        button->setDown(false);
        button->setPressed(false);
        m_manualPulses->manualMotion(button);
    }
    event->accept();
}

void GuiderMoveButtonWindow::focusOutEvent(QFocusEvent *event)
{
    if (m_manualPulses)
        m_manualPulses->stopAll();
    QWidget::focusOutEvent(event);
}

void GuiderMoveButtonWindow::hideEvent(QHideEvent *event)
{
    if (m_manualPulses)
        m_manualPulses->stopAll();
    QWidget::hideEvent(event);
}
