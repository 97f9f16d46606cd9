/*
 * Draws the chosen colour as the button's icon and, on a click, opens a dialog whose accepted
 * colour comes back through setColor.
 */
#include "app/ColorWell.h"

#include <QColorDialog>
#include <QPainter>
#include <QPixmap>

ColorWell::ColorWell(QWidget *parent)
    : QToolButton(parent)
{
    setIconSize(QSize(40, 16));
    setColor(Qt::black);
    connect(this, &QToolButton::clicked, this, &ColorWell::chooseColor);
}

void ColorWell::setColor(const QColor &color)
{
    m_color = color;
    QPixmap swatch(iconSize());
    swatch.fill(Qt::transparent);
    QPainter painter(&swatch);
    painter.setPen(palette().color(QPalette::Mid));
    painter.setBrush(color);
    // A one-pixel pen draws one pixel past the rectangle's size, so a 40 by 16 swatch needs a 39
    // by 15 rectangle to keep its right and bottom edges.
    painter.drawRect(swatch.rect().adjusted(0, 0, -1, -1));
    painter.end();
    setIcon(QIcon(swatch));
    emit colorChanged(color);
}

void ColorWell::chooseColor()
{
    auto *dialog = new QColorDialog(m_color, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QColorDialog::ShowAlphaChannel);
    // Emitted only when the user accepts, so cancelling leaves the old colour.
    connect(dialog, &QColorDialog::colorSelected, this, &ColorWell::setColor);
    dialog->open();
}
