/*
 * Judges whether the bytes of an image frame are complete, by reading just enough of its
 * container's structure to know how long it should be; no pixels are decoded. checkFrame picks a
 * kind from the format name, or from the leading bytes when the name does not settle it, and
 * passes a view of the bytes to that kind's checker. The checkers hold no state between calls and
 * return the kind with a reason, which is empty when nothing wrong was found. Sizes read from a
 * header are capped before they are multiplied or added.
 */
#include "modules/agents/analysis/FrameCheck.h"

#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace velnor::agents {

namespace {

// Sizes above this are refused as damaged headers: no frame is that big, and products of
// header numbers stay far from overflowing.
constexpr qint64 maxAnnouncedBytes = qint64(1) << 46;

constexpr qint64 fitsBlockBytes = 2880; // FITS 4.0 §3.1
// 36 cards fill one block.
constexpr qint64 fitsCardBytes = 80;
// More units than this are not walked: a frame has a few; the rest is taken on trust.
constexpr int maxFitsUnits = 1000;
// Bounds the walk, so directories that point back at each other cannot keep it going for ever.
constexpr int maxTiffDirectories = 64;

// A view of the caller's bytes, which it does not own; they must stay in place while a checker
// runs.
struct Bytes
{
    const uint8_t *data;
    qint64 size;

    bool startsWith(const char *prefix) const
    {
        const auto n = qint64(std::strlen(prefix));
        // The size is compared first, so a frame shorter than the prefix is simply no match and
        // nothing past its end is read.
        return size >= n && std::memcmp(data, prefix, size_t(n)) == 0;
    }
    // Builds the number byte by byte, so neither the alignment of the data nor the machine's own
    // byte order matters. It does not check bounds: the caller must already know that at + width
    // lies within size, and width may be at most 8. The bytes 01 02 give 258 as big-endian and 513
    // as little-endian.
    uint64_t unsignedAt(qint64 at, int width, bool bigEndian) const
    {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            const int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
            v |= uint64_t(data[at + i]) << shift;
        }
        return v;
    }
};

// An empty reason is what marks a frame as passed.
FrameCheckResult whole(const char *kind)
{
    return {QString::fromLatin1(kind), {}};
}

FrameCheckResult broken(const char *kind, const QString &reason)
{
    return {QString::fromLatin1(kind), reason};
}

// Words the reason for a frame that ends too soon, for example "truncated RAW (expected 4,147,212
// bytes, got 1,000,000)". atLeast is for callers that have read only part of the structure and
// know a lower bound, not the full size.
FrameCheckResult truncated(const char *kind, qint64 expected, qint64 got, bool atLeast = false)
{
    return broken(kind, QStringLiteral("truncated %1 (expected %2%3 bytes, got %4)")
                                .arg(QLatin1String(kind), atLeast ? QStringLiteral("at least ") : QString(),
                                     groupedNumber(expected), groupedNumber(got)));
}

// The next multiple of block, for values from 0 up: 2881 with blocks of 2880 gives 5760, while
// 2880 and 0 stay as they are.
qint64 roundUp(qint64 value, qint64 block)
{
    return (value + block - 1) / block * block;
}

// a * b, or -1 when it passes maxAnnouncedBytes.
qint64 checkedProduct(qint64 a, qint64 b)
{
    // A negative factor gives -1 again, so calls can be nested and only the last result tested.
    if (a < 0 || b < 0)
        return -1;
    // Dividing the limit instead of multiplying the factors keeps the test itself from
    // overflowing.
    if (a != 0 && b > maxAnnouncedBytes / a)
        return -1;
    return a * b;
}

// --- FITS ---

// The integer value of a card "KEYWORD = value / comment", when it has one.
std::optional<qint64> fitsInteger(const uint8_t *card)
{
    // The value indicator "= " stands in bytes 8 and 9; a card without it carries no value.
    if (card[8] != '=' || card[9] != ' ')
        return std::nullopt;
    // The 70 bytes after the indicator go into a zeroed buffer of 72, so the scans below always
    // meet a terminating zero.
    char text[72] = {};
    std::memcpy(text, card + 10, 70);
    char *p = text;
    while (*p == ' ')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return std::nullopt;
    qint64 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Tested after every digit, so value is at most 2^46 before the next multiplication by
        // ten, however many digits the card holds.
        if (value > maxAnnouncedBytes)
            return std::nullopt;
    }
    // The number must end at a blank, a comment or the end of the card: "16 / bits" gives 16, but
    // "16.0" is not an integer and gives nothing.
    if (*p != '\0' && *p != ' ' && *p != '/')
        return std::nullopt;
    return negative ? -value : value;
}

