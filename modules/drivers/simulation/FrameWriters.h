#pragma once

// Encoders that turn a simulated frame into the bytes a camera delivers.
//
//   FITS  16-bit (BITPIX 16, BZERO 32768), written by CFITSIO into memory, rows from the top
//         (ROWORDER = 'TOP-DOWN'), with the header set of FrameHeader.
//   XISF  version 1.0 monolithic file, one UInt16 image in an attachment, FITS keywords copied.
//   RAW   the bus's own format: "RAW2" (16-bit mono or mosaic) or "RAW3" (8-bit RGB), width and
//         height as little-endian 32-bit integers, the samples, then "key=value;" pairs.
//   JPEG, TIFF  through QtGui's image writers (see QtImageWriters.cpp); usable without a
//         QGuiApplication.
//   SER   a video of 16-bit frames, see SerRecorder.
//
// Every encoder reports failure with a reason; none throws.

#include "modules/drivers/simulation/FrameRenderer.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velnor::sim {

struct FrameHeader
{
    std::string instrument;                      // INSTRUME
    std::chrono::system_clock::time_point start; // DATE-OBS, UTC, to the millisecond
    double exposureSeconds = 0;                  // EXPTIME
    double sensorTemperatureC = 20;              // CCD-TEMP
    bool hasSetTemperature = false;
    double setTemperatureC = 0;                 // SET-TEMP, when the cooler is on
    int binX = 1, binY = 1;                     // XBINNING, YBINNING
    double pixelWidthUm = 0, pixelHeightUm = 0; // XPIXSZ, YPIXSZ (binned)
    std::string frameType = "Light Frame";      // IMAGETYP
    std::string filter;                         // FILTER, left out when empty
    double focalLengthMm = 0, apertureMm = 0;   // FOCALLEN, APTDIA
    double gain = 0, offset = 0;                // GAIN, OFFSET
    std::string bayerPattern;                   // BAYERPAT (with XBAYROFF, YBAYROFF 0), when set
    bool hasPointing = false;
    double raDeg = 0, decDeg = 0; // RA, DEC (and OBJCTRA, OBJCTDEC)

    // The header as FITS keyword, value text and comment, in the order they are written. Text
    // values carry no quotes.
    struct Keyword
    {
        std::string name, value, comment;
        bool text = false;
    };
    std::vector<Keyword> keywords() const;
};

std::string formatDateObs(std::chrono::system_clock::time_point time);

struct Encoded
{
    std::vector<uint8_t> bytes;
    std::string format; // the BLOB format: ".fits", ".xisf", ...
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};

Encoded encodeFits(const Frame &frame, const FrameHeader &header);
Encoded encodeXisf(const Frame &frame, const FrameHeader &header);
Encoded encodeRaw(const Frame &frame, const FrameHeader &header);
// 8-bit RGB samples, three per pixel, rows from the top.
Encoded encodeRawRgb(int width, int height, const std::vector<uint8_t> &rgb, const FrameHeader &header);

// How 16-bit samples become 8-bit ones for the JPEG pictures: black and white points in 8-bit
// units of the 16-bit range (a sample of BLACK × 257 becomes 0, WHITE × 257 becomes 255), then a
// gamma (1 = linear), and for mosaics the white balance of the red and blue channels.
struct Stretch
{
    double black = 0;
    double white = 255;
    double gamma = 1.0;
    double redBalance = 1.0;
    double blueBalance = 1.0;
};

// 16-bit samples to 8-bit ones through a Stretch.
class ToneMap
{
public:
    explicit ToneMap(const Stretch &stretch);
    uint8_t operator()(double sample) const
    {
        return table_[static_cast<size_t>(sample <= 0 ? 0 : sample >= 65535 ? 65535 : sample)];
    }

private:
    std::vector<uint8_t> table_;
};

// An RGGB mosaic as an 8-bit RGB picture (three bytes a pixel): each 2 × 2 cell gives the colour
// of its four pixels, red and blue scaled by the white balance.
std::vector<uint8_t> toRgb8(const Frame &frame, const Stretch &stretch);

// A mosaic (bayerPattern "RGGB") becomes an RGB picture, each 2 × 2 cell giving its colour.
Encoded encodeJpeg(const Frame &frame, const FrameHeader &header, const Stretch &stretch, int quality);
// 16-bit grey samples, unchanged.
Encoded encodeTiff(const Frame &frame, const FrameHeader &header);

// Collects 16-bit frames into a SER video (format of the LuCam recorder, version 3).
class SerRecorder
{
public:
    SerRecorder(std::string instrument, std::string bayerPattern, size_t maxBytes);
    ~SerRecorder();
    SerRecorder(const SerRecorder &) = delete;
    SerRecorder &operator=(const SerRecorder &) = delete;
    // False when the frame was not recorded: the size differs from the first frame's, or the
    // recording would grow past maxBytes (or the memory for it could not be had).
    bool add(const Frame &frame, std::chrono::system_clock::time_point time);
    int frameCount() const { return static_cast<int>(times_.size()); }
    Encoded finish() const;

private:
    std::string instrument_, bayerPattern_;
    size_t maxBytes_;
    int width_ = 0, height_ = 0;
    // The samples, little-endian, written to an anonymous in-memory file and read back once by
    // finish(). Kept in the process's own memory they cost a page fault per 4 KiB page of each
    // frame (one buffer grown frame by frame also copied and zero-filled all it held at every
    // growth), more than the camera's render: a write hands the pages over without those faults.
    int samples_ = -1;
    size_t sampleBytes_ = 0;
    std::vector<int64_t> times_; // 100 ns ticks since 0001-01-01
};

} // namespace velnor::sim
