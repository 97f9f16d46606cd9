/*
 * Inflates a gzip or zlib stream held in memory, growing the output buffer in steps up to the
 * caller's limit. Bytes are handed over only from a stream read to its end; a failure gives a
 * status and a text instead.
 */
#include "image/Gzip.h"

#include <zlib.h>

#include <algorithm>

Inflated inflateGzip(const QByteArray &input, qint64 maxOutputBytes)
{
    Inflated result;
    if (input.isEmpty())
        return result;
    z_stream stream{};
    // 15 + 32: a window of 32 KiB, and a gzip or zlib header recognised by itself.
    int status = inflateInit2(&stream, 15 + 32);
    if (status != Z_OK) {
        result.status = status;
        result.error = QStringLiteral("zlib: %1").arg(QString::fromLatin1(stream.msg ? stream.msg : "cannot start"));
        return result;
    }
    QByteArray out;
    // Starts at twice the input but at least 4096 bytes: 1000 bytes of input give 4096, 10000 give
    // 20000, unless the limit is lower.
    qint64 capacity = std::min<qint64>(std::max<qint64>(2 * qint64(input.size()), 4096), maxOutputBytes);
    qint64 consumed = 0;
    bool tooLarge = false;
    do {
        // A full buffer doubles until it meets the limit: with a limit of 10000 it goes 4096,
        // 8192, 10000. Full at the limit without a stream end counts as too large.
        if (qint64(stream.total_out) >= capacity) {
            if (capacity >= maxOutputBytes) {
                tooLarge = true;
                break;
            }
            capacity = std::min(capacity * 2, maxOutputBytes);
        }
        if (out.size() < capacity)
            out.resize(capacity);
        // zlib counts in uInt: feed and fill at most 1 GiB per call.
        const qint64 inLeft = std::min<qint64>(input.size() - consumed, 1 << 30);
        const qint64 outLeft = std::min<qint64>(capacity - qint64(stream.total_out), 1 << 30);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData())) + consumed;
        stream.avail_in = uInt(inLeft);
        // Set anew in each round, because a resize may move the buffer; total_out is the offset of
        // the next byte.
        stream.next_out = reinterpret_cast<Bytef *>(out.data()) + stream.total_out;
        stream.avail_out = uInt(outLeft);
        status = inflate(&stream, Z_SYNC_FLUSH);
        consumed += inLeft - stream.avail_in;
        // Z_BUF_ERROR with room left and no input left means the stream is cut short.
        if (status == Z_BUF_ERROR && stream.avail_out > 0)
            break;
    } while (status == Z_OK || status == Z_BUF_ERROR);
    const QString message = QString::fromLatin1(stream.msg ? stream.msg : "");
    const int endStatus = inflateEnd(&stream);
    result.status = status;
    // Tested first, since status then still holds the last ordinary result of inflate and would
    // not tell the reason.
    if (tooLarge) {
        result.error = QStringLiteral("inflated data exceeds %1 bytes").arg(maxOutputBytes);
    } else if (status != Z_STREAM_END || endStatus != Z_OK) {
        result.error = QStringLiteral("zlib status %1%2")
                               .arg(status)
                               .arg(message.isEmpty() ? QString() : QStringLiteral(": ") + message);
    } else {
        out.truncate(qint64(stream.total_out));
        result.bytes = std::move(out);
    }
    return result;
}
