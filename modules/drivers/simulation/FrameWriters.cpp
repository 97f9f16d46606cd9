/*
 * Encodes simulated frames in memory as FITS, XISF, two raw layouts and SER video. The still
 * encoders all take their metadata from FrameHeader::keywords(), so one list of names and
 * formatted values decides what each format says about an exposure. An encoder returns an Encoded
 * that holds either the bytes or an error text with no bytes. toRgb8 turns a colour mosaic into
 * 8-bit RGB through a ToneMap, in the sample layout encodeRawRgb expects. SerRecorder gathers
 * frames through repeated add() calls and assembles the whole video in finish(), which needs at
 * least one recorded frame.
 */
#include "modules/drivers/simulation/FrameWriters.h"

#include <fitsio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

namespace velnor::sim {

namespace {

// Shifting the value, rather than copying its memory, gives the same bytes on any machine:
// 0x01020304 is appended as 04 03 02 01.
void appendLe32(std::vector<uint8_t> &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Grows the output once and fills it through a raw pointer, low byte first: 0x1234 becomes 34 12.
// The pointer is taken after the resize because growing may move the vector's storage.
void appendSamplesLe(std::vector<uint8_t> &out, const std::vector<uint16_t> &samples)
{
    const size_t at = out.size();
    out.resize(at + samples.size() * 2);
    uint8_t *p = out.data() + at;
    for (uint16_t sample : samples) {
        *p++ = static_cast<uint8_t>(sample);
        *p++ = static_cast<uint8_t>(sample >> 8);
    }
}

std::string number(double value, const char *format = "%.6g")
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// "hh mm ss.ss" for right ascension in degrees, "+dd mm ss.ss" for declination.
std::string sexagesimal(double valueDeg, bool hours)
{
    // The sign is dropped here and printed from valueDeg itself, so -0.5° keeps its minus as "-00
    // 30 00.00" although its whole degrees are zero.
    const double total = std::fabs(hours ? valueDeg / 15.0 : valueDeg);
    // Rounding happens once, in hundredths of a second and before the split, so the seconds cannot
    // print as 60.00. A right ascension of 10.684708° is 0.7123139 h or 256433 hundredths: 42
    // whole minutes with 4433 left over, printed as "00 42 44.33".
    const long hundredths = static_cast<long>(std::floor(total * 360000.0 + 0.5));
    const long whole = hundredths / 6000; // minutes
    char text[48];
    if (hours)
        std::snprintf(text, sizeof text, "%02ld %02ld %05.2f", whole / 60, whole % 60, (hundredths % 6000) / 100.0);
    else
        std::snprintf(text, sizeof text, "%c%02ld %02ld %05.2f", valueDeg < 0 ? '-' : '+', whole / 60, whole % 60,
                      (hundredths % 6000) / 100.0);
    return text;
}

// Works in a single pass, so the ampersands it inserts are not escaped again. Apostrophes stay as
// they are, which is enough because encodeXisf delimits its attributes with double quotes.
std::string xmlEscape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string fitsError(int status)
{
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    return "CFITSIO: " + std::string(text);
}

} // namespace

std::string formatDateObs(std::chrono::system_clock::time_point time)
{
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Integer division rounds towards zero, so times before 1970 need a step down to the second
    // below. For -1 ms this gives second -1 and a rest of 999, printed as 1969-12-31T23:59:59.999.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
    const int rest = static_cast<int>(((millis % 1000) + 1000) % 1000);
    std::tm utc{};
    // gmtime_r fills the caller's own structure, where gmtime would share a static one between
    // threads.
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
    return text;
}

// The number formats chosen here also decide the FITS type: encodeFits stores a non-text value
// without a point or exponent as an integer. "%.0f" therefore makes GAIN an integer, while "%.6f"
// keeps an EXPTIME of 2 s floating as 2.000000.
std::vector<FrameHeader::Keyword> FrameHeader::keywords() const
{
    std::vector<Keyword> out;
    out.push_back({"DATE-OBS", formatDateObs(start), "UTC start of the exposure", true});
    out.push_back({"EXPTIME", number(exposureSeconds, "%.6f"), "exposure time [s]", false});
    out.push_back({"CCD-TEMP", number(sensorTemperatureC, "%.2f"), "sensor temperature [C]", false});
    if (hasSetTemperature)
        out.push_back({"SET-TEMP", number(setTemperatureC, "%.2f"), "cooler set point [C]", false});
    out.push_back({"XBINNING", std::to_string(binX), "horizontal binning", false});
    out.push_back({"YBINNING", std::to_string(binY), "vertical binning", false});
    out.push_back({"XPIXSZ", number(pixelWidthUm, "%.3f"), "pixel width, binned [um]", false});
    out.push_back({"YPIXSZ", number(pixelHeightUm, "%.3f"), "pixel height, binned [um]", false});
    out.push_back({"IMAGETYP", frameType, "frame type", true});
    if (!filter.empty())
        out.push_back({"FILTER", filter, "filter", true});
    out.push_back({"FOCALLEN", number(focalLengthMm, "%.1f"), "focal length [mm]", false});
    out.push_back({"APTDIA", number(apertureMm, "%.1f"), "aperture diameter [mm]", false});
    out.push_back({"GAIN", number(gain, "%.0f"), "sensor gain", false});
    out.push_back({"OFFSET", number(offset, "%.0f"), "sensor offset", false});
    if (!bayerPattern.empty()) {
        out.push_back({"BAYERPAT", bayerPattern, "colour filter array", true});
        out.push_back({"XBAYROFF", "0", "mosaic x offset", false});
        out.push_back({"YBAYROFF", "0", "mosaic y offset", false});
    }
    // Coordinates are written as they come and labelled equinox 2000, so the caller must have
    // converted them already; those in a RenderRequest are of date.
    if (hasPointing) {
        out.push_back({"RA", number(raDeg, "%.6f"), "pointing right ascension [deg]", false});
        out.push_back({"DEC", number(decDeg, "%.6f"), "pointing declination [deg]", false});
        out.push_back({"OBJCTRA", sexagesimal(raDeg, true), "pointing right ascension [h m s]", true});
        out.push_back({"OBJCTDEC", sexagesimal(decDeg, false), "pointing declination [d m s]", true});
        out.push_back({"EQUINOX", "2000", "equinox of RA, DEC, OBJCTRA and OBJCTDEC", false});
    }
    out.push_back({"INSTRUME", instrument, "camera", true});
    // Matches Frame, whose rows run from the top: the encoders write them in that order without
    // flipping.
    out.push_back({"ROWORDER", "TOP-DOWN", "first row is the top of the image", true});
    return out;
}

Encoded encodeFits(const Frame &frame, const FrameHeader &header)
{
    Encoded result;
    result.format = ".fits";
    // A starting size only: four 2880-byte blocks for the header and padding, plus the samples.
    // CFITSIO enlarges the buffer through realloc if that is too little.
    size_t size = 2880 * 4 + frame.pixels.size() * 2;
    void *memory = std::malloc(size);
    if (!memory) {
        result.error = "out of memory";
        return result;
    }
    fitsfile *file = nullptr;
    int status = 0;
    // CFITSIO keeps the addresses of memory and size and updates both when the buffer moves, so
    // they must outlive the file handle. The calls that follow share one status and do nothing
    // once it reports an error, which is why a single check at the end is enough.
    fits_create_memfile(&file, &memory, &size, 2880 * 16, std::realloc, &status);
    long axes[2] = {frame.width, frame.height};
    // USHORT_IMG stores unsigned samples as signed 16-bit values with a BZERO of 32768. The first
    // axis is the one that varies fastest, hence the width.
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    for (const FrameHeader::Keyword &keyword : header.keywords()) {
        if (keyword.text) {
            fits_write_key(file, TSTRING, keyword.name.c_str(), const_cast<char *>(keyword.value.c_str()),
                           keyword.comment.c_str(), &status);
        } else if (keyword.value.find_first_of(".eE") == std::string::npos) {
            long long value = std::strtoll(keyword.value.c_str(), nullptr, 10);
            fits_write_key(file, TLONGLONG, keyword.name.c_str(), &value, keyword.comment.c_str(), &status);
        } else {
            double value = std::strtod(keyword.value.c_str(), nullptr);
            fits_write_key(file, TDOUBLE, keyword.name.c_str(), &value, keyword.comment.c_str(), &status);
        }
    }
    fits_write_img(file, TUSHORT, 1, static_cast<LONGLONG>(frame.pixels.size()),
                   const_cast<uint16_t *>(frame.pixels.data()), &status);
    // Closing flushes the last blocks into the buffer; `size` then holds the allocated size, the
    // file's own length is a multiple of 2880 found from the header and data.
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    // The addresses must be asked for while the file is open, since closing releases the handle.
    fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status);
    // Closing gets its own status so that an earlier error is the one reported; the result of the
    // close counts only if all went well before.
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    if (status == 0)
        status = closeStatus;
    if (status != 0) {
        result.error = fitsError(status);
    } else {
        // Rounds up to whole 2880-byte blocks: 5761 becomes 8640, while 5760 stays. The minimum
        // with size keeps the copy inside the buffer.
        const size_t length = static_cast<size_t>((dataEnd + 2879) / 2880 * 2880);
        const auto *bytes = static_cast<const uint8_t *>(memory);
        result.bytes.assign(bytes, bytes + std::min(length, size));
    }
    // Closing a memory file leaves its buffer to the caller, so it is freed here after success and
    // failure alike.
    std::free(memory);
    return result;
}

// XISF 1.0 (2016), §§ 8–11: the signature "XISF0100", the XML header's length
// as a little-endian 32-bit integer, four reserved bytes, the header, then the attachment at
// the byte position its location attribute names. We align the attachment on 4 KiB.
Encoded encodeXisf(const Frame &frame, const FrameHeader &header)
{
    Encoded result;
    result.format = ".xisf";
    const size_t dataBytes = frame.pixels.size() * 2;
    // Builds the complete header for a given attachment position, because that position is written
    // inside the header whose length it depends on.
    auto xmlFor = [&](size_t position) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\" "
                          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
        xml += "<Image geometry=\"" + std::to_string(frame.width) + ":" + std::to_string(frame.height) +
               ":1\" sampleFormat=\"UInt16\" colorSpace=\"Gray\" location=\"attachment:" + std::to_string(position) +
               ":" + std::to_string(dataBytes) + "\">\n";
        for (const FrameHeader::Keyword &keyword : header.keywords()) {
            // Text values carry FITS-style single quotes inside the attribute, which tells them
            // apart from bare numbers.
            const std::string value = keyword.text ? "'" + keyword.value + "'" : keyword.value;
            xml += "<FITSKeyword name=\"" + xmlEscape(keyword.name) + "\" value=\"" + xmlEscape(value) +
                   "\" comment=\"" + xmlEscape(keyword.comment) + "\"/>\n";
        }
        if (!header.bayerPattern.empty())
            xml += "<ColorFilterArray pattern=\"" + xmlEscape(header.bayerPattern) + "\" width=\"2\" height=\"2\"/>\n";
        xml += "</Image>\n<Metadata>\n"
               "<Property id=\"XISF:CreationTime\" type=\"String\">" +
               formatDateObs(header.start) +
               "Z</Property>\n"
               "<Property id=\"XISF:CreatorApplication\" type=\"String\">VELNOR Y2 simulator</Property>\n"
               "</Metadata>\n</xisf>\n";
        return xml;
    };
    // The position's digits are part of the header; a 4 KiB step leaves room for them.
    size_t position = 4096;
    std::string xml = xmlFor(position);
    // The 16 bytes are the signature, the length and the reserved field. A header of 5000 bytes
    // needs 5016, so 4096 is too small and 8192 is tried; the header is rebuilt and measured again
    // each time, which covers a position that gains a digit.
    while (16 + xml.size() > position) {
        position += 4096;
        xml = xmlFor(position);
    }
    result.bytes.reserve(position + dataBytes);
    const char signature[] = "XISF0100";
    result.bytes.insert(result.bytes.end(), signature, signature + 8);
    appendLe32(result.bytes, static_cast<uint32_t>(xml.size()));
    appendLe32(result.bytes, 0);
    result.bytes.insert(result.bytes.end(), xml.begin(), xml.end());
    // Zero padding makes the samples start exactly at the position the header names.
    result.bytes.resize(position, 0);
    appendSamplesLe(result.bytes, frame.pixels);
    return result;
}