// Only the first character that is not blank counts; a card without a value reads as false.
bool fitsLogicalTrue(const uint8_t *card)
{
    if (card[8] != '=' || card[9] != ' ')
        return false;
    for (int i = 10; i < 80; ++i)
        if (card[i] != ' ')
            return card[i] == 'T';
    return false;
}

// Compares all 8 bytes of the name field, padded with blanks, so "NAXIS" does not match a NAXIS1
// card. The keyword may be at most 8 characters long.
bool cardIs(const uint8_t *card, const char *keyword)
{
    char name[9] = "        ";
    std::memcpy(name, keyword, std::strlen(keyword));
    return std::memcmp(card, name, 8) == 0;
}

// Walks the file unit by unit: it reads a header up to END, works out the size of the data from it
// and steps to the next block boundary. The file is whole when a unit ends at or past the last
// byte, or when what follows is not an extension.
FrameCheckResult checkFits(Bytes b)
{
    const char *kind = "FITS";
    if (!b.startsWith("SIMPLE  ="))
        return broken(kind, QStringLiteral("not a FITS file (no SIMPLE card)"));
    qint64 at = 0;
    for (int unit = 0; unit < maxFitsUnits; ++unit) {
        // The first unit was recognised by its SIMPLE card; each later one must begin with
        // XTENSION.
        if (unit > 0 && (b.size - at < fitsCardBytes || !Bytes{b.data + at, b.size - at}.startsWith("XTENSION")))
            return whole(kind); // bytes after the last unit are not ours to judge
        // The header: cards up to END, in whole blocks.
        qint64 bitpix = 0, naxis = -1, pcount = 0, gcount = 1;
        bool groups = false;
        // Indexed by axis number, 1 to 999, with element 0 unused. Both arrays are cleared for
        // each unit, so no axis carries over from the header before.
        qint64 axes[1000] = {};
        bool axisSeen[1000] = {};
        qint64 card = at;
        bool ended = false;
        // Only complete cards are read; a header cut in the middle of a card ends the loop without
        // END.
        for (; card + fitsCardBytes <= b.size; card += fitsCardBytes) {
            const uint8_t *c = b.data + card;
            if (cardIs(c, "END")) {
                ended = true;
                break;
            }
            if (cardIs(c, "BITPIX")) {
                // A card whose value cannot be read gets a number the checks below refuse; the
                // same goes for NAXIS, PCOUNT and GCOUNT.
                bitpix = fitsInteger(c).value_or(0);
            } else if (cardIs(c, "NAXIS")) {
                naxis = fitsInteger(c).value_or(-1);
            } else if (std::memcmp(c, "NAXIS", 5) == 0 && c[5] >= '1' && c[5] <= '9') {
                // Reads the axis number from the rest of the name field. Only blanks may follow
                // the digits: "NAXIS12 " is axis 12, while "NAXIS1A " is passed over as some other
                // keyword.
                int n = 0;
                int i = 5;
                for (; i < 8 && c[i] >= '0' && c[i] <= '9'; ++i)
                    n = n * 10 + (c[i] - '0');
                bool blank = true;
                for (; i < 8; ++i)
                    blank = blank && c[i] == ' ';
                const std::optional<qint64> v = fitsInteger(c);
                if (blank && n >= 1 && n <= 999) {
                    if (!v || *v < 0)
                        return broken(kind, QStringLiteral("damaged FITS header (NAXIS%1 is not a size)").arg(n));
                    axes[n] = *v;
                    // Remembered apart from the size, because 0 is a valid length and must not be
                    // taken for a missing card.
                    axisSeen[n] = true;
                }
            } else if (cardIs(c, "PCOUNT")) {
                pcount = fitsInteger(c).value_or(-1);
            } else if (cardIs(c, "GCOUNT")) {
                gcount = fitsInteger(c).value_or(-1);
            } else if (cardIs(c, "GROUPS")) {
                groups = fitsLogicalTrue(c);
            }
        }
        if (!ended)
            return broken(kind, QStringLiteral("truncated FITS (no END card in the %1 bytes of header received)")
                                        .arg(groupedNumber(b.size - at)));
        // Besides refusing damaged values, this makes the division by 8 further down exact.
        if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64)
            return broken(kind, QStringLiteral("damaged FITS header (BITPIX %1)").arg(bitpix));
        if (naxis < 0 || naxis > 999)
            return broken(kind, QStringLiteral("damaged FITS header (NAXIS %1)").arg(naxis));
        if (pcount < 0 || gcount < 0)
            return broken(kind, QStringLiteral("damaged FITS header (PCOUNT %1, GCOUNT %2)").arg(pcount).arg(gcount));
        // FITS 4.0 §4.4.1.1 and §6: |BITPIX| / 8 x GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISm);
        // random groups (NAXIS1 = 0, GROUPS = T) leave NAXIS1 out.
        qint64 data = 0;
        if (naxis > 0) {
            qint64 product = 1;
            // Every axis up to NAXIS must have had its card. An image of 1000 x 1000 gives a
            // product of 1,000,000, which at BITPIX 16 becomes 2,000,000 bytes.
            for (int n = 1; n <= naxis; ++n) {
                if (!axisSeen[n])
                    return broken(kind, QStringLiteral("damaged FITS header (NAXIS%1 missing)").arg(n));
                if (n == 1 && groups && axes[1] == 0)
                    continue;
                product = checkedProduct(product, axes[n]);
                if (product < 0)
                    return broken(kind, QStringLiteral("damaged FITS header (data size too large)"));
            }
            // Both terms are at most 2^46, so the sum cannot overflow.
            const qint64 elements = product + pcount;
            data = checkedProduct(checkedProduct(elements, gcount), std::abs(bitpix) / 8);
            // elements is tested as well, because a GCOUNT of 0 would turn even an oversized sum
            // into a product of 0.
            if (elements > maxAnnouncedBytes || data < 0)
                return broken(kind, QStringLiteral("damaged FITS header (data size too large)"));
        }
        // card still points at END, so card + 80 - at is the header's length: with END as the
        // sixth card that is 480 bytes, and the data starts at 2880.
        const qint64 dataStart = at + roundUp(card + fitsCardBytes - at, fitsBlockBytes);
        const qint64 unitEnd = dataStart + roundUp(data, fitsBlockBytes);
        // Only padding may be missing, and only at the end.
        if (data > 0 && dataStart + data > b.size)
            return truncated(kind, unitEnd, b.size, unit > 0);
        if (unitEnd >= b.size)
            return whole(kind);
        at = unitEnd;
    }
    return whole(kind);
}

