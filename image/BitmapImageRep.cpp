#include "BitmapImageRep.h"

#include <new>

std::shared_ptr<BitmapImageRep> BitmapImageRep::make(qint64 width, qint64 height, int bitsPerPixel,
                                                     int samplesPerPixel, bool alphaFirst,
                                                     std::shared_ptr<const void> storage,
                                                     const uint8_t *pixels)
{
    std::shared_ptr<BitmapImageRep> rep(new BitmapImageRep);
    rep->setBitmap(width, height, bitsPerPixel, samplesPerPixel, alphaFirst, std::move(storage),
                   pixels);
    return rep;
}

void BitmapImageRep::setBitmap(qint64 width, qint64 height, int bitsPerPixel, int samplesPerPixel,
                               bool alphaFirst, std::shared_ptr<const void> storage,
                               const uint8_t *pixels)
{
    m_width = width;
    m_height = height;
    m_bitsPerPixel = bitsPerPixel;
    m_samplesPerPixel = samplesPerPixel;
    m_alphaFirst = alphaFirst;
    m_storage = std::move(storage);
    m_pixels = pixels;
}

qint64 checkedPixelBytes(qint64 width, qint64 height, qint64 bytesPerPixel)
{
    if (width <= 0 || height <= 0 || bytesPerPixel <= 0)
        return -1;
    if (width > maxPixelBytes / bytesPerPixel)
        return -1;
    const qint64 row = width * bytesPerPixel;
    if (height > maxPixelBytes / row)
        return -1;
    return row * height;
}

std::shared_ptr<uint8_t[]> allocatePixels(qint64 bytes)
{
    if (bytes <= 0 || bytes > maxPixelBytes)
        return nullptr;
    uint8_t *p = new (std::nothrow) uint8_t[size_t(bytes)]();
    if (!p)
        return nullptr;
    return std::shared_ptr<uint8_t[]>(p);
}