namespace {

// Appends the keywords as one run of NAME=value; entries, with no length or terminator of its own.
void appendMetadata(std::vector<uint8_t> &out, const FrameHeader &header)
{
    std::string tail;
    for (const FrameHeader::Keyword &keyword : header.keywords()) {
        std::string value = keyword.value;
        // Both characters separate entries, so one inside a value would split it; "a=b;c" becomes
        // "a b c".
        for (char &c : value)
            if (c == ';' || c == '=')
                c = ' ';
        tail += keyword.name + "=" + value + ";";
    }
    out.insert(out.end(), tail.begin(), tail.end());
}

} // namespace

// Precomputes the 8-bit result for all 65536 sample values, so the costly power function runs once
// per level and not once per pixel.
ToneMap::ToneMap(const Stretch &stretch)
{
    // Stretch limits are on a 0 to 255 scale; 257 maps them to 16 bits, as 255 × 257 = 65535.
    const double black = std::clamp(stretch.black, 0.0, 255.0) * 257.0;
    // White stays at least one step above black, so the division below cannot be by zero even when
    // the limits are equal or reversed.
    const double white = std::max(black + 1.0, std::clamp(stretch.white, 0.0, 255.0) * 257.0);
    const double inverseGamma = stretch.gamma > 0 ? 1.0 / stretch.gamma : 1.0;
    table_.resize(65536);
    for (int sample = 0; sample < 65536; ++sample) {
        // With black 0, white 255 and gamma 2, sample 16384 has level 0.25, whose square root 0.5
        // gives 128.
        const double level = std::clamp((sample - black) / (white - black), 0.0, 1.0);
        table_[sample] = static_cast<uint8_t>(std::lround(255.0 * std::pow(level, inverseGamma)));
    }
}

