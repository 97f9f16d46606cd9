#pragma once

// The guider panel's manual control window: the arrow keys hold the matching move button while
// the window has the keyboard, as the mouse does (up north, down south, left east, right west).
// Every press of an arrow key, auto-repeated ones included, highlights its button and runs a turn
// of pulses; the key's release (not the releases the auto-repeat interleaves) ends them. Other keys
// get the window's normal handling. Losing the focus or hiding stops all pulses: a key released
// elsewhere would never reach this window.

#include "panels/guider/ManualPulses.h"

#include <QPointer>
#include <QWidget>

class GuiderMoveButton;

class GuiderMoveButtonWindow : public QWidget
{
    Q_OBJECT
public:
    explicit GuiderMoveButtonWindow(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    // The pulses whose buttons the arrow keys hold; without them the arrows are ordinary keys.
    void setManualPulses(ManualPulses *manualPulses);
    ManualPulses *manualPulses() const { return m_manualPulses; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // The move button of an arrow key; none for other keys or while no pulses are set.
    GuiderMoveButton *buttonForKey(int key) const;

    QPointer<ManualPulses> m_manualPulses;
};
