#pragma once

#include <QByteArray>
#include <QString>

// gzip (or zlib) inflation of image data through zlib, with automatic header detection.
struct Inflated
{
    QByteArray bytes;
    int status = 0; // zlib's last status; Z_STREAM_END (1) on success
    QString error;  // empty on success
    explicit operator bool() const { return error.isEmpty(); }
};

// Largest output inflateGzip makes by default: a frame bigger than this is not an image we
// show, and a small hostile stream must not inflate into all of memory.
constexpr qint64 defaultMaxInflatedBytes = qint64(1) << 30;

// Inflates the first member of `input`; trailing bytes after it are ignored. An empty input
// gives an empty output. A damaged or truncated stream, or one that would exceed
// `maxOutputBytes`, fails with the reason.
Inflated inflateGzip(const QByteArray &input, qint64 maxOutputBytes = defaultMaxInflatedBytes);

inline bool isGzip(const QByteArray &bytes)
{
    return bytes.size() >= 2 && uchar(bytes[0]) == 0x1f && uchar(bytes[1]) == 0x8b;
}