// --- XISF ---

FrameCheckResult checkXisf(Bytes b)
{
    const char *kind = "XISF";
    if (!b.startsWith("XISF0100"))
        return broken(kind, QStringLiteral("not an XISF file (no XISF0100 signature)"));
    // The signature alone is 8 bytes; the length field after it can only be read once all 16 are
    // there.
    if (b.size < 16)
        return truncated(kind, 16, b.size, true);
    // XISF 1.0 §9.2: signature, header length (uint32 little-endian), 4 reserved bytes, header.
    const qint64 headerLength = qint64(b.unsignedAt(8, 4, false));
    if (16 + headerLength > b.size)
        return truncated(kind, 16 + headerLength, b.size, true);
    // Wraps the bytes without copying them, so header is valid only as long as the frame is.
    const QByteArray header = QByteArray::fromRawData(reinterpret_cast<const char *>(b.data) + 16, headerLength);
    if (!header.contains("<xisf"))
        return broken(kind, QStringLiteral("damaged XISF header (no xisf element)"));
    // Every block stored as an attachment: location="attachment:position:size" (XISF 1.0 §8.5.7).
    qint64 needed = 16 + headerLength;
    static const QByteArray location = QByteArrayLiteral("location");
    static const QByteArray attachment = QByteArrayLiteral("attachment:");
    // Searches the text for the word instead of parsing the XML. A hit that is not followed by an
    // equals sign, a quote and "attachment:" is skipped, and the search goes on one byte further.
    for (qsizetype i = header.indexOf(location); i >= 0; i = header.indexOf(location, i + 1)) {
        qsizetype at = i + location.size();
        while (at < header.size() && header[at] == ' ')
            ++at;
        if (at >= header.size() || header[at] != '=')
            continue;
        ++at;
        while (at < header.size() && header[at] == ' ')
            ++at;
        if (at >= header.size() || (header[at] != '"' && header[at] != '\''))
            continue;
        // The value ends at the same kind of quote that opened it.
        const char quote = header[at++];
        if (header.mid(at, attachment.size()) != attachment)
            continue;
        const qsizetype start = at + attachment.size();
        const qsizetype end = header.indexOf(quote, start);
        // Without a closing quote the value runs to the end of the header; it is then used only
        // for the message, as end < 0 is refused below.
        const QByteArray value = header.mid(start, end < 0 ? -1 : end - start);
        const QList<QByteArray> parts = value.split(':');
        bool okPosition = false, okSize = false;
        const qint64 position = parts.size() == 2 ? parts[0].toLongLong(&okPosition) : 0;
        const qint64 length = parts.size() == 2 ? parts[1].toLongLong(&okSize) : 0;
        if (end < 0 || !okPosition || !okSize || position < 0 || length < 0 || position > maxAnnouncedBytes ||
            length > maxAnnouncedBytes)
            return broken(kind,
                          QStringLiteral("damaged XISF header (attachment \"%1\")").arg(QString::fromLatin1(value)));
        // Positions count from the start of the file, and the block reaching furthest decides:
        // "4096:2000000" needs 2,004,096 bytes. Both numbers were capped above, so the sum cannot
        // overflow.
        needed = std::max(needed, position + length);
    }
    if (needed > b.size)
        return truncated(kind, needed, b.size, true);
    return whole(kind);
}

