/*
 * Supplies the memory, the file bytes and the bitmap object that decoded pictures rest on. A size
 * is checked first, a buffer of that size is then allocated and filled, and make joins a pointer
 * to the samples with the owner that keeps them alive. Sizes that are not positive or exceed
 * maxPixelBytes are refused by each allocator, which answers with null or an empty array. Large
 * blocks are advised as huge pages before their first write, because the advice is meant to act on
 * those first page faults.
 */
#include "image/BitmapImageRep.h"

#include <QFile>

#include <cstdlib>
#include <new>

#include <sys/mman.h>

std::shared_ptr<BitmapImageRep> BitmapImageRep::make(qint64 width, qint64 height, int bitsPerPixel, int samplesPerPixel,
                                                     bool alphaFirst, std::shared_ptr<const void> storage,
                                                     const uint8_t *pixels)
{
    // The constructor is protected, so std::make_shared could not reach it; a plain new inside
    // this member can.
    std::shared_ptr<BitmapImageRep> rep(new BitmapImageRep);
    rep->setBitmap(width, height, bitsPerPixel, samplesPerPixel, alphaFirst, std::move(storage), pixels);
    return rep;
}

void BitmapImageRep::setBitmap(qint64 width, qint64 height, int bitsPerPixel, int samplesPerPixel, bool alphaFirst,
                               std::shared_ptr<const void> storage, const uint8_t *pixels)
{
    m_width = width;
    m_height = height;
    m_bitsPerPixel = bitsPerPixel;
    m_samplesPerPixel = samplesPerPixel;
    m_alphaFirst = alphaFirst;
    // Only the storage carries ownership. The pixel pointer may lie anywhere inside it, for
    // example behind a file header, and is valid just as long as the storage is held.
    m_storage = std::move(storage);
    m_pixels = pixels;
}

qint64 checkedPixelBytes(qint64 width, qint64 height, qint64 bytesPerPixel)
{
    if (width <= 0 || height <= 0 || bytesPerPixel <= 0)
        return -1;
    // Both limits are tested by division, since a product could overflow before it was compared.
    // With 4 bytes per pixel the width may reach 2^32 / 4 = 1073741824; such a row is already 2^32
    // bytes, so only a height of 1 passes.
    if (width > maxPixelBytes / bytesPerPixel)
        return -1;
    const qint64 row = width * bytesPerPixel;
    if (height > maxPixelBytes / row)
        return -1;
    return row * height;
}

uint8_t *allocateLargeBuffer(qint64 bytes)
{
    if (bytes <= 0 || bytes > maxPixelBytes)
        return nullptr;
    constexpr size_t hugePage = size_t(2) << 20;
    // Below 4 MiB the rounding would waste too large a share. Above it, 5 MiB becomes 6 MiB. Both
    // branches return memory that std::free accepts, so one release function serves them.
    if (size_t(bytes) < 2 * hugePage)
        return static_cast<uint8_t *>(std::malloc(size_t(bytes)));
    // Aligned to and rounded up to whole huge pages, which the kernel then backs with them
    // (transparent huge pages in "madvise" mode).
    const size_t size = (size_t(bytes) + hugePage - 1) / hugePage * hugePage;
    void *p = std::aligned_alloc(hugePage, size);
    if (p)
        madvise(p, size, MADV_HUGEPAGE);
    return static_cast<uint8_t *>(p);
}

void releaseLargeBuffer(void *buffer)
{
    std::free(buffer);
}

QByteArray allocateLargeByteArray(qint64 bytes)
{
    if (bytes <= 0 || bytes > maxPixelBytes)
        return {};
    QByteArray array;
    try {
        array = QByteArray(qsizetype(bytes), Qt::Uninitialized);
    } catch (const std::bad_alloc &) {
        return {};
    }
    constexpr quintptr hugePage = quintptr(2) << 20;
    // The start is rounded up and the end down, so the advice covers only pages wholly inside the
    // array. Data at 3 MiB with a length of 6 MiB gives 4 to 8 MiB; a short array can give an end
    // at or before the start.
    const auto first = (quintptr(array.data()) + hugePage - 1) / hugePage * hugePage;
    const auto end = (quintptr(array.data()) + quintptr(bytes)) / hugePage * hugePage;
    // The pages are not touched yet: the first write to each whole huge page inside gets one.
    if (end > first)
        madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
    return array;
}

std::optional<QByteArray> readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    const qint64 size = file.size();
    if (file.isSequential() || size <= 0 || size > maxPixelBytes) {
        // No size to read into (a device, an empty or a huge file): as it comes.
        QByteArray bytes = file.readAll();
        // readAll returns only bytes, so the error state is what tells a failed read from an empty
        // file, which gives an empty array and not none.
        if (file.error() != QFileDevice::NoError)
            return std::nullopt;
        return bytes;
    }
    QByteArray bytes = allocateLargeByteArray(size);
    if (bytes.isEmpty())
        return std::nullopt;
    qint64 done = 0;
    // A read may deliver less than was asked for, so the loop goes on from the bytes already
    // there. Zero bytes mean the file ended early.
    while (done < size) {
        const qint64 got = file.read(bytes.data() + done, size - done);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        done += got;
    }
    // A file that changed its size while it was read: what was there, and what came on.
    bytes.truncate(qsizetype(done));
    if (done == size) {
        const QByteArray more = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return std::nullopt;
        bytes.append(more);
    }
    return bytes;
}

std::shared_ptr<uint8_t[]> allocatePixels(qint64 bytes)
{
    uint8_t *p = allocateLargeBuffer(bytes);
    if (!p)
        return nullptr;
    // The memory comes from malloc or aligned_alloc, so the default delete[] would not match it.
    return std::shared_ptr<uint8_t[]>(p, [](uint8_t *b) { releaseLargeBuffer(b); });
}
