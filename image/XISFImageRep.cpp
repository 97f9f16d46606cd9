/*
 * Turns the bytes of an XISF file into a bitmap that the base class can show. `initWithData`
 * checks the preamble, hands the XML to `parseHeader`, and then tests the resulting `Header`
 * against the real file size before it touches a pixel. Zero in a header field stands for "absent
 * or unreadable" throughout, so one test rejects incomplete headers. Samples already in a
 * displayable layout are used where they lie in the file; the rest are rewritten in parallel as
 * interleaved samples of 8 or 16 bits.
 */
#include "image/XISFImageRep.h"

#include "image/Parallel.h"
#include "image/Samples.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>

namespace {

// Text that is no whole number, or does not fit in 64 bits, gives 0, which `initWithData` treats
// as a missing field.
qint64 decimal(const QString &text)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    return ok ? v : 0;
}

// Float samples: 0..1 to 0..65535 (times 65535 in the sample's own precision, integer part),
// clamped; NaN becomes 0, so no non-finite or huge value reaches the integer conversion.
template<class F>
uint16_t floatTo16(F v)
{
    // For example 0.5 becomes 32767.5 and is cut to 32767.
    const F q = v * F(65535);
    // Written as a negated comparison because comparisons with NaN are false: `q <= 0` would let
    // NaN through to the conversion below.
    if (!(q > 0))
        return 0;
    if (q >= F(65535))
        return 65535;
    return uint16_t(q);
}

// UInt32 samples: the full range 0..4294967295 scaled to 0..65535 (4294967295 / 65535 = 65537
// exactly), so a sample never wraps to its low 16 bits.
uint16_t uint32To16(uint32_t v)
{
    // 65536 still gives 0, 65537 gives 1, and 4294967295 gives 65535.
    return uint16_t(std::min<uint32_t>(v / 65537u, 65535u));
}

} // namespace

bool XISFImageRep::canInitWithData(const QByteArray &data)
{
    return data.size() >= 8 && data.startsWith("XISF0100");
}

// Reads the XML as a stream and never fails: fields it does not find keep their defaults, and the
// caller decides whether they are enough for an image.
XISFImageRep::Header XISFImageRep::parseHeader(const QByteArray &xml)
{
    Header h;
    h.metadata.append({QStringLiteral("key"), QStringLiteral("value"), QStringLiteral("comment")});
    QXmlStreamReader reader(xml);
    // Without namespace processing, element names are compared as written, and a prefix would
    // count as part of the name.
    reader.setNamespaceProcessing(false);
    // The row being built between a start tag and the next end tag; text in between may still
    // replace its middle entry.
    std::optional<QStringList> triplet;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QString element = reader.qualifiedName().toString();
            const QXmlStreamAttributes a = reader.attributes();
            auto has = [&](const char *n) {
                return a.hasAttribute(QLatin1String(n));
            };
            auto value = [&](const char *n) {
                return a.value(QLatin1String(n)).toString();
            };
            if (element == QLatin1String("Image") && !a.isEmpty()) {
                if (has("geometry")) {
                    // "6000:4000:3" gives width 6000, height 4000 and depth 3; a part left out
                    // becomes 0 and the image is refused later.
                    const QStringList parts = value("geometry").split(u':', Qt::SkipEmptyParts);
                    h.width = parts.size() > 0 ? decimal(parts[0]) : 0;
                    h.height = parts.size() > 1 ? decimal(parts[1]) : 0;
                    h.depth = parts.size() > 2 ? decimal(parts[2]) : 0;
                    h.metadata.append({QStringLiteral("Image:geometry"), value("geometry"), QString()});
                }
                if (has("sampleFormat")) {
                    // The size of the code is the number of bytes per sample and a minus sign
                    // marks floating point. An unknown name leaves the code as it was, 0 at the
                    // start.
                    const QString f = value("sampleFormat");
                    if (f == QLatin1String("UInt8"))
                        h.sampleCode = 1;
                    else if (f == QLatin1String("UInt16"))
                        h.sampleCode = 2;
                    else if (f == QLatin1String("UInt32"))
                        h.sampleCode = 4;
                    else if (f == QLatin1String("Float32"))
                        h.sampleCode = -4;
                    else if (f == QLatin1String("Float64"))
                        h.sampleCode = -8;
                    h.metadata.append({QStringLiteral("Image:sampleFormat"), f, QString()});
                }
                if (has("pixelStorage")) {
                    if (value("pixelStorage") == QLatin1String("Normal"))
                        h.planar = false;
                    h.metadata.append({QStringLiteral("Image:pixelStorage"), value("pixelStorage"), QString()});
                }
                if (has("colorSpace"))
                    h.metadata.append({QStringLiteral("Image:colorSpace"), value("colorSpace"), QString()});
                if (has("location")) {
                    // "attachment:4096:48000000" gives offset 4096. The size part is not used:
                    // `initWithData` computes the block length from geometry and sample format.
                    const QStringList parts = value("location").split(u':', Qt::SkipEmptyParts);
                    if (!parts.isEmpty() && parts[0] == QLatin1String("attachment"))
                        h.offset = parts.size() > 1 ? decimal(parts[1]) : 0;
                }
            } else if (element == QLatin1String("FITSKeyword")) {
                if (has("name") && has("value") && has("comment"))
                    triplet = QStringList{QStringLiteral("FITS:") + value("name"), value("value"), value("comment")};
            } else if (element == QLatin1String("Property")) {
                // A missing value attribute is allowed here, since the value may come as the
                // element's text instead.
                if (has("id") && has("type"))
                    triplet = QStringList{value("id"), value("value"), value("type")};
            } else if (element == QLatin1String("ColorFilterArray")) {
                if (has("pattern"))
                    triplet = QStringList{QStringLiteral("ColorFilterArray"), value("pattern"), QString()};
            }
        } else if (token == QXmlStreamReader::Characters) {
            // Each piece of text replaces the value; whitespace between elements is no value.
            if (triplet && !reader.isWhitespace())
                (*triplet)[1] = reader.text().toString();
        } else if (token == QXmlStreamReader::EndElement) {
            if (triplet) {
                h.metadata.append(*triplet);
                triplet.reset();
            }
        }
    }
    // A parse error ends the header: what was collected before it counts.
    return h;
}

