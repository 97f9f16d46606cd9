/*
 * Two stacked arrow buttons step an integer kept between 0 and an adjustable maximum. A click,
 * repeated while the button is held, emits action() if it changed the value; setting the value or
 * maximum from code emits nothing.
 */
#include "imageview/Stepper.h"

#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

Stepper::Stepper(QWidget *parent)
    : QWidget(parent)
    , m_up(new QToolButton(this))
    , m_down(new QToolButton(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QToolButton *button : {m_up, m_down}) {
        button->setAutoRepeat(true);
        button->setFixedSize(16, 11);
        layout->addWidget(button);
    }
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    connect(m_up, &QToolButton::clicked, this, [this] { step(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { step(-1); });
}

void Stepper::setValue(int value)
{
    m_value = std::clamp(value, 0, m_maximum);
}

void Stepper::setMaximum(int maximum)
{
    m_maximum = std::max(0, maximum);
    // Lowering the maximum from 10 to 4 pulls a value of 7 down to 4.
    m_value = std::min(m_value, m_maximum);
}

void Stepper::step(int direction)
{
    const int before = m_value;
    setValue(m_value + direction * m_increment);
    if (m_value != before)
        emit action();
}
