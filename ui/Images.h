#pragma once

// The small pictures of the property panels. The status images are the bus's state pictures:
// grey "none", green "available", yellow "partially available", red "unavailable"; a light item's
// state and a property's state pick the same ones. The pin and unpin pictures are drawn here.

#include <QIcon>
#include <QImage>

QImage statusNoneImage();
QImage statusAvailableImage();
QImage statusPartiallyAvailableImage();

QIcon pinIcon();
QIcon unpinIcon();
