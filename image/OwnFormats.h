#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// The three own representations as plain QImages, for the Qt image-format plugin: grey 8 and
// 16 bits as Grayscale8/Grayscale16, RGB 8 bits as RGB888, RGB 16 bits as RGBX64. FITS rows
// stay in the file's order (no flip), like the image model shows them.
namespace OwnFormats {

// "velnorraw", "fits", "xisf" by the signature at the start of `head`; empty for others.
QByteArray formatOf(const QByteArray &head);

QImage toQImage(const QByteArray &bytes, QString *error = nullptr);

} // namespace OwnFormats
