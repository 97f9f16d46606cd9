// What showing our devices under INDI's names costs an INDI 1.7 client, per frame. Two cameras
// of this process serve the same frames through our server, each to a plain INDI 1.7 reader on a
// socket: "Named Camera" plays the camera role ("INFO" "DEVICE_INTERFACE" 2), so its reader gets
// "CCD1" under INDI's names and writes "CCD_EXPOSURE_VALUE"; "Plain Camera" plays none
// (interface 0) and goes out under our names as before. Measured: the exposure write until the
// frame has arrived whole, the two cameras taking turns; the medians compared. Then the same with
// bus RAW frames, which the named camera's reader gets as FITS files (wrapped once per frame).
#include "bench/libvelnor/BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::seconds;

// One camera of ours: "INFO", "CCD_EXPOSURE" and "CCD_IMAGE"; an exposure sends the frame at once.
struct Camera
{
    velnor_device device{};
    velnor_property *info = nullptr, *exposure = nullptr, *image = nullptr;
    std::string interfaceBits;
    const std::vector<unsigned char> *frame = nullptr;
    const char *format = ".fits";

    static Camera *of(velnor_device *device) { return static_cast<Camera *>(device->context); }

    static velnor_result attach(velnor_device *device)
    {
        Camera *c = of(device);
        c->info = velnor_init_text_property(device->name, "INFO", "Main", "Info", VELNOR_STATE_OK, VELNOR_PERM_RO, 3);
        velnor_init_text_item(&c->info->items[0], "DEVICE_NAME", "Name", device->name);
        velnor_init_text_item(&c->info->items[1], "DEVICE_VERSION", "Version", "2.0");
        velnor_init_text_item(&c->info->items[2], "DEVICE_INTERFACE", "Interface", c->interfaceBits.c_str());
        c->exposure = velnor_init_number_property(device->name, "CCD_EXPOSURE", "Main", "Exposure", VELNOR_STATE_IDLE,
                                                  VELNOR_PERM_RW, 1);
        velnor_init_number_item(&c->exposure->items[0], "EXPOSURE", "Seconds", "%.3f", 0, 3600, 0.001, 0);
        c->image = velnor_init_blob_property(device->name, "CCD_IMAGE", "Main", "Image", VELNOR_STATE_IDLE,
                                             VELNOR_PERM_RO, 1);
        velnor_init_blob_item(&c->image->items[0], "IMAGE", "Image", ".fits");
        for (velnor_property *p : {c->info, c->exposure, c->image})
            velnor_define_property(device, p, nullptr);
        return VELNOR_OK;
    }
    static velnor_result enumerate(velnor_device *device, velnor_client *, velnor_property *asked)
    {
        Camera *c = of(device);
        for (velnor_property *p : {c->info, c->exposure, c->image})
            if (velnor_property_match(p, asked))
                velnor_define_property(device, p, nullptr);
        return VELNOR_OK;
    }
    static velnor_result change(velnor_device *device, velnor_client *, velnor_property *request)
    {
        Camera *c = of(device);
        if (!velnor_property_match(c->exposure, request) || request->count != 1)
            return VELNOR_OK;
        velnor_set_blob_item_value(&c->image->items[0], c->frame->data(), long(c->frame->size()), c->format);
        c->image->state = VELNOR_STATE_OK;
        velnor_update_property(device, c->image, nullptr);
        c->exposure->items[0].number.value = 0;
        c->exposure->state = VELNOR_STATE_OK;
        return velnor_update_property(device, c->exposure, nullptr);
    }
    static velnor_result detach(velnor_device *device)
    {
        Camera *c = of(device);
        for (velnor_property *p : {c->info, c->exposure, c->image})
            velnor_release_property(p);
        return VELNOR_OK;
    }

    Camera(const char *name, std::string bits)
        : interfaceBits(std::move(bits))
    {
        std::snprintf(device.name, sizeof device.name, "%s", name);
        device.attach = attach;
        device.enumerate_properties = enumerate;
        device.change_property = change;
        device.detach = detach;
        device.context = this;
    }
};

// An INDI 1.7 reader of one camera's frames on a plain socket: counts the base64 characters of
// each oneBLOB and nothing else.
class Reader
{
public:
    Reader(int port, const std::string &device)
        : fd_(velnortools::connectLoopback(port))
        , device_(device)
    {
        scanner_.onTag = [this](const std::string &tag) {
            if (tag.find("<oneBLOB") != std::string::npos)
                blobChars_ = 0;
        };
        scanner_.onBlobText = [this](const char *text, size_t length) {
            blobChars_ += bench::base64Symbols(text, length);
        };
        scanner_.onBlobEnd = [this] {
            lastChars_ = blobChars_;
            whole_ = whole_ || blobChars_ >= wanted_;
        };
        send("<getProperties version='1.7' device='" + device + "'/><enableBLOB device='" + device +
             "'>Also</enableBLOB>");
    }
    ~Reader()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    void send(const std::string &text) { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // Writes one exposure and reads until a frame of `chars` base64 characters has arrived;
    // the seconds it took, or -1.
    double expose(const std::string &property, const std::string &item, size_t chars)
    {
        const double start = seconds();
        send("<newNumberVector device='" + device_ + "' name='" + property + "'><oneNumber name='" + item +
             "'>0.001</oneNumber></newNumberVector>");
        std::vector<char> buffer(1 << 20);
        wanted_ = chars;
        whole_ = false;
        while (seconds() - start < 60) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return -1;
            scanner_.feed(buffer.data(), size_t(n));
            if (whole_)
                return seconds() - start;
        }
        return -1;
    }
    size_t lastFrameChars() const { return lastChars_; }

private:
    int fd_;
    std::string device_;
    bench::IndiStreamScanner scanner_;
    bool whole_ = false;
    size_t wanted_ = 0, blobChars_ = 0, lastChars_ = 0;
};

