#pragma once

// What the image benchmarks share: timing, the printed ratio lines and the synthetic frame.

#include <QByteArray>

#include <fitsio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace bench {

// The best of `runs` timings of f, in seconds (the least disturbed run).
template<class F>
inline double best(int runs, F &&f)
{
    double result = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        result = std::min(result, took.count());
    }
    return result;
}

inline std::string card(const std::string &key, const std::string &value)
{
    std::string c = key;
    c.resize(8, ' ');
    if (!value.empty())
        c += "= " + std::string(20 - std::min<size_t>(20, value.size()), ' ') + value;
    c.resize(80, ' ');
    return c;
}

// A 16-bit Bayer frame (RGGB) of sky background with noise and some stars, as an unsigned
// FITS file (BZERO 32768, big-endian), and its samples.
inline QByteArray makeFits(int W, int H, std::vector<uint16_t> &samples)
{
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 40);
    samples.resize(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double cell = (x % 2 == 0 && y % 2 == 0) ? 1.3 : (x % 2 && y % 2) ? 0.8 : 1.0;
            samples[size_t(y) * W + x] = uint16_t(std::clamp(1800 * cell + noise(rng), 0.0, 65535.0));
        }
    for (int s = 0; s < 2000; ++s) {
        const int cx = int(rng() % W), cy = int(rng() % H);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                if (cx + dx >= 0 && cx + dx < W && cy + dy >= 0 && cy + dy < H)
                    samples[size_t(cy + dy) * W + cx + dx] =
                            uint16_t(std::min(65535, 30000 / (1 + dx * dx + dy * dy) + 1800));
    }
    std::string header = card("SIMPLE", "T") + card("BITPIX", "16") + card("NAXIS", "2") +
                         card("NAXIS1", std::to_string(W)) + card("NAXIS2", std::to_string(H)) +
                         card("BZERO", "32768") + card("BSCALE", "1") + card("BAYERPAT", "'RGGB'") + card("END", "");
    header.resize(2880, ' ');
    QByteArray file(header.data(), qsizetype(header.size()));
    QByteArray data(qsizetype(samples.size()) * 2, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint16_t v = uint16_t(samples[i] ^ 0x8000);
        data[qsizetype(2 * i)] = char(v >> 8);
        data[qsizetype(2 * i + 1)] = char(v & 0xff);
    }
    file += data;
    file += QByteArray((2880 - file.size() % 2880) % 2880, '\0');
    return file;
}

// CFITSIO's own reading of a FITS file held in memory into `count` unsigned 16-bit samples: the
// peer of the FITS benchmarks.
inline void cfitsioRead(const QByteArray &file, long long count, uint16_t *destination)
{
    fitsfile *f = nullptr;
    int status = 0;
    void *memory = const_cast<char *>(file.constData());
    size_t size = size_t(file.size());
    fits_open_memfile(&f, "", READONLY, &memory, &size, 0, nullptr, &status);
    long first[2] = {1, 1};
    fits_read_pix(f, TUSHORT, first, LONGLONG(count), nullptr, destination, nullptr, &status);
    fits_close_file(f, &status);
}

inline void ratio(const char *what, double ours, double peer, const char *goal, bool met)
{
    std::printf("%-58s %8.3f  (ours %.1f ms, peer %.1f ms; goal %s: %s)\n", what, ours / peer, ours * 1e3, peer * 1e3,
                goal, met ? "met" : "NOT met");
}

} // namespace bench
