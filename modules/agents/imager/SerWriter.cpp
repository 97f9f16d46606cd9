/*
 * Writes RAW camera frames as one SER video. The constructor reserves room for the header, each
 * accepted frame appends its pixels and notes its time, and finishing appends the times as a
 * trailer and then fills in the header, whose frame count is known only then. The first frame
 * fixes the format that later ones must match. A storage failure is kept in failed_ and returned
 * by later calls, while a frame refused for its content leaves the recording open for the next
 * one.
 */
#include "modules/agents/imager/SerWriter.h"

#include <climits>
#include <cstring>
#include <ctime>

namespace velnor::agents::imager {

namespace {

constexpr size_t kRawHeaderBytes = 12;
// 100 ns ticks from 0001-01-01 to 1970-01-01.
constexpr int64_t kTicksAtUnixEpoch = 621355968000000000LL;

// Goes from the highest byte down. The cast to uint8_t keeps a byte above 127 from being
// sign-extended over the others. The bytes 80 02 00 00 (hex) give 640.
uint32_t loadLe32(const char *p)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(p[i]);
    return value;
}

void storeLe32(std::vector<char> &out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>(value >> (8 * i));
}

void storeLe64(std::vector<char> &out, size_t at, int64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[at + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
}

// Longer text is cut at size bytes; shorter text leaves the rest of the field untouched, which is
// zero in a freshly made header.
void storeText(std::vector<char> &out, size_t at, const std::string &text, size_t size)
{
    std::memcpy(out.data() + at, text.data(), std::min(text.size(), size));
}

// The value of `key` in the RAW frame's trailing "key=value;" text.
std::string metadataValue(std::string_view text, std::string_view key)
{
    // Unlike a batch text, the last segment needs no ";" here. The first matching key wins, and a
    // missing key gives the same empty result as an empty value.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view segment = text.substr(start, end - start);
        const size_t equals = segment.find('=');
        if (equals != std::string_view::npos && segment.substr(0, equals) == key)
            return std::string(segment.substr(equals + 1));
        start = end + 1;
    }
    return {};
}

} // namespace

int64_t SerWriter::ticksOf(int64_t unixMilliseconds)
{
    // A millisecond is 10000 ticks of 100 ns, so 1000 ms after the Unix epoch adds 10000000.
    return kTicksAtUnixEpoch + unixMilliseconds * 10000;
}

SerWriter::SerWriter(std::unique_ptr<SafeFile> file, SerInfo info)
    : file_(std::move(file))
    , info_(std::move(info))
{
    // A missing file is stored as a failure, so add and finish return before they would use the
    // null pointer.
    if (!file_)
        failed_ = Status::failure("storage: no file");
    else
        failed_ = file_->reserveHead(kSerHeaderBytes);
}

