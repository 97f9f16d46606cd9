// libFuzzer target over the decoding route: gzip, the bus RAW format, FITS (CFITSIO), XISF and
// EXIF, then the statistics and the display conversion of whatever decoded. Camera raws (LibRaw)
// and the OpenCL kernel are outside; the route must give an image without pixels or a valid
// bitmap, never a crash.
#include "image/DisplayConversion.h"
#include "image/Exif.h"
#include "image/FITSImageRep.h"
#include "image/Gzip.h"
#include "image/RawImageRep.h"
#include "image/Statistics.h"
#include "image/XISFImageRep.h"

#include <cstdint>
#include <vector>

// Sanitizer defaults of this target (the environment's options come on top of them).
// CFITSIO sizes some allocations from header values it has not checked (a broken binary-table
// header has asked calloc for petabytes): such an allocation is refused, as outside the
// sanitizer, and CFITSIO reports an error. CFITSIO also loses a tile's buffer when a
// tile-compressed image has a broken tile (imcomp_decompress_tile, Rice and HCOMPRESS).
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libcfitsio.so\n";
}

namespace {

void exercise(const BitmapImageRep &rep)
{
    // Keep each input cheap: the conversion of a frame up to 4 megapixels.
    if (!rep.bitmapData() || rep.pixelsWide() * rep.pixelsHigh() > (1 << 22))
        return;
    const ImageStatistics stats = computeStatistics(rep, BayerRGGB, 2, ImageStatistics{});
    StretchParams p;
    p.bitsPerPixel = rep.bitsPerPixel();
    p.alphaFirst = rep.alphaFirst();
    p.blackPoint = stats.autoBlackPoint;
    p.whitePoint = stats.autoWhitePoint;
    for (int code : {BayerRGGB, BayerNone}) {
        p.debayer = code;
        const auto coefs = whiteBalance(stats.total4, true, code);
        p.redCoef = coefs[0];
        p.blueCoef = coefs[1];
        std::vector<uint8_t> out(size_t(rep.pixelsWide() * rep.pixelsHigh() * 3));
        convertToDisplay(rep, p, out.data());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (isGzip(bytes)) {
        if (Inflated inflated = inflateGzip(bytes, 64 << 20))
            bytes = inflated.bytes;
    }
    if (RawImageRep::canInitWithData(bytes)) {
        if (auto d = RawImageRep::initWithData(bytes))
            exercise(*d.rep);
    } else if (FITSImageRep::canInitWithData(bytes)) {
        if (auto d = FITSImageRep::initWithData(bytes)) {
            exercise(*d.rep);
            for (const auto &unit : d.rep->extensions())
                exercise(*unit);
        }
    } else if (XISFImageRep::canInitWithData(bytes)) {
        if (auto d = XISFImageRep::initWithData(bytes))
            exercise(*d.rep);
    } else {
        readExifProperties(bytes);
    }
    return 0;
}
