#pragma once

// JPEG frames of a streaming batch into one Motion-JPEG AVI (AVI 1.0, the layout every player reads):
//
//   RIFF 'AVI '
//     LIST 'hdrl'
//       'avih'  main header: µs per frame, frame count, size, one stream, has an index
//       LIST 'strl'
//         'strh'  'vids' / 'MJPG', rate, length
//         'strf'  BITMAPINFOHEADER, 'MJPG', 24 bits
//     LIST 'movi'   one '00dc' chunk per frame (padded to an even size)
//   'idx1'          one entry per frame: key frame, offset from the 'movi' type, size
//
// The headers (all the sizes and counts) are reserved at the start of a SafeFile and written at finish(); the
// index is written then too. The frame rate is that of the frames' time stamps (the mean interval), or the
// nominal interval given at the start when there is one frame. The first frame sets the size (read from the
// JPEG's start-of-frame marker); frames of another size, and anything that is no JPEG, are refused. AVI 1.0
// addresses its chunks with 32-bit offsets, and older readers stop at 1 GiB: a frame that would grow the file past
// kMaxAviBytes is refused, and the caller can start another file.

#include "modules/agents/imager/Result.h"
#include "modules/agents/imager/SafeFile.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <vector>

namespace velnor::agents::imager {

constexpr int64_t kMaxAviBytes = int64_t(1) << 30; // 1 GiB
constexpr size_t kAviHeadBytes = 224;              // RIFF, LIST hdrl (avih, strl), LIST movi headers

struct JpegSize
{
    int width = 0, height = 0;
};
// The size in a JPEG's start-of-frame marker; failure when the bytes are no JPEG or have none.
Result<JpegSize> jpegSize(const QByteArray &jpeg);

class AviWriter
{
public:
    // `nominalFrameSeconds`: the interval when the frames' times cannot give one (a single frame).
    AviWriter(std::unique_ptr<SafeFile> file, double nominalFrameSeconds);

    Status add(const QByteArray &jpeg, int64_t utcMilliseconds);
    Status finish();

    int frameCount() const { return static_cast<int>(index_.size()); }
    int64_t firstFrameMs() const { return firstFrameMs_; }
    SafeFile &file() { return *file_; }
    std::unique_ptr<SafeFile> release() { return std::move(file_); }

private:
    struct IndexEntry
    {
        uint32_t offset; // from the 'movi' type field
        uint32_t size;
    };

    std::unique_ptr<SafeFile> file_;
    double nominalFrameSeconds_;
    Status failed_;
    JpegSize size_;
    uint32_t largestFrame_ = 0;
    int64_t firstFrameMs_ = 0, lastFrameMs_ = 0;
    std::vector<IndexEntry> index_;
};

} // namespace velnor::agents::imager