Status SerWriter::add(const QByteArray &raw, int64_t utcMilliseconds)
{
    if (!failed_.ok())
        return failed_;
    if (raw.size() < static_cast<qsizetype>(kRawHeaderBytes))
        return Status::failure("RAW frame shorter than its 12-byte header");
    const std::string signature(raw.constData(), 4);
    int bits = 0, planes = 1;
    if (signature == "RAW1") {
        bits = 8;
    } else if (signature == "RAW2") {
        bits = 16;
    } else if (signature == "RAW3") {
        bits = 8;
        planes = 3;
    } else {
        return Status::failure("SER takes RAW1, RAW2 and RAW3 frames, not \"" + signature + "\"");
    }
    const uint32_t width = loadLe32(raw.constData() + 4);
    const uint32_t height = loadLe32(raw.constData() + 8);
    // Computed in 64 bits: with both sides at most INT32_MAX, even three planes stay below 2^64,
    // so the product cannot wrap. A 640 x 480 RAW2 frame needs 614400 bytes. Bytes beyond the
    // pixels are allowed, as the metadata text follows them.
    const uint64_t pixelBytes = uint64_t(width) * height * planes * (bits / 8);
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
        pixelBytes > static_cast<uint64_t>(raw.size()) - kRawHeaderBytes)
        return Status::failure("RAW frame of " + std::to_string(width) + " x " + std::to_string(height) + " holds " +
                               std::to_string(raw.size() - kRawHeaderBytes) + " pixel bytes");
    if (times_.size() >= static_cast<size_t>(INT32_MAX))
        return Status::failure("SER holds at most 2147483647 frames");

    if (times_.empty()) {
        width_ = static_cast<int>(width);
        height_ = static_cast<int>(height);
        bitsPerPlane_ = bits;
        signature_ = signature;
        colour_ = planes == 3 ? SerColour::Rgb : SerColour::Mono;
        // Only single-plane frames can carry a Bayer pattern; without one of the four known below
        // they stay Mono. The pattern is read from the first frame alone and holds for the whole
        // video.
        if (planes == 1) {
            const std::string_view text(raw.constData() + kRawHeaderBytes + pixelBytes,
                                        static_cast<size_t>(raw.size()) - kRawHeaderBytes - pixelBytes);
            const std::string pattern = metadataValue(text, "BAYERPAT");
            if (pattern == "RGGB")
                colour_ = SerColour::BayerRggb;
            else if (pattern == "GRBG")
                colour_ = SerColour::BayerGrbg;
            else if (pattern == "GBRG")
                colour_ = SerColour::BayerGbrg;
            else if (pattern == "BGGR")
                colour_ = SerColour::BayerBggr;
        }
        firstFrameMs_ = utcMilliseconds;
    } else if (signature != signature_ || int(width) != width_ || int(height) != height_) {
        return Status::failure("frame " + signature + " " + std::to_string(width) + " x " + std::to_string(height) +
                               " differs from the video's " + signature_ + " " + std::to_string(width_) + " x " +
                               std::to_string(height_));
    }
    const Status written = file_->append(raw.constData() + kRawHeaderBytes, static_cast<size_t>(pixelBytes));
    if (!written.ok()) {
        failed_ = written;
        return written;
    }
    // Noted only after the pixels are written, so the number of times equals the number of
    // complete frames; the trailer and the header's frame count both rely on that.
    times_.push_back(ticksOf(utcMilliseconds));
    return Status::success();
}

// Belongs after the last add, because the trailer must directly follow the pixels of the last
// frame. Without frames the file is discarded and the failure kept.
Status SerWriter::finish()
{
    if (!failed_.ok())
        return failed_;
    if (times_.empty()) {
        file_->discard();
        failed_ = Status::failure("no frames recorded");
        return failed_;
    }
    // Eight bytes per frame in recording order: three frames make 24 bytes, with the last time at
    // offset 16.
    std::vector<char> trailer(times_.size() * 8);
    for (size_t i = 0; i < times_.size(); ++i)
        storeLe64(trailer, i * 8, times_[i]);
    Status status = file_->append(trailer.data(), trailer.size());
    if (!status.ok()) {
        failed_ = status;
        return status;
    }

    // The local time of the first frame, for the header's "DateTime".
    const time_t seconds = static_cast<time_t>(firstFrameMs_ / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_gmtoff is in seconds east of UTC, including summer time, and a second is 10000000 ticks.
    // One hour east adds 36000000000. Taking the offset for the first frame's time, not the
    // present one, keeps it right across a clock change.
    const int64_t localTicks = times_.front() + int64_t(local.tm_gmtoff) * 10000000;

    // Starting from zeros pads the short text fields. The last field starts at 170 and is 8 bytes
    // long, so the buffer must hold at least 178.
    std::vector<char> header(kSerHeaderBytes, 0);
    storeText(header, 0, "LUCAM-RECORDER", 14);
    storeLe32(header, 14, 0); // LuID
    storeLe32(header, 18, static_cast<uint32_t>(colour_));
    storeLe32(header, 22, 0); // LittleEndian, see the header comment
    storeLe32(header, 26, static_cast<uint32_t>(width_));
    storeLe32(header, 30, static_cast<uint32_t>(height_));
    storeLe32(header, 34, static_cast<uint32_t>(bitsPerPlane_));
    storeLe32(header, 38, static_cast<uint32_t>(times_.size()));
    storeText(header, 42, info_.observer, 40);
    storeText(header, 82, info_.instrument, 40);
    storeText(header, 122, info_.telescope, 40);
    storeLe64(header, 162, localTicks);
    storeLe64(header, 170, times_.front());
    status = file_->finishHead(header.data(), header.size());
    if (!status.ok())
        failed_ = status;
    return status;
}

} // namespace velnor::agents::imager