struct Pair
{
    double named = 0, plain = 0;
};

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// `rounds` frames for each reader, taking turns (which goes first alternates, so that a drift of
// the machine's load falls on both); the median times.
Pair run(Reader &named, Reader &plain, size_t namedChars, size_t plainChars, int rounds)
{
    std::vector<double> namedTimes, plainTimes;
    for (int i = 0; i < rounds; ++i) {
        const auto one = [&](bool isNamed) {
            const double t = isNamed ? named.expose("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", namedChars)
                                     : plain.expose("CCD_EXPOSURE", "EXPOSURE", plainChars);
            (isNamed ? namedTimes : plainTimes).push_back(t);
            return t >= 0;
        };
        const bool namedFirst = i % 2 == 0;
        if (!one(namedFirst) || !one(!namedFirst)) {
            std::fprintf(stderr, "a frame did not arrive (named %zu, plain %zu characters last)\n",
                         named.lastFrameChars(), plain.lastFrameChars());
            return {-1, -1};
        }
    }
    return {median(namedTimes), median(plainTimes)};
}

size_t base64Chars(size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}

} // namespace

int main()
{
    bench::startLibrary();
    // A 16-bit frame of 1280 x 1024 (2.6 MB) in both forms: FITS-sized random bytes, and a bus
    // RAW2 frame of that size.
    constexpr uint32_t width = 1280, height = 1024;
    std::vector<unsigned char> fits(size_t(width) * height * 2 + 2880);
    std::mt19937_64 random(7);
    for (auto &b : fits)
        b = static_cast<unsigned char>(random());
    std::vector<unsigned char> raw{'R', 'A', 'W', '2'};
    for (uint32_t v : {width, height})
        for (int shift = 0; shift < 32; shift += 8)
            raw.push_back(static_cast<unsigned char>(v >> shift));
    raw.insert(raw.end(), fits.begin(), fits.begin() + size_t(width) * height * 2);
    const size_t rawAsFits = (2880 + size_t(width) * height * 2 + 2879) / 2880 * 2880;

    Camera named("Named Camera", "2"), plain("Plain Camera", "0");
    named.frame = plain.frame = &fits;
    if (velnor_attach_device(&named.device) != VELNOR_OK || velnor_attach_device(&plain.device) != VELNOR_OK) {
        std::fprintf(stderr, "the cameras did not attach\n");
        return 1;
    }
    velnor_set_server_tcp_port(0);
    std::thread server([] { velnor_server_start(nullptr); });
    while (velnor_get_server_tcp_port() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int port = velnor_get_server_tcp_port();
    int status = 0;
    {
        Reader namedReader(port, "Named Camera"), plainReader(port, "Plain Camera");
        constexpr int rounds = 200;
        run(namedReader, plainReader, base64Chars(fits.size()), base64Chars(fits.size()), 5); // warm up
        const Pair asFits = run(namedReader, plainReader, base64Chars(fits.size()), base64Chars(fits.size()), rounds);
        named.frame = plain.frame = &raw;
        named.format = plain.format = ".raw";
        run(namedReader, plainReader, base64Chars(rawAsFits), base64Chars(raw.size()), 5);
        const Pair asRaw = run(namedReader, plainReader, base64Chars(rawAsFits), base64Chars(raw.size()), rounds);
        if (asFits.named < 0 || asRaw.named < 0) {
            status = 1;
        } else {
            std::printf("INDI 1.7 readers of our cameras, %u x %u 16-bit frames, median of %d each\n", width, height,
                        rounds);
            bench::printTime("FITS, under INDI's names", asFits.named);
            bench::printTime("FITS, under our names (no role)", asFits.plain);
            bench::printTime("bus RAW as FITS, under INDI's names", asRaw.named);
            bench::printTime("bus RAW as it is, under our names (no role)", asRaw.plain);
            bench::printRatio("frame under INDI's names / under ours", asFits.named / asFits.plain, "<=", 1.05);
            bench::printRatio("RAW frame as FITS under INDI's names / RAW as is", asRaw.named / asRaw.plain,
                              "<=", 1.05);
        }
    }
    velnor_server_shutdown();
    server.join();
    velnor_detach_device(&named.device);
    velnor_detach_device(&plain.device);
    return status;
}