// --- bus RAW ---

FrameCheckResult checkRaw(Bytes b)
{
    const char *kind = "RAW";
    qint64 bytesPerPixel = 0;
    // Fewer than 4 bytes cannot show the full signature, but if they match the start of "RAW" the
    // frame is reported as cut short and not as unknown.
    if (b.size < 4 && std::memcmp(b.data, "RAW", size_t(std::min<qint64>(b.size, 3))) == 0)
        return truncated(kind, 12, b.size, true);
    if (b.startsWith("RAW1"))
        bytesPerPixel = 1;
    else if (b.startsWith("RAW2"))
        bytesPerPixel = 2;
    else if (b.startsWith("RAW3"))
        bytesPerPixel = 3;
    else
        return broken(kind, QStringLiteral("not a bus RAW frame (unknown signature)"));
    if (b.size < 12)
        return truncated(kind, 12, b.size, true);
    // Width and height follow the signature as little-endian 32-bit numbers, which makes the
    // header 12 bytes long.
    const qint64 width = qint64(b.unsignedAt(4, 4, false));
    const qint64 height = qint64(b.unsignedAt(8, 4, false));
    if (width == 0 || height == 0)
        return broken(kind, QStringLiteral("damaged RAW header (size %1 x %2)").arg(width).arg(height));
    // A RAW2 frame of 1920 x 1080 has 4,147,200 bytes of pixels and so needs 4,147,212 in all.
    // Bytes beyond that are accepted.
    const qint64 pixels = checkedProduct(checkedProduct(width, height), bytesPerPixel);
    if (pixels < 0)
        return broken(kind, QStringLiteral("damaged RAW header (size %1 x %2)").arg(width).arg(height));
    if (12 + pixels > b.size)
        return truncated(kind, 12 + pixels, b.size);
    return whole(kind);
}

// --- JPEG ---

