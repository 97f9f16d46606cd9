/*
 * Collects a handful of EXIF values from an image held in memory and returns them as nested maps,
 * one per group. It first finds where the TIFF structure starts, either inside a JPEG segment or
 * at byte 0, and wraps the buffer in a bounds-checked reader. The first directory is then walked,
 * which yields the offset of the Exif directory; that one yields the maker note, itself read as a
 * directory for Canon bodies. Each stage needs the offset found by the one before it.
 */
#include "image/Exif.h"

#include <QStringList>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// A TIFF structure inside `bytes` starting at `base`; offsets in it count from `base`.
class Tiff
{
public:
    Tiff(const QByteArray &bytes, qint64 base)
        : m_bytes(bytes)
        , m_base(base)
    {
        if (base + 8 <= bytes.size()) {
            const char *p = bytes.constData() + base;
            const bool intel = p[0] == 'I' && p[1] == 'I';
            const bool motorola = p[0] == 'M' && p[1] == 'M';
            // Set before the u16(2) below, which reads through m_little: the bytes 2A 00 give 42
            // only as little-endian, 00 2A only as big-endian.
            m_little = intel;
            m_valid = (intel || motorola) && u16(2) == 42;
        }
    }
    bool valid() const { return m_valid; }
    quint32 firstIfd() const { return u32(4); }

    struct Entry
    {
        quint16 tag = 0, type = 0;
        quint32 count = 0;
        qint64 valueOffset = -1; // offset (from base) of the value bytes, -1 when out of range
    };

    // The entries of the IFD at `offset` (at most 512; none when out of range).
    QList<Entry> entries(quint32 offset) const
    {
        QList<Entry> list;
        if (!inRange(offset, 2))
            return list;
        const int count = std::min<int>(u16(offset), 512);
        for (int i = 0; i < count; ++i) {
            // A 2-byte entry count precedes the 12-byte entries, so entry 3 of a directory at
            // offset 8 starts at 8 + 2 + 36 = 46.
            const qint64 at = qint64(offset) + 2 + 12 * qint64(i);
            if (!inRange(at, 12))
                break;
            Entry e;
            e.tag = u16(at);
            e.type = u16(at + 2);
            e.count = u32(at + 4);
            const qint64 size = typeSize(e.type) * qint64(e.count);
            // An unknown type or a zero count gives size 0. Such an entry, like one over 16 MiB,
            // stays listed with valueOffset -1, which text() and number() take as no value.
            if (size <= 0 || size > (1 << 24)) {
                list.append(e);
                continue;
            }
            // Values of up to 4 bytes sit in the entry itself; for larger ones the field holds
            // their offset. One SHORT (2 bytes) is read in place, one RATIONAL (8 bytes)
            // elsewhere.
            e.valueOffset = size <= 4 ? at + 8 : qint64(u32(at + 8));
            if (!inRange(e.valueOffset, size))
                e.valueOffset = -1;
            list.append(e);
        }
        return list;
    }

    // Gives an empty string unless the entry is ASCII (type 2) with its bytes in range; the text
    // is cut at the first NUL.
    QString text(const Entry &e) const
    {
        if (e.type != 2 || e.valueOffset < 0)
            return {};
        QByteArray raw = m_bytes.mid(m_base + e.valueOffset, e.count);
        const int nul = raw.indexOf('\0');
        if (nul >= 0)
            raw.truncate(nul);
        return QString::fromLatin1(raw).trimmed();
    }
    // Element i of a SHORT, LONG, (S)RATIONAL or SSHORT entry as a double.
    std::optional<double> number(const Entry &e, quint32 i = 0) const
    {
        // entries() checked the range for the whole count, so an index below count stays inside
        // the buffer.
        if (e.valueOffset < 0 || i >= e.count)
            return std::nullopt;
        const qint64 at = e.valueOffset + typeSize(e.type) * i;
        switch (e.type) {
        case 3: return double(u16(at));
        case 8: return double(qint16(u16(at)));
        case 4: return double(u32(at));
        case 9: return double(qint32(u32(at)));
        case 5: {
            const quint32 d = u32(at + 4);
            // 1/200 gives 0.005; a zero denominator counts as no value.
            return d ? std::optional<double>(double(u32(at)) / d) : std::nullopt;
        }
        case 10: {
            const qint32 d = qint32(u32(at + 4));
            return d ? std::optional<double>(double(qint32(u32(at))) / d) : std::nullopt;
        }
        default: return std::nullopt;
        }
    }

private:
    // The size in bytes of one element, 0 for unknown types. Types 11 and 12 have a size here, but
    // number() does not convert them.
    static qint64 typeSize(quint16 type)
    {
        switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1;
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11: return 4;
        case 5:
        case 10:
        case 12: return 8;
        default: return 0;
        }
    }
    bool inRange(qint64 offset, qint64 size) const
    {
        // A size larger than the buffer makes the right side negative, so the test fails.
        return offset >= 0 && size >= 0 && m_base + offset <= m_bytes.size() - size;
    }
    // Does no range check itself: the one-argument u16() and u32() check first, and give 0 when
    // out of range.
    quint16 u16(qint64 offset, bool little) const
    {
        const auto *p = reinterpret_cast<const uchar *>(m_bytes.constData() + m_base + offset);
        return little ? quint16(p[0] | p[1] << 8) : quint16(p[0] << 8 | p[1]);
    }
    quint16 u16(qint64 offset) const { return inRange(offset, 2) ? u16(offset, m_little) : 0; }
    quint32 u32(qint64 offset) const
    {
        if (!inRange(offset, 4))
            return 0;
        const quint32 a = u16(offset, m_little), b = u16(offset + 2, m_little);
        return m_little ? (b << 16 | a) : (a << 16 | b);
    }

    // Held by reference, so the buffer must outlive this object.
    const QByteArray &m_bytes;
    qint64 m_base;
    bool m_valid = false;
    bool m_little = true;
};

