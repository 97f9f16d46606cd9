#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// One decoded bitmap: packed rows from the first (top) row down, samples interleaved, 16-bit
// samples in host order (little-endian here). The samples never change once a representation is
// made, so a representation is shared between threads as std::shared_ptr<const ...>; stacking
// makes a new one.
//
// Sixteen-bit samples may sit at an odd address (an XISF attachment can start anywhere): read
// them with loadSample16().
class BitmapImageRep
{
public:
    virtual ~BitmapImageRep() = default;

    qint64 pixelsWide() const { return m_width; }
    qint64 pixelsHigh() const { return m_height; }
    int bitsPerPixel() const { return m_bitsPerPixel; }
    int samplesPerPixel() const { return m_samplesPerPixel; }
    int bitsPerSample() const { return m_samplesPerPixel ? m_bitsPerPixel / m_samplesPerPixel : 0; }
    // For 32 and 64 bits per pixel: the alpha sample comes first.
    bool alphaFirst() const { return m_alphaFirst; }
    // The first sample, or nullptr for a representation without pixels (a table, a placeholder).
    const uint8_t *bitmapData() const { return m_pixels; }
    qint64 bytesPerRow() const { return m_width * (m_bitsPerPixel / 8); }
    qint64 byteCount() const { return bytesPerRow() * m_height; }

    // A bitmap over pixels kept alive by `storage` (an owned buffer or the decoded file).
    static std::shared_ptr<BitmapImageRep> make(qint64 width, qint64 height, int bitsPerPixel, int samplesPerPixel,
                                                bool alphaFirst, std::shared_ptr<const void> storage,
                                                const uint8_t *pixels);

protected:
    BitmapImageRep() = default;
    void setBitmap(qint64 width, qint64 height, int bitsPerPixel, int samplesPerPixel, bool alphaFirst,
                   std::shared_ptr<const void> storage, const uint8_t *pixels);

private:
    qint64 m_width = 0;
    qint64 m_height = 0;
    int m_bitsPerPixel = 0;
    int m_samplesPerPixel = 0;
    bool m_alphaFirst = false;
    std::shared_ptr<const void> m_storage;
    const uint8_t *m_pixels = nullptr;
};

// A representation with header rows (the three own formats).
using MetadataRows = QList<QStringList>;

// The result of a decoder: the representation, or none and the reason.
template<class Rep>
struct Decoded
{
    std::shared_ptr<Rep> rep;
    QString error;
    explicit operator bool() const { return rep != nullptr; }
};

// Largest pixel buffer any decoder makes (4 GiB): sizes above it are refused as hostile.
constexpr qint64 maxPixelBytes = qint64(1) << 32;

// rows x bytesPerRow when both are positive and the product stays within maxPixelBytes;
// -1 otherwise. Every size read from a file goes through it before anything is allocated.
qint64 checkedPixelBytes(qint64 width, qint64 height, qint64 bytesPerPixel);

// A pixel buffer of the given size, as storage for a representation; nullptr when the memory
// cannot be had. Its bytes are not initialised: every caller writes all of them. Large buffers
// are asked for in huge pages, so a fresh frame costs a few page faults instead of thousands.
std::shared_ptr<uint8_t[]> allocatePixels(qint64 bytes);

// The same allocation as a plain pointer, released with releaseLargeBuffer (display pictures
// hand it to QImage's cleanup).
uint8_t *allocateLargeBuffer(qint64 bytes);
void releaseLargeBuffer(void *buffer);

// A byte array of `bytes` uninitialised bytes whose 2 MB-aligned stretches inside are asked for as
// huge pages, as the pixel buffers are: a 48 MB file read into it costs a few dozen page faults,
// where an array of small pages costs twelve thousand (QFile::readAll's). Empty when the memory
// cannot be had.
QByteArray allocateLargeByteArray(qint64 bytes);

// The whole file at `path` in such an array, read straight into it; none when the file cannot be
// opened or read.
std::optional<QByteArray> readWholeFile(const QString &path);