// ITU T.81 Annex B: SOI, marker segments with their lengths, scans of entropy-coded data in
// which 0xFF is followed by 0x00 (a stuffed byte) or a restart marker, and EOI.
FrameCheckResult checkJpeg(Bytes b)
{
    const char *kind = "JPEG";
    if (b.size < 3 || b.data[0] != 0xFF || b.data[1] != 0xD8 || b.data[2] != 0xFF)
        return broken(kind, QStringLiteral("not a JPEG file (no start-of-image marker)"));
    // Every way of running out of bytes ends here, since a JPEG does not state its total size and
    // no expected length can be given.
    auto noEnd = [&] {
        return broken(kind, QStringLiteral("truncated JPEG (no end-of-image marker in the %1 bytes received)")
                                    .arg(groupedNumber(b.size)));
    };
    // Just past the start-of-image marker. At the top of each round, at must stand on the 0xFF
    // that begins a marker.
    qint64 at = 2;
    for (;;) {
        // A marker, after any fill bytes 0xFF.
        if (at >= b.size || b.data[at] != 0xFF)
            return at >= b.size ? noEnd() : broken(kind, QStringLiteral("damaged JPEG (no marker at byte %1)").arg(at));
        while (at < b.size && b.data[at] == 0xFF)
            ++at;
        if (at >= b.size)
            return noEnd();
        const uint8_t marker = b.data[at++];
        if (marker == 0xD9)
            return whole(kind);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length
        if (at + 2 > b.size)
            return noEnd();
        // The length counts its own two bytes, so less than 2 is impossible and adding it lands on
        // the next marker: a length of 16 at byte 4 leads to byte 20.
        const qint64 length = qint64(b.unsignedAt(at, 2, true));
        if (length < 2)
            return broken(kind, QStringLiteral("damaged JPEG (segment length %1 at byte %2)").arg(length).arg(at));
        at += length;
        if (at > b.size)
            return noEnd();
        // Only a start of scan (0xDA) is followed by data without a stated length; after any other
        // segment the next marker comes at once.
        if (marker != 0xDA)
            continue;
        // Entropy-coded data up to the next marker that is neither stuffing nor a restart.
        for (;;) {
            const void *ff = std::memchr(b.data + at, 0xFF, size_t(b.size - at));
            if (!ff)
                return noEnd();
            at = static_cast<const uint8_t *>(ff) - b.data;
            if (at + 1 >= b.size)
                return noEnd();
            const uint8_t next = b.data[at + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                // A stuffed byte or restart marker is stepped over whole. After 0xFF 0xFF only one
                // byte is skipped, because the second may itself begin a marker.
                at += next == 0xFF ? 1 : 2;
                continue;
            }
            // at stays on the marker's 0xFF, where the outer loop expects it.
            break; // a marker: EOI, or the tables and scan of the next progressive pass
        }
    }
}

// --- TIFF ---

