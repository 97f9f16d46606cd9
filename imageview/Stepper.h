#pragma once

// A pair of arrow buttons that steps an integer value between a minimum and a maximum by an
// increment, without a text of its own (the field beside it shows the value).

#include <QWidget>

class QToolButton;

class Stepper : public QWidget
{
    Q_OBJECT
public:
    explicit Stepper(QWidget *parent = nullptr);

    int value() const { return m_value; }
    // Sets the value, limited to the range, without sending action().
    void setValue(int value);
    int maximum() const { return m_maximum; }
    void setMaximum(int maximum);
    int increment() const { return m_increment; }
    void setIncrement(int increment) { m_increment = std::max(1, increment); }

    // Steps once up (+1) or down (-1) as the arrows do, and sends action().
    void step(int direction);

signals:
    // The user changed the value.
    void action();

private:
    int m_value = 0;
    int m_maximum = 255;
    int m_increment = 1;
    QToolButton *m_up = nullptr;
    QToolButton *m_down = nullptr;
};
