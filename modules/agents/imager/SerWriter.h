#pragma once

// Frames of a streaming batch into one SER video (version 3): the 178-byte "LUCAM-RECORDER" header, the frames'
// pixels one after the other, then one UTC time stamp per frame (100 ns ticks since 0001-01-01).
//
// Frames arrive in the bus RAW format: "RAW1" (8-bit grey), "RAW2" (16-bit grey, little-endian) or "RAW3" (8-bit
// RGB), width, height, the pixels, then optional "key=value;" text. The first frame sets the size and layout; a
// frame that differs is refused (the caller counts it dropped). A "BAYERPAT" of the text (RGGB, GRBG, GBRG, BGGR)
// makes grey frames a colour mosaic. The header's "LittleEndian" field is 0 with little-endian 16-bit samples: the
// field is read the other way round by the recorders and readers of this format, and the camera simulator's SER
// files do the same.
//
// The file is a SafeFile: the header is reserved at the start and written at finish(), when the frame count is
// known; the caller then stores it (Storage::commit). Without finish() and commit nothing is left behind.

#include "modules/agents/imager/Result.h"
#include "modules/agents/imager/SafeFile.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velnor::agents::imager {

constexpr size_t kSerHeaderBytes = 178;

// SER colour identifiers (SER v3).
enum class SerColour : int32_t { Mono = 0, BayerRggb = 8, BayerGrbg = 9, BayerGbrg = 10, BayerBggr = 11, Rgb = 100 };

struct SerInfo
{
    std::string observer, instrument, telescope; // 40 bytes each in the header, cut if longer
};

class SerWriter
{
public:
    SerWriter(std::unique_ptr<SafeFile> file, SerInfo info);

    // Appends one bus RAW frame taken at `utcMilliseconds` (Unix time).
    Status add(const QByteArray &rawFrame, int64_t utcMilliseconds);
    // Writes the time stamps and the header; then the file is ready for Storage::commit.
    Status finish();

    int frameCount() const { return static_cast<int>(times_.size()); }
    int64_t firstFrameMs() const { return firstFrameMs_; }
    SafeFile &file() { return *file_; }
    std::unique_ptr<SafeFile> release() { return std::move(file_); }

    // 100 ns ticks since 0001-01-01 of a Unix time in milliseconds.
    static int64_t ticksOf(int64_t unixMilliseconds);

private:
    std::unique_ptr<SafeFile> file_;
    SerInfo info_;
    Status failed_; // the first write failure: the file is gone, nothing more can be added
    int width_ = 0, height_ = 0, bitsPerPlane_ = 0;
    SerColour colour_ = SerColour::Mono;
    std::string signature_;
    int64_t firstFrameMs_ = 0;
    std::vector<int64_t> times_;
};

} // namespace velnor::agents::imager