// TIFF 6.0 §2 and BigTIFF: header, a chain of image file directories, each entry's values in
// place or at an offset; the strips and tiles each directory names must lie inside the bytes.
FrameCheckResult checkTiff(Bytes b)
{
    const char *kind = "TIFF";
    if (b.size < 4)
        return broken(kind, QStringLiteral("not a TIFF file (no byte-order mark)"));
    bool bigEndian = false;
    if (b.data[0] == 'I' && b.data[1] == 'I')
        bigEndian = false;
    else if (b.data[0] == 'M' && b.data[1] == 'M')
        bigEndian = true;
    else
        return broken(kind, QStringLiteral("not a TIFF file (no byte-order mark)"));
    const uint64_t version = b.unsignedAt(2, 2, bigEndian);
    if (version != 42 && version != 43)
        return broken(kind, QStringLiteral("not a TIFF file (version %1)").arg(version));
    const bool big = version == 43;
    // BigTIFF (version 43) widens offsets and counts to 8 bytes. These sizes are set once here, so
    // the walk below serves both layouts.
    const int offsetBytes = big ? 8 : 4;
    const int countBytes = big ? 8 : 2; // entries in a directory
    const int entryBytes = big ? 20 : 12;
    const qint64 headerBytes = big ? 16 : 8;
    if (b.size < headerBytes)
        return truncated(kind, headerBytes, b.size, true);
    // The bytes one value of a field type takes; 0 means the type is not known and its entry is
    // skipped.
    auto typeBytes = [](uint64_t type) -> int {
        switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1; // BYTE, ASCII, SBYTE, UNDEFINED
        case 3:
        case 8: return 2; // SHORT, SSHORT
        case 4:
        case 9:
        case 11:
        case 13: return 4; // LONG, SLONG, FLOAT, IFD
        case 5:
        case 10:
        case 12:
        case 16:
        case 17:
        case 18: return 8; // RATIONAL, DOUBLE, LONG8, ...
        default: return 0;
        }
    };
    qint64 needed = headerBytes;
    // The first directory's offset is at byte 4, or at byte 8 in BigTIFF; an offset of 0 ends the
    // chain.
    uint64_t directory = b.unsignedAt(big ? 8 : 4, offsetBytes, bigEndian);
    for (int d = 0; d < maxTiffDirectories && directory != 0; ++d) {
        if (directory > uint64_t(maxAnnouncedBytes))
            return broken(kind, QStringLiteral("damaged TIFF (directory at byte %1)").arg(directory));
        const qint64 at = qint64(directory);
        if (at + countBytes > b.size)
            return truncated(kind, at + countBytes, b.size, true);
        const qint64 entries = qint64(b.unsignedAt(at, countBytes, bigEndian));
        const qint64 end = at + countBytes + entries * entryBytes + offsetBytes;
        if (entries > 100000)
            return broken(kind, QStringLiteral("damaged TIFF (%1 directory entries)").arg(entries));
        if (end > b.size)
            return truncated(kind, end, b.size, true);
        // Where each strip or tile starts, and how long it is.
        struct Values
        {
            qint64 count = 0;
            qint64 at = 0;
            int width = 0;
        };
        // Declared inside the loop, so a directory that names no strips does not inherit those of
        // the one before. With either list missing its count stays 0 and no strip is checked.
        Values offsets, counts;
        for (qint64 e = 0; e < entries; ++e) {
            const qint64 entry = at + countBytes + e * entryBytes;
            const uint64_t tag = b.unsignedAt(entry, 2, bigEndian);
            const uint64_t type = b.unsignedAt(entry + 2, 2, bigEndian);
            const uint64_t count = b.unsignedAt(entry + 4, offsetBytes, bigEndian);
            const int width = typeBytes(type);
            // With the count capped at 2^43 and a width of at most 8, valueBytes below is at most
            // 2^46.
            if (width == 0 || count > uint64_t(maxAnnouncedBytes / 8))
                continue; // a type this check does not know: not a size it needs
            const qint64 valueBytes = qint64(count) * width;
            qint64 valueAt = entry + 4 + offsetBytes;
            // Values that fit the offset field are stored in the entry itself: in a classic TIFF
            // two SHORTs stay in place, while ten LONGs take 40 bytes elsewhere and the field
            // holds their position.
            if (valueBytes > offsetBytes) {
                const uint64_t where = b.unsignedAt(valueAt, offsetBytes, bigEndian);
                if (where > uint64_t(maxAnnouncedBytes))
                    return broken(kind, QStringLiteral("damaged TIFF (tag %1 values at byte %2)").arg(tag).arg(where));
                valueAt = qint64(where);
            }
            // Once this has passed, the strip loop can read the offsets and counts without
            // checking bounds again.
            if (valueAt + valueBytes > b.size)
                return truncated(kind, valueAt + valueBytes, b.size, true);
            if (tag == 273 || tag == 324) // StripOffsets, TileOffsets
                offsets = {qint64(count), valueAt, width};
            else if (tag == 279 || tag == 325) // StripByteCounts, TileByteCounts
                counts = {qint64(count), valueAt, width};
        }
        // Offsets and lengths belong together by index, so only as many are read as both lists
        // have.
        for (qint64 i = 0; i < std::min(offsets.count, counts.count); ++i) {
            const uint64_t start = b.unsignedAt(offsets.at + i * offsets.width, offsets.width, bigEndian);
            const uint64_t length = b.unsignedAt(counts.at + i * counts.width, counts.width, bigEndian);
            if (start > uint64_t(maxAnnouncedBytes) || length > uint64_t(maxAnnouncedBytes))
                return broken(
                        kind,
                        QStringLiteral("damaged TIFF (strip %1 at byte %2, %3 bytes)").arg(i).arg(start).arg(length));
            needed = std::max(needed, qint64(start + length));
        }
        // The next directory's offset is the last field of this one, directly before end.
        directory = b.unsignedAt(end - offsetBytes, offsetBytes, bigEndian);
    }
    if (needed > b.size)
        return truncated(kind, needed, b.size, true);
    return whole(kind);
}

// --- gzip ---

