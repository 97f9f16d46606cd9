/*
 * Finds how many pixel values a frame file holds from its headers, without decoding the image.
 * probeFrameSize picks a reader by the first bytes, and falls back to Qt's image reader and then
 * LibRaw when no signature matches. FITS data, plain or gzipped, goes through one header walk that
 * sees only a ByteSource, so it need not know whether bytes come from disk or from an inflated
 * buffer. Sizes are multiplied as doubles and narrowed in one place, and a failure comes back as
 * the error text of the FrameSize.
 */
#include "modules/agents/solver/tools/FrameProbe.h"

#include <QFile>
#include <QImageReader>
#include <QRegularExpression>

#include <libraw/libraw.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace velnor::solver::local {

namespace {

constexpr qint64 kFitsBlock = 2880;
constexpr qint64 kCard = 80;
// What is inflated of a compressed FITS to find its image's header.
constexpr qint64 kInflatedWindow = 8 * 1024 * 1024;
// The most HDUs, and the most header blocks of one HDU, walked before giving up.
constexpr int kMaxHdus = 64;
// Bounds the work on a file that has no END card: 512 blocks of 36 cards are 18432 cards.
constexpr qint64 kMaxHeaderBlocks = 512;
constexpr qint64 kMaxXisfHeader = 4 * 1024 * 1024;

constexpr qint64 kSaturated = std::numeric_limits<qint64>::max();

// Products are formed in double because header values may overflow 64 bits. The limit sits just
// below 2^63, since converting a larger double to qint64 is undefined; such sizes saturate
// instead.
FrameSize sized(double pixels)
{
    FrameSize size;
    size.pixels = pixels >= 9.0e18 ? kSaturated : qint64(pixels);
    return size;
}

FrameSize unreadable(const QString &why)
{
    FrameSize size;
    size.error = why;
    return size;
}

// Bytes of the file (or its inflated start) from `offset`: fewer than asked at its end.
using ByteSource = std::function<QByteArray(qint64 offset, qint64 length)>;

// One FITS header's values that the walk needs.
struct FitsHeader
{
    qint64 length = 0; // the header's bytes, whole blocks
    QByteArray xtension;
    bool zimage = false;
    long long bitpix = 0, naxis = 0, pcount = 0, gcount = 1, znaxis = 0;
    std::vector<double> axes, zaxes;
};

// The value of a card ("KEY     = value / comment"), trimmed, quotes kept.
QByteArray cardValue(const QByteArray &card)
{
    if (card.size() < 10 || card.at(8) != '=')
        return {};
    QByteArray value = card.mid(10);
    bool quoted = false;
    // A slash inside quotes belongs to the string and does not start the comment. A doubled quote,
    // the FITS escape, toggles twice and leaves the state as it was.
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value.at(i) == '\'')
            quoted = !quoted;
        else if (value.at(i) == '/' && !quoted) {
            value.truncate(i);
            break;
        }
    }
    return value.trimmed();
}

// Reads whole blocks from `at` until the END card, keeping only the values the walk needs. On
// failure it returns nothing and sets `error`.
std::optional<FitsHeader> readFitsHeader(const ByteSource &source, qint64 at, QString &error)
{
    FitsHeader header;
    for (qint64 block = 0; block < kMaxHeaderBlocks; ++block) {
        const QByteArray bytes = source(at + block * kFitsBlock, kFitsBlock);
        // Headers are padded to whole blocks, so a short read means the source ended first.
        if (bytes.size() < kFitsBlock) {
            error = QStringLiteral("its FITS header ends before its END card");
            return std::nullopt;
        }
        for (qint64 c = 0; c < kFitsBlock; c += kCard) {
            const QByteArray card = bytes.mid(c, kCard);
            const QByteArray key = card.left(8).trimmed();
            if (key == "END") {
                header.length = (block + 1) * kFitsBlock;
                return header;
            }
            const QByteArray value = cardValue(card);
            bool number = false;
            const long long whole = value.toLongLong(&number);
            // Gives the axis number in a key, such as 2 for NAXIS2, or 0 when the suffix is no
            // number from 1 to 999. The upper bound also limits how far a card can make the
            // vectors grow.
            auto axisIndex = [&key](const char *prefix) {
                const QByteArray rest = key.mid(qsizetype(qstrlen(prefix)));
                bool valid = false;
                const int n = rest.toInt(&valid);
                return valid && n >= 1 && n <= 999 ? n : 0;
            };
            if (key == "XTENSION")
                header.xtension = value;
            else if (key == "ZIMAGE")
                header.zimage = value == "T";
            else if (key == "BITPIX" && number)
                header.bitpix = whole;
            else if (key == "NAXIS" && number)
                header.naxis = whole;
            else if (key == "ZNAXIS" && number)
                header.znaxis = whole;
            else if (key == "PCOUNT" && number)
                header.pcount = whole;
            else if (key == "GCOUNT" && number)
                header.gcount = whole;
            else if (key.startsWith("ZNAXIS") && number) {
                if (const int n = axisIndex("ZNAXIS")) {
                    if (header.zaxes.size() < size_t(n))
                        header.zaxes.resize(size_t(n), 0);
                    header.zaxes[size_t(n - 1)] = double(whole);
                }
            } else if (key.startsWith("NAXIS") && number) {
                if (const int n = axisIndex("NAXIS")) {
                    if (header.axes.size() < size_t(n))
                        header.axes.resize(size_t(n), 0);
                    header.axes[size_t(n - 1)] = double(whole);
                }
            }
        }
    }
    error = QStringLiteral("its FITS header is longer than %1 blocks").arg(kMaxHeaderBlocks);
    return std::nullopt;
}