// Takes the frame as an RGGB mosaic starting at the top left pixel. All pixels of a 2 × 2 cell get
// the same colour, so the picture keeps its size but has half the colour detail each way.
std::vector<uint8_t> toRgb8(const Frame &frame, const Stretch &stretch)
{
    const ToneMap map(stretch);
    const int width = frame.width, height = frame.height;
    // Clamping keeps reads inside the frame when an odd width or height leaves the last cell
    // incomplete; the edge pixel then stands in for its absent neighbour.
    auto sample = [&](int x, int y) -> double {
        return frame.pixels[static_cast<size_t>(std::min(y, height - 1)) * width + std::min(x, width - 1)];
    };
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    uint8_t *out = rgb.data();
    for (int y = 0; y < height; ++y) {
        // Clearing the lowest bit finds the cell's first row: rows 6 and 7 both give 6.
        const int cellY = y & ~1;
        for (int x = 0; x < width; ++x) {
            const int cellX = x & ~1;
            *out++ = map(sample(cellX, cellY) * stretch.redBalance);
            *out++ = map(0.5 * (sample(cellX + 1, cellY) + sample(cellX, cellY + 1)));
            *out++ = map(sample(cellX + 1, cellY + 1) * stretch.blueBalance);
        }
    }
    return rgb;
}

