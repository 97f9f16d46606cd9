#pragma once

#include <QByteArray>
#include <QVariantMap>

// The EXIF groups of a JPEG (APP1 "Exif") or a TIFF-based file (TIFF, CR2, NEF, DNG, ...),
// under the keys the viewer looks up:
//   "{TIFF}"       Make, Model, Orientation, DateTime
//   "{Exif}"       ExposureTime, FNumber, ISOSpeedRatings, DateTimeOriginal, FocalLength
//   "{MakerCanon}" CameraTemperatur (degrees C), from the Canon maker note's shot information
// Every offset is checked against the buffer; a damaged block gives what was read before it.
QVariantMap readExifProperties(const QByteArray &file);