// Multiplies the first `count` axes, and gives 0 when there are none or fewer were listed than
// declared. An axis whose card was missing between others stays 0 and makes the product 0 too.
double axesProduct(const std::vector<double> &axes, long long count)
{
    if (count <= 0 || axes.size() < size_t(count))
        return 0;
    double product = 1;
    for (long long i = 0; i < count; ++i)
        product *= std::max(0.0, axes[size_t(i)]);
    return product;
}

// The first HDU holding an image, as the image core decodes it.
FrameSize probeFits(const ByteSource &source)
{
    qint64 at = 0;
    for (int hdu = 0; hdu < kMaxHdus; ++hdu) {
        QString error;
        const std::optional<FitsHeader> header = readFitsHeader(source, at, error);
        if (!header)
            return unreadable(error);
        // The primary HDU carries no XTENSION card, so it counts as an image by position. The
        // value keeps its quotes and padding, hence contains() rather than a comparison.
        const bool image = hdu == 0 || header->xtension.contains("IMAGE");
        if (image && header->naxis > 0) {
            const double pixels = axesProduct(header->axes, header->naxis);
            if (pixels > 0)
                return sized(pixels);
        }
        // A tile-compressed image is stored in a binary table: NAXISn describe the table, while
        // ZNAXISn hold the dimensions of the image itself.
        if (header->zimage && header->znaxis > 0) {
            const double pixels = axesProduct(header->zaxes, header->znaxis);
            if (pixels > 0)
                return sized(pixels);
        }
        // The data to skip: |BITPIX|/8 x GCOUNT x (PCOUNT + the product of the axes), in blocks.
        const double data = double(std::llabs(header->bitpix) / 8) * double(std::max(1LL, header->gcount)) *
                            (double(header->pcount) + axesProduct(header->axes, header->naxis));
        // The cap is tested before the conversion below, so the block count and the running offset
        // stay within 64 bits.
        if (!std::isfinite(data) || data < 0 || data > 1.0e15)
            return unreadable(QStringLiteral("its FITS data size is not usable"));
        // Data is padded to whole blocks, so the division rounds up. A table of BITPIX 8 with axes
        // 100 and 50 and no PCOUNT has 5000 bytes, which take 2 blocks, and the next header starts
        // 5760 bytes after the data began.
        const qint64 blocks = (qint64(data) + kFitsBlock - 1) / kFitsBlock;
        at += header->length + blocks * kFitsBlock;
    }
    return unreadable(QStringLiteral("no image within its first %1 FITS HDUs").arg(kMaxHdus));
}

// The start of a gzip (or zlib) stream, inflated up to `window` bytes.
QByteArray inflateStart(QFile &file, qint64 window, QString &error)
{
    z_stream stream{};
    // 15 asks for the largest window, and adding 32 lets zlib recognise a gzip or zlib header by
    // itself.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) {
        error = QStringLiteral("zlib does not start");
        return {};
    }
    QByteArray out(qsizetype(window), Qt::Uninitialized);
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(window);
    int status = Z_OK;
    // Declared outside the loop because next_in points into it until inflate has consumed it all.
    QByteArray chunk;
    // Stops when the window is full, the stream ends, inflate reports an error or the file runs
    // out. A partial result is fine, as only the headers near the start are wanted.
    while (stream.avail_out > 0 && status == Z_OK) {
        if (stream.avail_in == 0) {
            chunk = file.read(256 * 1024);
            if (chunk.isEmpty())
                break;
            stream.next_in = reinterpret_cast<Bytef *>(chunk.data());
            stream.avail_in = uInt(chunk.size());
        }
        status = inflate(&stream, Z_NO_FLUSH);
    }
    // The buffer was allocated uninitialised, so it is cut to the bytes inflate really wrote.
    out.truncate(qsizetype(window - stream.avail_out));
    inflateEnd(&stream);
    // Z_BUF_ERROR only says that no progress was possible, which is not taken as damage.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        error = QStringLiteral("its compressed data is damaged");
    return out;
}

