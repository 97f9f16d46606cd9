#pragma once

// The imager panel's focus-in and focus-out buttons: they tell the panel when they are pressed and
// when they are released (wherever the pointer then is), so that a held button moves the focuser
// continuously. The panel tells the two calls apart by isPressed().

#include "ui/Controls.h"

#include <QPointer>

class ImagerAgentController;

class FocusButton : public ToolbarButton
{
    Q_OBJECT
public:
    explicit FocusButton(QWidget *parent = nullptr);

    QPointer<ImagerAgentController> agentController;
    bool isPressed() const { return m_pressed; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};
