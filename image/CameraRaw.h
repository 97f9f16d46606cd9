#pragma once

#include "image/BitmapImageRep.h"

#include <QVariantMap>

// Camera raw files (every format LibRaw knows) decoded in memory: no file is written. The
// picture is developed by LibRaw (camera white balance, 16 bits per sample) into a 48-bit RGB
// bitmap.
struct CameraRawResult
{
    std::shared_ptr<BitmapImageRep> rep;
    QVariantMap properties; // "{TIFF}", "{Exif}", and "{MakerCanon}" with the temperature
    QString error;
};

CameraRawResult decodeCameraRaw(const QByteArray &bytes);

// Whether a lower-case extension with its dot (".cr2") names a camera raw format.
bool isCameraRawFormat(const QString &format);