FrameSize probeXisf(QFile &file)
{
    // "XISF0100", the header's length (32 bits, little-endian), 4 reserved bytes, the XML header.
    file.seek(8);
    const QByteArray lengthBytes = file.read(4);
    if (lengthBytes.size() < 4)
        return unreadable(QStringLiteral("its XISF header is cut short"));
    // The cast through uchar keeps bytes above 0x7f from being sign-extended. The bytes 10 27 00
    // 00 (hex) give 10000.
    const quint32 length = quint32(uchar(lengthBytes[0])) | quint32(uchar(lengthBytes[1])) << 8 |
                           quint32(uchar(lengthBytes[2])) << 16 | quint32(uchar(lengthBytes[3])) << 24;
    // The length comes from the file, so it is checked before that much is read into memory.
    if (length > kMaxXisfHeader)
        return unreadable(QStringLiteral("its XISF header is larger than %1 bytes").arg(kMaxXisfHeader));
    file.seek(16);
    const QString xml = QString::fromUtf8(file.read(length));
    // Excluding ">" keeps the match inside one tag, so the geometry belongs to an Image element;
    // the first one that has it is used.
    static const QRegularExpression geometry(QStringLiteral("<Image\\b[^>]*\\bgeometry\\s*=\\s*\"([^\"]*)\""));
    const QRegularExpressionMatch match = geometry.match(xml);
    if (!match.hasMatch())
        return unreadable(QStringLiteral("its XISF header names no image geometry"));
    double pixels = 1;
    // The parts are dimensions and channel count, multiplied alike: "4000:3000:3" gives 36000000.
    // An empty part fails to convert and is refused.
    for (const QString &part : match.captured(1).split(QLatin1Char(':'))) {
        bool valid = false;
        const double n = part.toDouble(&valid);
        if (!valid || n < 0)
            return unreadable(QStringLiteral("its XISF geometry is not usable"));
        pixels *= n;
    }
    return sized(pixels);
}

FrameSize probeBusRaw(const QByteArray &head)
{
    if (head.size() < 12)
        return unreadable(QStringLiteral("its RAW header is cut short"));
    auto word = [&head](int at) {
        return double(quint32(uchar(head[at])) | quint32(uchar(head[at + 1])) << 8 |
                      quint32(uchar(head[at + 2])) << 16 | quint32(uchar(head[at + 3])) << 24);
    };
    // The words are already doubles, so two large 32-bit values multiply without wrapping. The
    // signature's fourth character, '3', means three values per pixel.
    return sized(word(4) * word(8) * (head.at(3) == '3' ? 3 : 1));
}

FrameSize probeCameraRaw(const QString &path)
{
    // LibRaw's object is large: never on the stack. Opening reads the metadata only.
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    const QByteArray name = QFile::encodeName(path);
    if (raw->open_file(name.constData()) != LIBRAW_SUCCESS)
        return unreadable(QStringLiteral("it is no format whose size can be read"));
    const auto &sizes = raw->imgdata.sizes;
    // The full sensor area may include margins outside the visible image, so the larger of the two
    // is taken.
    const double pixels =
            std::max(double(sizes.raw_width) * double(sizes.raw_height), double(sizes.width) * double(sizes.height));
    return sized(pixels * 3); // developed as RGB
}

} // namespace

FrameSize probeFrameSize(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unreadable(file.errorString());
    // Peeking leaves the position at the start, which inflateStart relies on since it reads on
    // without seeking.
    const QByteArray head = file.peek(16);
    if (head.size() >= 2 && uchar(head[0]) == 0x1f && uchar(head[1]) == 0x8b) {
        QString error;
        const QByteArray inflated = inflateStart(file, kInflatedWindow, error);
        if (!error.isEmpty())
            return unreadable(error);
        if (!inflated.startsWith("SIMPLE  ="))
            return unreadable(QStringLiteral("its compressed data is no FITS frame"));
        return probeFits([&inflated](qint64 offset, qint64 length) {
            // Beyond the inflated window no bytes are returned, which readFitsHeader reports as a
            // header cut short.
            return offset >= inflated.size() ? QByteArray() : inflated.mid(qsizetype(offset), qsizetype(length));
        });
    }
    if (head.startsWith("SIMPLE  ="))
        return probeFits([&file](qint64 offset, qint64 length) {
            if (!file.seek(offset))
                return QByteArray();
            return file.read(length);
        });
    if (head.startsWith("XISF0100"))
        return probeXisf(file);
    if (head.startsWith("RAW1") || head.startsWith("RAW2") || head.startsWith("RAW3"))
        return probeBusRaw(file.peek(12));
    // The readers below open the file again by its path, so this handle is no longer needed.
    file.close();
    QImageReader reader(path);
    // The format is judged by content, so a misleading file extension does not matter. When Qt
    // can't tell a valid size, LibRaw gets its turn.
    reader.setDecideFormatFromContent(true);
    if (reader.canRead()) {
        const QSize size = reader.size();
        if (size.isValid())
            return sized(double(size.width()) * double(size.height()));
    }
    return probeCameraRaw(path);
}

} // namespace velnor::solver::local
