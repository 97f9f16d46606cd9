#pragma once

#include "image/BitmapImageRep.h"

// JPEG, TIFF, PNG and the other formats Qt's image readers know (the content decides; the
// format text is a hint). Grey pictures become 8- or 16-bit grey bitmaps, colour pictures 24-bit
// RGB, or 48-bit RGB when they carry more than 8 bits per channel. Qt's allocation limit bounds
// what a hostile header can ask for.
struct QtDecoded
{
    std::shared_ptr<BitmapImageRep> rep;
    QString error;
};

QtDecoded decodeWithQt(const QByteArray &bytes, const QString &format);