Decoded<XISFImageRep> XISFImageRep::initWithData(const QByteArray &data)
{
    // The length field at byte 8 and the header start at byte 16 are only readable once 16 bytes
    // are known to exist.
    if (!canInitWithData(data) || data.size() < 16)
        return {nullptr, QStringLiteral("XISF file shorter than its 16-byte preamble")};
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    // Held in 64 signed bits, so lengths above 2147483647 stay positive in the comparison below.
    const qint64 headerLength = loadLE<uint32_t>(bytes + 8);
    if (headerLength > data.size() - 16)
        return {nullptr, QStringLiteral("XISF header runs past the end of the file")};
    const Header h = parseHeader(data.mid(16, headerLength));
    if (!h.width || !h.height || !h.depth || !h.sampleCode || !h.offset)
        return {nullptr, QStringLiteral("XISF header without a usable image (geometry, sample format, attachment)")};

    const int sampleBytes = std::abs(h.sampleCode);
    // With depth 4 the first three planes are shown and the fourth is skipped, though it still
    // counts in the block size. Depths such as 2 or 5 give 0 and are refused.
    const int channels = h.depth == 1 ? 1 : (h.depth == 3 || h.depth == 4) ? 3 : 0;
    // A single channel has the same layout in both storages, so it is never treated as
    // interleaved.
    const bool interleaved = !h.planar && h.depth > 1;
    // Interleaved storage is read for 3 channels of UInt8 or UInt16 only.
    if (!channels || (interleaved && (h.depth != 3 || (h.sampleCode != 1 && h.sampleCode != 2))))
        return {nullptr,
                QStringLiteral("XISF layout not shown (%1 channels, sample code %2)").arg(h.depth).arg(h.sampleCode)};
    // The block holds width x height x depth samples; all of it must be in the file.
    const qint64 planeSamples = checkedPixelBytes(h.width, h.height, 1);
    const qint64 blockBytes = checkedPixelBytes(h.width, h.height, h.depth * sampleBytes);
    // The offset is checked first, and the length is compared with what remains after it, because
    // offset + length could overflow.
    if (planeSamples < 0 || blockBytes < 0 || h.offset < 0 || h.offset > data.size() ||
        blockBytes > data.size() - h.offset)
        return {nullptr, QStringLiteral("XISF image block runs past the end of the file")};

    // The constructor is private, which rules out `std::make_shared`.
    std::shared_ptr<XISFImageRep> rep(new XISFImageRep);
    rep->m_metadata = h.metadata;
    const uint8_t *src = bytes + h.offset;
    const int outBytes = sampleBytes == 1 ? 1 : 2;
    const int bitsPerPixel = channels * outBytes * 8;
    const qint64 n = planeSamples;
    // Taken when neither the sample values nor their order need changing. What passes this point
    // is planar colour, UInt32 or floating point.
    if ((sampleBytes == 1 || h.sampleCode == 2) && (channels == 1 || interleaved)) {
        // The file's own bytes: the copy of the QByteArray shares them and keeps them alive.
        auto storage = std::make_shared<const QByteArray>(data);
        const auto *own = reinterpret_cast<const uint8_t *>(storage->constData()) + h.offset;
        rep->setBitmap(h.width, h.height, bitsPerPixel, channels, false, storage, own);
        return {rep, {}};
    }
    auto buffer = allocatePixels(checkedPixelBytes(h.width, h.height, channels * outBytes));
    if (!buffer)
        return {nullptr, QStringLiteral("no memory for the XISF image")};
    uint8_t *out = buffer.get();
    // Source sample of pixel i, channel c (planar: plane after plane).
    const int code = h.sampleCode;
    // Each pixel writes only its own output samples, so ranges may run in any order without
    // locking.
    parallelFor(n, 1 << 16, [&](int64_t begin, int64_t end) {
        for (int c = 0; c < channels; ++c) {
            // Plane c begins c * n samples into the block: for 6000 x 4000 Float32, plane 1 starts
            // 96000000 bytes in.
            const uint8_t *plane = src + c * n * sampleBytes;
            for (int64_t i = begin; i < end; ++i) {
                const uint8_t *s = plane + i * sampleBytes;
                // The output is interleaved: channel 1 of pixel 2 in a colour picture is sample 7.
                const int64_t o = i * channels + c;
                switch (code) {
                case 1: out[o] = *s; break;
                case 2: storeSample16(out + 2 * o, loadSample16(s)); break;
                case 4: storeSample16(out + 2 * o, uint32To16(loadLE<uint32_t>(s))); break;
                case -4: storeSample16(out + 2 * o, floatTo16(loadLE<float>(s))); break;
                // Only -8, Float64, is left for this case.
                default: storeSample16(out + 2 * o, floatTo16(loadLE<double>(s))); break;
                }
            }
        }
    });
    rep->setBitmap(h.width, h.height, bitsPerPixel, channels, false, buffer, out);
    return {rep, {}};
}
