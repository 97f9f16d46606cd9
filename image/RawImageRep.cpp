/*
 * Checks the header of a RAW frame and wraps the pixels where they lie, without copying them.
 * Bytes after the pixels are parsed as metadata; a frame that ends with its pixels has no rows.
 */
#include "image/RawImageRep.h"

#include "image/Samples.h"

#include <QStringDecoder>

bool RawImageRep::canInitWithData(const QByteArray &data)
{
    return data.startsWith("RAW");
}

MetadataRows RawImageRep::parseMetadata(const QByteArray &text)
{
    MetadataRows rows;
    // Stateless makes a sequence cut off at the end of the text an error, instead of being held
    // back for a next call. One decoding error discards all the metadata.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(text);
    if (utf8.hasError())
        return rows;
    for (const QString &piece : decoded.split(u';', Qt::SkipEmptyParts)) {
        // Empty parts are dropped before the count, so "a==b" is kept as [a, b], while "a=" (one
        // part) and "a=b=c" (three) are not.
        const QStringList parts = piece.split(u'=', Qt::SkipEmptyParts);
        if (parts.size() == 2)
            rows.append(parts);
    }
    return rows;
}

Decoded<RawImageRep> RawImageRep::initWithData(const QByteArray &data)
{
    if (data.size() < 12)
        return {nullptr, QStringLiteral("RAW frame shorter than its 12-byte header")};
    int bitsPerPixel = 0;
    int samples = 0;
    const QByteArray signature = data.left(4);
    if (signature == "RAW1") {
        bitsPerPixel = 8;
        samples = 1;
    } else if (signature == "RAW2") {
        bitsPerPixel = 16;
        samples = 1;
    } else if (signature == "RAW3") {
        bitsPerPixel = 24;
        samples = 3;
    } else {
        return {nullptr, QStringLiteral("unknown RAW signature")};
    }
    const qint64 width = loadLE<uint32_t>(data.constData() + 4);
    const qint64 height = loadLE<uint32_t>(data.constData() + 8);
    const qint64 pixelBytes = checkedPixelBytes(width, height, bitsPerPixel / 8);
    if (pixelBytes < 0)
        return {nullptr, QStringLiteral("RAW frame size %1 x %2 is not usable").arg(width).arg(height)};
    // A RAW2 frame of 100 x 50 needs 10000 pixel bytes, so at least 10012 in all. The size check
    // above keeps the subtraction from going negative.
    if (pixelBytes > data.size() - 12)
        return {nullptr, QStringLiteral("RAW frame holds %1 pixel bytes, its header announces %2")
                                 .arg(data.size() - 12)
                                 .arg(pixelBytes)};

    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<RawImageRep> rep(new RawImageRep);
    // The QByteArray copy shares the caller's buffer; it keeps the pixels alive.
    auto storage = std::make_shared<const QByteArray>(data);
    const auto *pixels = reinterpret_cast<const uint8_t *>(storage->constData()) + 12;
    rep->setBitmap(width, height, bitsPerPixel, samples, false, storage, pixels);
    const qint64 end = 12 + pixelBytes;
    if (data.size() > end)
        rep->m_metadata = parseMetadata(data.mid(end));
    return {rep, {}};
}
