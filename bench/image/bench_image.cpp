// Speed and memory of the image core, measured side by side with peers in one run on a
// 6000 x 4000 16-bit frame made here. Each line prints a ratio (ours / peer) and its goal:
//   FITS decode        <= 2 x memcpy of the same bytes, < CFITSIO's fits_read_pix (TUSHORT)
//   display pipeline   statistics + histogram + automatic points + debayered, stretched
//                      picture <= 1.5 x OpenCV's bilinear cvtColor + a lookup-table stretch
//   parallel speed-up  >= 0.6 x cores
//   peak memory        decoding a frame <= 3 x its pixel bytes
#include "bench/image/BenchFrames.h"
#include "image/DisplayConversion.h"
#include "image/FITSImageRep.h"
#include "image/Image.h"
#include "image/Parallel.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench::best;
using bench::makeFits;
using bench::ratio;

constexpr int W = 6000, H = 4000;

long statusKilobytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int cores = imageThreadCount();
    std::printf("image core, %d x %d 16-bit frame, %d cores\n", W, H, cores);
    std::fflush(stdout);
    const qint64 pixelBytes = qint64(W) * H * 2;

    // Peak memory first, in a child process of its own: the file in memory plus everything the
    // decoder holds at its peak. The high-water mark is reset once the file is made (writing 5
    // to clear_refs), so making the fixture does not count.
    if (pid_t child = fork(); child == 0) {
        const long before = statusKilobytes("VmRSS:");
        QByteArray file;
        {
            std::vector<uint16_t> samples;
            file = makeFits(W, H, samples);
        }
        std::ofstream("/proc/self/clear_refs") << "5";
        {
            Image image(file, ".fits");
            benchmark::DoNotOptimize(image.width());
        }
        const long peak = statusKilobytes("VmHWM:");
        const double decoding = double(peak - before) * 1024;
        std::printf("%-58s %8.3f  (goal <= 3: %s)\n", "peak memory decoding a frame / its pixel bytes",
                    decoding / double(pixelBytes), decoding <= 3.0 * double(pixelBytes) ? "met" : "NOT met");
        std::fflush(stdout);
        _exit(0);
    } else {
        int status = 0;
        waitpid(child, &status, 0);
    }

    std::vector<uint16_t> samples;
    const QByteArray file = makeFits(W, H, samples);

    // --- FITS decode ---
    // A copy into a buffer that is already mapped: the bare cost of moving the bytes.
    std::vector<char> warm(static_cast<size_t>(pixelBytes));
    const double warmMemcpy = best(7, [&] {
        std::memcpy(warm.data(), file.constData() + 2880, size_t(pixelBytes));
        benchmark::ClobberMemory();
    });
    // Every contender below makes a new frame buffer, as a decoder must.
    const double memcpyTime = best(7, [&] {
        std::unique_ptr<char[]> copy(new char[size_t(pixelBytes)]);
        std::memcpy(copy.get(), file.constData() + 2880, size_t(pixelBytes));
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    });
    const double oursDecode = best(7, [&] {
        auto decoded = FITSImageRep::initWithData(file);
        benchmark::DoNotOptimize(decoded.rep->bitmapData());
    });
    // CFITSIO's own reading of the same file into unsigned 16-bit samples.
    auto cfitsioRead = [&](uint16_t *destination) {
        bench::cfitsioRead(file, LONGLONG(W) * H, destination);
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
    };
    const double cfitsioTime = best(7, [&] {
        std::unique_ptr<uint16_t[]> fresh(new uint16_t[size_t(W) * H]);
        cfitsioRead(fresh.get());
    });
    ratio("FITS decode / memcpy into a new buffer", oursDecode, memcpyTime, "<= 2", oursDecode <= 2 * memcpyTime);
    ratio("FITS decode / memcpy into a mapped buffer (stricter)", oursDecode, warmMemcpy, "<= 2",
          oursDecode <= 2 * warmMemcpy);
    ratio("FITS decode / CFITSIO fits_read_pix TUSHORT, new buffer", oursDecode, cfitsioTime, "< 1",
          oursDecode < cfitsioTime);
    std::vector<uint16_t> mapped(size_t(W) * H);
    const double cfitsioWarm = best(7, [&] { cfitsioRead(mapped.data()); });
    ratio("FITS decode / CFITSIO into a mapped buffer (stricter)", oursDecode, cfitsioWarm, "< 1",
          oursDecode < cfitsioWarm);

    // --- display pipeline ---
    auto pipeline = [&](Image &im) {
        im.clearHistogram();
        im.histogram();
        im.setBlackPoint(im.autoBlackPoint());
        im.setWhitePoint(im.autoWhitePoint());
        const QImage picture = im.displayImage();
        benchmark::DoNotOptimize(picture.constBits());
    };
    ImageOptions cpu;
    cpu.useGPU = false;
    Image cpuImage(file, ".fits", cpu);
    const double oursPipeline = best(5, [&] { pipeline(cpuImage); });
    cv::Mat bayer(H, W, CV_16UC1, samples.data());
    cv::Mat rgb16, rgb8(H, W, CV_8UC3);
    std::vector<uint8_t> lut(65536);
    const qint64 black = cpuImage.autoBlackPoint(), white = cpuImage.autoWhitePoint();
    const double opencvTime = best(5, [&] {
        cv::cvtColor(bayer, rgb16, cv::COLOR_BayerBG2RGB);
        for (int v = 0; v < 65536; ++v)
            lut[size_t(v)] = stretchLevel(v, black, white);
        cv::parallel_for_(cv::Range(0, H), [&](const cv::Range &rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const uint16_t *in = rgb16.ptr<uint16_t>(y);
                uint8_t *out = rgb8.ptr<uint8_t>(y);
                for (int i = 0; i < W * 3; ++i)
                    out[i] = lut[in[i]];
            }
        });
        benchmark::DoNotOptimize(rgb8.data);
    });
    ratio("statistics + histogram + points + display / OpenCV", oursPipeline, opencvTime, "<= 1.5",
          oursPipeline <= 1.5 * opencvTime);

    setImageThreadCount(1);
    const double single = best(3, [&] { pipeline(cpuImage); });
    setImageThreadCount(0);
    const double speedUp = single / oursPipeline;
    std::printf("%-58s %8.3f  (speed-up %.2f on %d cores; goal >= 0.6: %s)\n", "parallel speed-up / cores",
                speedUp / cores, speedUp, cores, speedUp >= 0.6 * cores ? "met" : "NOT met");

    ImageOptions gpu;
    gpu.useGPU = true;
    Image gpuImage(file, ".fits", gpu);
    pipeline(gpuImage); // builds the kernel once
    const double gpuPipeline = best(3, [&] { pipeline(gpuImage); });
    std::printf("%-58s %8.3f  (OpenCL display pipeline / CPU; information only)\n", "OpenCL / CPU pipeline",
                gpuPipeline / oursPipeline);
    return 0;
}
