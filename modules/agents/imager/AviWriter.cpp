/*
 * Appends JPEG frames to a file as AVI chunks, then closes the file with an index and fills in the
 * header reserved at its start. The constructor reserves the head, each add() checks a frame
 * before writing its chunk and noting its offset and size, and finish() turns those notes into the
 * index and the totals. A frame refused by the checks leaves the writer usable, but a failed write
 * is kept in failed_ and returned by later calls. finish() comes last, because the index must
 * follow the last chunk.
 */
#include "modules/agents/imager/AviWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace velnor::agents::imager {

namespace {

constexpr size_t kMoviTypeOffset = 220; // where 'movi' stands; index offsets count from it
constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAviifKeyFrame = 0x10;

// A zero-filled buffer written at fixed offsets, so header fields that are never set read as 0.
// Offsets are not checked against the size.
class Bytes
{
public:
    explicit Bytes(size_t size)
        : bytes_(size, 0)
    {}
    void u32(size_t at, uint32_t value)
    {
        // Low byte first whatever the host's byte order, as RIFF requires: 0x01020304 is stored as
        // 04 03 02 01.
        for (int i = 0; i < 4; ++i)
            bytes_[at + i] = static_cast<char>(value >> (8 * i));
    }
    void u16(size_t at, uint16_t value)
    {
        bytes_[at] = static_cast<char>(value);
        bytes_[at + 1] = static_cast<char>(value >> 8);
    }
    void fourcc(size_t at, const char (&code)[5]) { std::memcpy(bytes_.data() + at, code, 4); }
    const char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

// JPEG stores its numbers high byte first: 04 38 gives 1080. The caller makes sure that at + 1 is
// inside the array.
uint16_t loadBe16(const QByteArray &bytes, qsizetype at)
{
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

} // namespace

// Walks the marker segments from the start-of-image marker until a frame header gives the size,
// without decoding anything.
Result<JpegSize> jpegSize(const QByteArray &jpeg)
{
    if (jpeg.size() < 4 || static_cast<uint8_t>(jpeg[0]) != 0xff || static_cast<uint8_t>(jpeg[1]) != 0xd8)
        return Result<JpegSize>::failure("not a JPEG frame (no start-of-image marker)");
    qsizetype at = 2;
    while (at + 4 <= jpeg.size()) {
        if (static_cast<uint8_t>(jpeg[at]) != 0xff)
            break;
        const uint8_t marker = static_cast<uint8_t>(jpeg[at + 1]);
        if (marker == 0xff) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) { // markers without a length
            at += 2;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda)
            break; // end of image, or the scan, before any frame header
        const uint16_t length = loadBe16(jpeg, at + 2);
        // 0xc4, 0xc8 and 0xcc lie in the same range but are not frame headers, so they are skipped
        // by their length.
        const bool startOfFrame =
                marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (startOfFrame) {
            // Height is at bytes 5 and 6 from the marker and width at 7 and 8, so nine bytes must
            // be present.
            if (length < 7 || at + 2 + 7 > jpeg.size())
                break;
            const JpegSize size{loadBe16(jpeg, at + 7), loadBe16(jpeg, at + 5)};
            if (size.width == 0 || size.height == 0)
                break;
            return Result<JpegSize>::success(size);
        }
        if (length < 2)
            break;
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // leads to the next marker at 20.
        at += 2 + length;
    }
    return Result<JpegSize>::failure("not a JPEG frame (no usable start-of-frame marker)");
}

AviWriter::AviWriter(std::unique_ptr<SafeFile> file, double nominalFrameSeconds)
    : file_(std::move(file))
    , nominalFrameSeconds_(nominalFrameSeconds)
{
    // Without a file the failure is set here, so add() and finish() return before they touch
    // file_.
    if (!file_)
        failed_ = Status::failure("storage: no file");
    else
        failed_ = file_->reserveHead(kAviHeadBytes);
}

Status AviWriter::add(const QByteArray &jpeg, int64_t utcMilliseconds)
{
    if (!failed_.ok())
        return failed_;
    const Result<JpegSize> size = jpegSize(jpeg);
    if (!size.ok())
        return Status::failure(size.error);
    if (!index_.empty() && (size.value.width != size_.width || size.value.height != size_.height))
        return Status::failure("frame " + std::to_string(size.value.width) + " x " + std::to_string(size.value.height) +
                               " differs from the video's " + std::to_string(size_.width) + " x " +
                               std::to_string(size_.height));
    // Chunks start at even offsets, so an odd frame takes one more byte: 1001 becomes 1002.
    const int64_t padded = jpeg.size() + (jpeg.size() & 1);
    // The file as it would end with this frame: its chunk, and the index of every frame.
    const int64_t end = file_->size() + 8 + padded + 8 + int64_t(index_.size() + 1) * 16;
    if (end > kMaxAviBytes)
        return Status::failure("the AVI would grow past 1 GiB");

    // Set only once the first frame has passed the checks, so a refused one doesn't fix the
    // video's size.
    if (index_.empty()) {
        size_ = size.value;
        firstFrameMs_ = utcMilliseconds;
    }
    // Taken before the append, so it points at the chunk's header. The first chunk, at 224, gets
    // offset 4.
    const auto offset = static_cast<uint32_t>(file_->size() - static_cast<int64_t>(kMoviTypeOffset));
    Bytes chunk(8);
    chunk.fourcc(0, "00dc");
    chunk.u32(4, static_cast<uint32_t>(jpeg.size()));
    Status status = file_->append(chunk.data(), chunk.size());
    if (status.ok())
        status = file_->append(jpeg.constData(), static_cast<size_t>(jpeg.size()));
    if (status.ok() && padded != jpeg.size())
        status = file_->append("\0", 1);
    if (!status.ok()) {
        failed_ = status;
        return status;
    }
    // The size leaves out the padding byte, and the entry is added only after the whole chunk was
    // written.
    index_.push_back({offset, static_cast<uint32_t>(jpeg.size())});
    largestFrame_ = std::max(largestFrame_, static_cast<uint32_t>(jpeg.size()));
    lastFrameMs_ = utcMilliseconds;
    return Status::success();
}

Status AviWriter::finish()
{
    if (!failed_.ok())
        return failed_;
    if (index_.empty()) {
        file_->discard();
        failed_ = Status::failure("no frames recorded");
        return failed_;
    }
    // Taken before the index is appended, because 'idx1' lies outside the 'movi' list.
    const int64_t moviEnd = file_->size();

    Bytes index(8 + index_.size() * 16);
    index.fourcc(0, "idx1");
    index.u32(4, static_cast<uint32_t>(index_.size() * 16));
    for (size_t i = 0; i < index_.size(); ++i) {
        const size_t at = 8 + i * 16;
        index.fourcc(at, "00dc");
        index.u32(at + 4, kAviifKeyFrame);
        index.u32(at + 8, index_[i].offset);
        index.u32(at + 12, index_[i].size);
    }
    Status status = file_->append(index.data(), index.size());
    if (!status.ok()) {
        failed_ = status;
        return status;
    }

    double interval = nominalFrameSeconds_;
    // N frames span N - 1 intervals: 11 frames over 5000 ms give 0.5 s. Time stamps that don't
    // advance fall back to the nominal interval.
    if (index_.size() > 1 && lastFrameMs_ > firstFrameMs_)
        interval = double(lastFrameMs_ - firstFrameMs_) / 1000.0 / double(index_.size() - 1);
    // The lower bound of 1 keeps the division below from dividing by zero.
    const auto microsecondsPerFrame =
            static_cast<uint32_t>(std::clamp(std::llround(interval * 1e6), 1LL, 0x7fffffffLL));
    const auto frames = static_cast<uint32_t>(index_.size());
    const auto width = static_cast<uint32_t>(size_.width);
    const auto height = static_cast<uint32_t>(size_.height);
    const double framesPerSecond = 1e6 / microsecondsPerFrame;
    // Capped because converting a double beyond the uint32_t range is undefined.
    const auto maxBytesPerSecond =
            static_cast<uint32_t>(std::min(double(largestFrame_) * framesPerSecond, double(0xffffffffu)));

    Bytes head(kAviHeadBytes);
    head.fourcc(0, "RIFF");
    // RIFF sizes leave out the 8 bytes of the tag and the size field itself. The index is already
    // appended and so is counted.
    head.u32(4, static_cast<uint32_t>(file_->size() - 8));
    head.fourcc(8, "AVI ");
    head.fourcc(12, "LIST");
    // From 'hdrl' at 20 up to the 'movi' list at 212; adding a header field would shift this and
    // the fixed offsets after it.
    head.u32(16, 192);
    head.fourcc(20, "hdrl");
    head.fourcc(24, "avih");
    head.u32(28, 56);
    head.u32(32, microsecondsPerFrame);
    head.u32(36, maxBytesPerSecond);
    head.u32(40, 0); // padding granularity
    head.u32(44, kAvifHasIndex);
    head.u32(48, frames);
    head.u32(52, 0); // initial frames
    head.u32(56, 1); // streams
    head.u32(60, largestFrame_ + 8);
    head.u32(64, width);
    head.u32(68, height);
    head.fourcc(88, "LIST");
    head.u32(92, 116);
    head.fourcc(96, "strl");
    head.fourcc(100, "strh");
    head.u32(104, 56);
    head.fourcc(108, "vids");
    head.fourcc(112, "MJPG");
    head.u32(128, microsecondsPerFrame); // scale: rate / scale = frames per second
    head.u32(132, 1000000);              // rate
    head.u32(140, frames);               // length
    head.u32(144, largestFrame_ + 8);
    head.u32(148, 0xffffffffu); // quality: default
    head.u16(160, static_cast<uint16_t>(std::min(width, 32767u)));
    head.u16(162, static_cast<uint16_t>(std::min(height, 32767u)));
    head.fourcc(164, "strf");
    head.u32(168, 40);
    head.u32(172, 40);
    head.u32(176, width);
    head.u32(180, height);
    head.u16(184, 1);  // planes
    head.u16(186, 24); // bits per pixel once decoded
    head.fourcc(188, "MJPG");
    head.u32(192, width * height * 3);
    head.fourcc(212, "LIST");
    // With one frame of 1001 bytes moviEnd is 1234, giving 1014: the 4-byte type and a chunk of
    // 1010.
    head.u32(216, static_cast<uint32_t>(moviEnd - 216 - 4));
    head.fourcc(220, "movi");
    status = file_->finishHead(head.data(), head.size());
    if (!status.ok())
        failed_ = status;
    return status;
}

} // namespace velnor::agents::imager