// The samples start at byte 12, after the tag and two sizes, and the metadata follows at 12 + 2 ×
// width × height.
Encoded encodeRaw(const Frame &frame, const FrameHeader &header)
{
    Encoded result;
    result.format = ".raw";
    const char tag[] = "RAW2";
    result.bytes.insert(result.bytes.end(), tag, tag + 4);
    appendLe32(result.bytes, static_cast<uint32_t>(frame.width));
    appendLe32(result.bytes, static_cast<uint32_t>(frame.height));
    appendSamplesLe(result.bytes, frame.pixels);
    appendMetadata(result.bytes, header);
    return result;
}

Encoded encodeRawRgb(int width, int height, const std::vector<uint8_t> &rgb, const FrameHeader &header)
{
    Encoded result;
    result.format = ".raw";
    // A reader finds the metadata only by computing the length of the samples from the size, so a
    // mismatch is refused before anything is written.
    if (rgb.size() != static_cast<size_t>(width) * height * 3) {
        result.error = "RGB samples do not match the size";
        return result;
    }
    const char tag[] = "RAW3";
    result.bytes.insert(result.bytes.end(), tag, tag + 4);
    appendLe32(result.bytes, static_cast<uint32_t>(width));
    appendLe32(result.bytes, static_cast<uint32_t>(height));
    result.bytes.insert(result.bytes.end(), rgb.begin(), rgb.end());
    appendMetadata(result.bytes, header);
    return result;
}

// SER: a 178-byte header, the frames, and a trailer of one UTC time stamp per frame. The
// "LittleEndian" field is written as 0 with little-endian samples, as the recorders that
// defined the format's practice do and as readers expect.
SerRecorder::SerRecorder(std::string instrument, std::string bayerPattern, size_t maxBytes)
    : instrument_(std::move(instrument))
    , bayerPattern_(std::move(bayerPattern))
    , maxBytes_(maxBytes)
{}