// RFC 1952 §2.3: ID1 ID2 CM FLG MTIME(4) XFL OS, optional fields by FLG, the deflate stream,
// CRC32 and ISIZE (the input's length modulo 2^32).
FrameCheckResult checkGzip(Bytes b)
{
    const char *kind = "gzip";
    if (b.size < 2 || b.data[0] != 0x1F || b.data[1] != 0x8B)
        return broken(kind, QStringLiteral("not a gzip file (no magic number)"));
    constexpr qint64 trailerBytes = 8;
    // The message counts the 10 header bytes, at least 2 of deflate data and the 8 of the trailer.
    if (b.size < 10)
        return truncated(kind, 10 + 2 + trailerBytes, b.size, true);
    if (b.data[2] != 8)
        return broken(kind, QStringLiteral("damaged gzip header (compression method %1)").arg(b.data[2]));
    const uint8_t flags = b.data[3];
    if (flags & 0xE0)
        return broken(kind, QStringLiteral("damaged gzip header (reserved flags set)"));
    qint64 at = 10;
    // Uses the current value of at, so the size it reports includes the optional fields passed so
    // far.
    auto cut = [&] {
        return truncated(kind, at + 2 + trailerBytes, b.size, true);
    };
    if (flags & 0x04) { // FEXTRA
        if (at + 2 > b.size)
            return cut();
        // The field states its own length, which may carry at past the end; the tests that follow
        // compare at with the size before reading there.
        at += 2 + qint64(b.unsignedAt(at, 2, false));
    }
    // The order of the flags matters, because the name is stored before the comment.
    for (const uint8_t flag : {uint8_t(0x08), uint8_t(0x10)}) { // FNAME, FCOMMENT: zero-terminated
        if (!(flags & flag))
            continue;
        const void *zero = at < b.size ? std::memchr(b.data + at, 0, size_t(b.size - at)) : nullptr;
        if (!zero)
            return broken(kind, QStringLiteral("truncated gzip (header runs past the %1 bytes received)")
                                        .arg(groupedNumber(b.size)));
        at = static_cast<const uint8_t *>(zero) - b.data + 1;
    }
    if (flags & 0x02) // FHCRC
        at += 2;
    // The shortest deflate stream is 2 bytes (an empty fixed block).
    if (at + 2 + trailerBytes > b.size)
        return cut();
    const qint64 deflateBytes = b.size - at - trailerBytes;
    // In a cut file these last four bytes are really compressed data, so the number they form will
    // often be impossible for a stream of this length. That is what the test below looks for;
    // nothing is decompressed.
    const uint64_t isize = b.unsignedAt(b.size - 4, 4, false);
    // Deflate shrinks at most 1032:1 (a 258-byte match in about 2 bits); it grows at most by
    // stored blocks, 5 bytes for each 65,535 (RFC 1951 §3.2.4), plus its final bits.
    const uint64_t mostBytes = uint64_t(deflateBytes) * 1032 + 1032;
    // One million deflate bytes make up to 16 stored blocks, an overhead of 85 bytes, so the
    // trailer must state at least 999,915.
    const qint64 storedOverhead = 5 * ((deflateBytes + 65534) / 65535) + 5;
    const uint64_t fewestBytes = uint64_t(std::max<qint64>(0, deflateBytes - storedOverhead));
    // The upper bound is used only below 2^32, since a 32-bit length could not exceed a larger
    // one.
    if (isize < fewestBytes || (mostBytes < (uint64_t(1) << 32) && isize > mostBytes))
        return broken(kind, QStringLiteral("truncated gzip (the trailer's length %1 does not fit %2 compressed bytes)")
                                    .arg(groupedNumber(qint64(isize)), groupedNumber(deflateBytes)));
    return whole(kind);
}

// RFC 1950 §2.2: CMF (method 8, window up to 32 KiB), FLG with CMF x 256 + FLG a multiple of
// 31, no preset dictionary in a stream of its own; then deflate data and the Adler-32 checksum.
FrameCheckResult checkZlib(Bytes b)
{
    const char *kind = "zlib";
    // The header is recognised by its arithmetic: 0x78 0x9C is 30876, which is 996 x 31.
    if (b.size < 2 || (b.data[0] & 0x0F) != 8 || (b.data[0] >> 4) > 7 || (b.data[0] * 256 + b.data[1]) % 31 != 0 ||
        (b.data[1] & 0x20))
        return broken(kind, QStringLiteral("not a zlib stream (no zlib header)"));
    // Two bytes of header, the shortest deflate stream and the checksum. A zlib stream does not
    // store its length, so a longer one that was cut still passes.
    if (b.size < 2 + 2 + 4)
        return truncated(kind, 2 + 2 + 4, b.size, true);
    return whole(kind);
}

// MaybeRaw means that the name says ".raw" but the bytes have yet to confirm it; checkFrame
// settles it before choosing a checker.
enum class Kind { Other, Fits, Xisf, Raw, MaybeRaw, Jpeg, Tiff, Gzip, Zlib };