// The TIFF structure of a JPEG's APP1 "Exif" segment, or -1.
qint64 jpegExifBase(const QByteArray &b)
{
    if (b.size() < 4 || uchar(b[0]) != 0xFF || uchar(b[1]) != 0xD8)
        return -1;
    qint64 at = 2;
    while (at + 4 <= b.size()) {
        if (uchar(b[at]) != 0xFF)
            return -1;
        const uchar marker = uchar(b[at + 1]);
        if (marker == 0xDA || marker == 0xD9) // image data or end: no EXIF before it
            return -1;
        const qint64 length = (uchar(b[at + 2]) << 8) | uchar(b[at + 3]);
        // The length counts its own two bytes, so a smaller value is malformed.
        if (length < 2)
            return -1;
        // The 6-byte identifier follows the 2-byte marker and 2-byte length, which puts the TIFF
        // header at at + 10. A length of 8 is the least that holds the identifier.
        if (marker == 0xE1 && length >= 8 && at + 4 + 6 <= b.size() &&
            std::memcmp(b.constData() + at + 4, "Exif\0\0", 6) == 0)
            return at + 10;
        // The length leaves out the marker, hence the extra 2: a segment at 2 with length 16 is
        // followed by one at 20.
        at += 2 + length;
    }
    return -1;
}

} // namespace

QVariantMap readExifProperties(const QByteArray &file)
{
    qint64 base = jpegExifBase(file);
    // Without an Exif segment the file itself is tried as TIFF. A JPEG then fails valid(), since
    // it starts with FF D8 and not II or MM.
    if (base < 0)
        base = 0;
    const Tiff tiff(file, base);
    if (!tiff.valid())
        return {};
    QVariantMap tiffGroup, exifGroup, canonGroup;
    quint32 exifIfd = 0;
    for (const auto &e : tiff.entries(tiff.firstIfd())) {
        switch (e.tag) {
        // Text keys are set even when text() gives an empty string; numeric keys appear only when
        // number() has a value.
        case 0x010F: tiffGroup[QStringLiteral("Make")] = tiff.text(e); break;
        case 0x0110: tiffGroup[QStringLiteral("Model")] = tiff.text(e); break;
        case 0x0132: tiffGroup[QStringLiteral("DateTime")] = tiff.text(e); break;
        case 0x0112:
            if (auto v = tiff.number(e))
                tiffGroup[QStringLiteral("Orientation")] = *v;
            break;
        case 0x8769:
            if (auto v = tiff.number(e))
                exifIfd = quint32(*v);
            break;
        default: break;
        }
    }
    // Its default valueOffset of -1 makes the Canon step below skip files without a maker note.
    Tiff::Entry makerNote;
    if (exifIfd) {
        for (const auto &e : tiff.entries(exifIfd)) {
            auto put = [&](const char *key) {
                if (auto v = tiff.number(e))
                    exifGroup[QLatin1String(key)] = *v;
            };
            switch (e.tag) {
            case 0x829A: put("ExposureTime"); break;
            case 0x829D: put("FNumber"); break;
            case 0x920A: put("FocalLength"); break;
            case 0x8827:
                // Stored as a list, holding just the first element.
                if (auto v = tiff.number(e))
                    exifGroup[QStringLiteral("ISOSpeedRatings")] = QVariantList{*v};
                break;
            case 0x9003: exifGroup[QStringLiteral("DateTimeOriginal")] = tiff.text(e); break;
            case 0x927C: makerNote = e; break;
            default: break;
            }
        }
    }
    // Canon's maker note is a plain IFD whose offsets count from the TIFF header. Its shot
    // information (tag 4, signed shorts) holds the camera temperature at index 12 as
    // degrees C + 128 on EOS bodies other than the EOS-1D and EOS-1Ds; 0 means not recorded.
    const QString make = tiffGroup.value(QStringLiteral("Make")).toString();
    const QString model = tiffGroup.value(QStringLiteral("Model")).toString();
    const bool eos = model.contains(QLatin1String("EOS")) && !model.endsWith(QLatin1String("EOS-1D")) &&
                     !model.endsWith(QLatin1String("EOS-1DS"));
    if (make.startsWith(QLatin1String("Canon")) && eos && makerNote.valueOffset >= 0) {
        // The note's offset already counts from the TIFF header, so the same reader, with its base
        // and byte order, serves here.
        for (const auto &e : tiff.entries(quint32(makerNote.valueOffset))) {
            if (e.tag != 0x0004 || (e.type != 3 && e.type != 8))
                continue;
            Tiff::Entry shot = e;
            // Types 3 and 8 are both 2 bytes wide, so reading as signed leaves offset and range
            // valid. A raw 150 gives 22 degrees; an entry with fewer than 13 elements gives
            // nothing.
            shot.type = 8;
            if (auto raw = tiff.number(shot, 12); raw && *raw != 0)
                canonGroup[QStringLiteral("CameraTemperatur")] = *raw - 128;
        }
    }
    // Empty groups are left out, so a valid file with none of these tags returns an empty map,
    // just as an unreadable one does.
    QVariantMap properties;
    if (!tiffGroup.isEmpty())
        properties[QStringLiteral("{TIFF}")] = tiffGroup;
    if (!exifGroup.isEmpty())
        properties[QStringLiteral("{Exif}")] = exifGroup;
    if (!canonGroup.isEmpty())
        properties[QStringLiteral("{MakerCanon}")] = canonGroup;
    return properties;
}