namespace {

// 100 ns ticks from 0001-01-01 to 1970-01-01.
constexpr int64_t kTicksAtUnixEpoch = 621355968000000000LL;

// Microseconds times ten are 100 ns ticks, so one second after the Unix epoch adds 10000000.
int64_t serTicks(std::chrono::system_clock::time_point time)
{
    return kTicksAtUnixEpoch +
           std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() * 10;
}

void appendLe64(std::vector<uint8_t> &out, int64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

// Writes a fixed-width field: longer text is cut, shorter text is filled with zeros, and text of
// exactly the full size gets no terminator.
void appendText(std::vector<uint8_t> &out, const std::string &text, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

} // namespace

// The descriptor is negative until add() first creates the memory file, so a recorder without
// frames has nothing to close.
SerRecorder::~SerRecorder()
{
    if (samples_ >= 0)
        ::close(samples_);
}

// Returns false when the frame was not recorded; the frames before it stay valid. The size is
// fixed by the first frame that is recorded, so a failed first attempt does not bind the next one.
bool SerRecorder::add(const Frame &frame, std::chrono::system_clock::time_point time)
{
    if (times_.empty()) {
        width_ = frame.width;
        height_ = frame.height;
    } else if (frame.width != width_ || frame.height != height_) {
        return false;
    }
    const size_t bytes = frame.pixels.size() * 2;
    // The limit counts samples only; finish() needs about as much memory again for its copy.
    if (sampleBytes_ + bytes > maxBytes_)
        return false;
    // The samples live in an anonymous memory file, created on first use, which grows without
    // moving what is already recorded.
    if (samples_ < 0 && (samples_ = memfd_create("SER recording", MFD_CLOEXEC)) < 0)
        return false;
    const uint8_t *from = reinterpret_cast<const uint8_t *>(frame.pixels.data());
    std::vector<uint8_t> swapped;
    // On a little-endian machine the samples already have the file's byte order and are written
    // straight from the frame.
    if constexpr (std::endian::native != std::endian::little) {
        appendSamplesLe(swapped, frame.pixels);
        from = swapped.data();
    }
    for (size_t done = 0; done < bytes;) {
        // A write may take only part of the data, so it continues from what is done. The explicit
        // offset places a frame right after the last complete one, whatever failed in between.
        const ssize_t n = ::pwrite(samples_, from + done, bytes - done, off_t(sampleBytes_ + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Not recorded: what was written of it is cut off again.
            [[maybe_unused]] const int cut = ::ftruncate(samples_, off_t(sampleBytes_));
            return false;
        }
        done += size_t(n);
    }
    // Size and time advance only after the complete write, so finish() finds one time stamp for
    // each stored frame.
    sampleBytes_ += bytes;
    times_.push_back(serTicks(time));
    return true;
}

// Changes nothing in the recorder, so frames can still be added afterwards and finish() called
// again.
Encoded SerRecorder::finish() const
{
    Encoded result;
    result.format = ".ser";
    if (times_.empty()) {
        result.error = "no frames recorded";
        return result;
    }
    int colour = 0; // mono
    if (bayerPattern_ == "RGGB")
        colour = 8;
    std::vector<uint8_t> &out = result.bytes;
    // The header is 14 bytes of signature, seven 32-bit fields, three 40-byte texts and two 64-bit
    // times: 14 + 28 + 120 + 16 = 178.
    out.reserve(178 + sampleBytes_ + times_.size() * 8);
    appendText(out, "LUCAM-RECORDER", 14);
    appendLe32(out, 0); // LuID
    appendLe32(out, static_cast<uint32_t>(colour));
    appendLe32(out, 0); // LittleEndian, see above
    appendLe32(out, static_cast<uint32_t>(width_));
    appendLe32(out, static_cast<uint32_t>(height_));
    appendLe32(out, 16); // bits per plane
    appendLe32(out, static_cast<uint32_t>(times_.size()));
    appendText(out, "", 40); // observer
    appendText(out, instrument_, 40);
    appendText(out, "", 40);         // telescope
    appendLe64(out, times_.front()); // local time: the simulator runs in UTC
    appendLe64(out, times_.front());
    const size_t at = out.size();
    out.resize(at + sampleBytes_);
    for (size_t done = 0; done < sampleBytes_;) {
        const ssize_t n = ::pread(samples_, out.data() + at + done, sampleBytes_ - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before all the recorded bytes were read; treating it as an
        // error also keeps the loop from running forever.
        if (n <= 0) {
            result.bytes.clear();
            result.error = "the recorded frames cannot be read back";
            return result;
        }
        done += size_t(n);
    }
    for (int64_t time : times_)
        appendLe64(out, time);
    return result;
}

} // namespace velnor::sim