// The container or format is the last extension: ".fits.gz" is gzip, ".fits.z" zlib (the
// compressed BLOBs of INDI drivers), ".fits.fz" FITS with compressed tiles.
Kind kindOfFormat(const QString &format)
{
    // Empty parts are skipped, so ".fits" and "fits" give the same list, and case does not matter.
    const QStringList parts = format.toLower().split(u'.', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return Kind::Other;
    const QString &last = parts.last();
    if (last == QLatin1String("gz"))
        return Kind::Gzip;
    if (last == QLatin1String("z"))
        return Kind::Zlib;
    if (last == QLatin1String("fits") || last == QLatin1String("fit") || last == QLatin1String("fts") ||
        last == QLatin1String("fz"))
        return Kind::Fits;
    if (last == QLatin1String("xisf"))
        return Kind::Xisf;
    if (last == QLatin1String("jpg") || last == QLatin1String("jpeg"))
        return Kind::Jpeg;
    if (last == QLatin1String("raw"))
        return Kind::MaybeRaw;
    if (last == QLatin1String("tif") || last == QLatin1String("tiff"))
        return Kind::Tiff;
    return Kind::Other;
}

// Used when the format name does not decide. zlib is not recognised here, so it is only checked
// when the name ends in "z".
Kind kindOfBytes(Bytes b)
{
    if (b.startsWith("SIMPLE  ="))
        return Kind::Fits;
    if (b.startsWith("XISF0100"))
        return Kind::Xisf;
    if (b.startsWith("RAW1") || b.startsWith("RAW2") || b.startsWith("RAW3"))
        return Kind::Raw;
    if (b.size >= 3 && b.data[0] == 0xFF && b.data[1] == 0xD8 && b.data[2] == 0xFF)
        return Kind::Jpeg;
    if (b.size >= 4 &&
        ((b.data[0] == 'I' && b.data[1] == 'I' && (b.data[2] == 42 || b.data[2] == 43) && b.data[3] == 0) ||
         (b.data[0] == 'M' && b.data[1] == 'M' && b.data[2] == 0 && (b.data[3] == 42 || b.data[3] == 43))))
        return Kind::Tiff;
    if (b.size >= 2 && b.data[0] == 0x1F && b.data[1] == 0x8B)
        return Kind::Gzip;
    return Kind::Other;
}

} // namespace

QString groupedNumber(qint64 value)
{
    QString digits = QString::number(value < 0 ? -value : value);
    // Works from the right, so inserting a comma does not shift the places still to come: 1234567
    // becomes 1234,567 and then 1,234,567.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, u',');
    return value < 0 ? u'-' + digits : digits;
}

FrameCheckResult checkFrame(const char *bytes, qint64 size, const QString &format)
{
    // A null pointer or a negative size becomes an empty view and is reported as an empty frame.
    // The checkers can therefore count on at least one byte.
    const Bytes b{reinterpret_cast<const uint8_t *>(bytes), bytes ? std::max<qint64>(size, 0) : 0};
    if (b.size == 0)
        return {{}, QStringLiteral("empty frame")};
    Kind kind = kindOfFormat(format);
    // ".raw" is the bus RAW only when the bytes begin as one (or are a cut start of one).
    if (kind == Kind::MaybeRaw)
        kind = std::memcmp(b.data, "RAW", size_t(std::min<qint64>(b.size, 3))) == 0 ? Kind::Raw : Kind::Other;
    // A known extension wins over the content: JPEG bytes named ".fits" are refused as not being
    // FITS, while a ".raw" that does not begin as one is judged by its bytes.
    if (kind == Kind::Other)
        kind = kindOfBytes(b);
    switch (kind) {
    case Kind::Fits: return checkFits(b);
    case Kind::Xisf: return checkXisf(b);
    case Kind::Raw:
    case Kind::MaybeRaw: return checkRaw(b);
    case Kind::Jpeg: return checkJpeg(b);
    case Kind::Tiff: return checkTiff(b);
    case Kind::Gzip: return checkGzip(b);
    case Kind::Zlib: return checkZlib(b);
    case Kind::Other: break;
    }
    // An unrecognised kind gives an empty kind and no reason, so such a frame is not reported as
    // broken.
    return {};
}

} // namespace velnor::agents
