/*
 * Supplies the panels' small pictures: the status images are fixed bus states handed to
 * imageForState, and both pin icons come from one drawing routine that differs only in a red
 * stroke.
 */
#include "ui/Images.h"

#include "bus/Property.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

QImage statusNoneImage()
{
    return imageForState(VELNOR_STATE_IDLE);
}

QImage statusAvailableImage()
{
    return imageForState(VELNOR_STATE_OK);
}

QImage statusPartiallyAvailableImage()
{
    return imageForState(VELNOR_STATE_BUSY);
}

namespace {

// A push pin seen from the side, 16 x 16, in the text colour; crossed out for "unpin".
QIcon pinPicture(bool crossed)
{
    // Twice the nominal size for sharper edges; after scale(2, 2) the point x = 8 lands on pixel
    // 16.
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(2, 2);
    // The colour is fixed when the icon is made, so a later palette change needs a new icon.
    const QColor ink = QApplication::palette().color(QPalette::WindowText);
    painter.setPen(QPen(ink, 1.2, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(ink);
    QPainterPath head;
    head.addRoundedRect(QRectF(5, 2, 6, 2), 1, 1);
    head.moveTo(6, 4);
    head.lineTo(10, 4);
    head.lineTo(11.5, 8.5);
    head.lineTo(4.5, 8.5);
    head.closeSubpath();
    painter.drawPath(head);
    painter.drawLine(QPointF(8, 8.5), QPointF(8, 14));
    if (crossed) {
        painter.setPen(QPen(QColor(255, 59, 48), 1.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
    }
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

} // namespace

QIcon pinIcon()
{
    return pinPicture(false);
}

QIcon unpinIcon()
{
    return pinPicture(true);
}
