/*
 * Turns samples into packed 8-bit RGB rows. convertToDisplay chooses a path by bit depth and first
 * fills lookup tables, so the work per pixel is a lookup and not a division. Bayer frames go row
 * by row through debayerRows, which leaves the border pixels to debayerEdgePixel and the rest to
 * debayerInterior; other images are mapped sample by sample. The chunks only read the shared
 * tables and write separate parts of the output, so they need no lock. White balance enters
 * through the two coefficients in the parameters, which whiteBalance can compute from cell sums.
 */
#include "image/DisplayConversion.h"

#include "image/Parallel.h"
#include "image/Samples.h"

#include <cstring>
#include <type_traits>
#include <vector>

std::array<float, 2> whiteBalance(const std::array<uint64_t, 4> &t, bool awb, int debayer)
{
    // A red or blue sum of 0 would give a coefficient of 0, useless as a divisor. The pair 0, 0
    // makes convertToDisplay leave the balance out.
    if (!awb || t[0] == 0 || t[1] < 2 || t[2] == 0 || t[3] == 0 || !isBayerCode(debayer))
        return {0.0f, 0.0f};
    const float t0 = float(t[0]), t1 = float(t[1]), t2 = float(t[2]), t3 = float(t[3]);
    // Each coefficient is the colour's sum over the mean of the two green sums. Code 0 with the
    // sums 300, 400, 600, 250 gives red 600 / 1000 = 0.6 and blue 500 / 1000 = 0.5; dividing by
    // them lifts both to the level of green.
    switch (debayer) {
    case 0: return {2 * t0 / (t1 + t2), 2 * t3 / (t1 + t2)};
    case 1: return {2 * t2 / (t0 + t3), 2 * t1 / (t0 + t3)};
    case 16: return {2 * t1 / (t0 + t3), 2 * t2 / (t0 + t3)};
    // Only code 17 gets here, as isBayerCode has let just the four patterns through.
    default: return {2 * t3 / (t1 + t2), 2 * t0 / (t1 + t2)};
    }
}

namespace {

// Lookup tables over every level of the sample width: the stretch, and the stretch after the
// white balance for red and blue. Filled by the same functions the kernel mirrors.
struct Tables
{
    // Green uses the grey table, being the reference the other two are balanced against.
    std::vector<uint8_t> grey, red, blue;

    Tables(int levels, const StretchParams &p, bool balance)
        : grey(size_t(levels))
        , red(size_t(levels))
        , blue(size_t(levels))
    {
        parallelFor(levels, 8192, [&](int64_t begin, int64_t end) {
            for (int64_t v = begin; v < end; ++v) {
                // Must be filled before the next two lines, which copy it when there is no
                // balance.
                grey[v] = stretchLevel(v, p.blackPoint, p.whitePoint);
                // Balance comes before stretch. With coefficient 0.5, black 0 and white 65535,
                // level 1000 becomes 2000 and shows as 2000 * 256 / 65535 = 7; unbalanced it would
                // show as 3.
                red[v] = balance ? stretchLevel(balancedLevel(v, p.redCoef), p.blackPoint, p.whitePoint) : grey[v];
                blue[v] = balance ? stretchLevel(balancedLevel(v, p.blueCoef), p.blackPoint, p.whitePoint) : grey[v];
            }
        });
    }
};

template<int Bytes>
struct Source
{
    const uint8_t *base;
    int64_t width;
    // No bounds are checked here: callers must keep x and y inside the frame.
    unsigned at(int64_t x, int64_t y) const
    {
        const int64_t i = y * width + x;
        if constexpr (Bytes == 1)
            return base[i];
        else
            return loadSample16(base + 2 * i);
    }
};

// One pixel of a Bayer frame at any position, by the edge rules: a missing neighbour is left
// out of the mean (first/last row or column), corners use what is there.
template<int Bytes>
void debayerEdgePixel(const Source<Bytes> &P, int64_t x, int64_t y, int64_t W, int64_t H, int code, unsigned &R,
                      unsigned &G, unsigned &B)
{
    // Bit 4 holds the column parity and bit 0 the row parity, both flipped by the code, so one key
    // names the site in every pattern: 0 red, 17 blue, 1 and 16 green. With code 16, the pixel x =
    // 3, y = 2 gives 16 ^ 16 = 0, a red site.
    const int key = (16 * int(x & 1) + int(y & 1)) ^ code;
    const bool top = y == 0, bottom = y == H - 1, left = x == 0, right = x == W - 1;
    if (key == 1 || key == 16) {
        // A green site has one colour above and below and the other at its sides: key 1 has red in
        // its column, key 16 in its row. At a border the one neighbour counts in full. This needs
        // at least two rows and two columns.
        const unsigned v = top ? P.at(x, y + 1) : bottom ? P.at(x, y - 1) : (P.at(x, y - 1) + P.at(x, y + 1)) >> 1;
        const unsigned h = left ? P.at(x + 1, y) : right ? P.at(x - 1, y) : (P.at(x - 1, y) + P.at(x + 1, y)) >> 1;
        G = P.at(x, y);
        R = key == 1 ? v : h;
        B = key == 1 ? h : v;
        return;
    }
    // Red (key 0) or blue (key 17) site: the same value, green from the sides, the other colour
    // from the diagonals.
    unsigned g, d;
    if (!top && !bottom && !left && !right) {
        g = (P.at(x, y - 1) + P.at(x, y + 1) + P.at(x - 1, y) + P.at(x + 1, y)) >> 2;
        d = (P.at(x - 1, y - 1) + P.at(x + 1, y - 1) + P.at(x - 1, y + 1) + P.at(x + 1, y + 1)) >> 2;
    } else if (top && !left && !right) {
        // Integer division cuts the mean: 10, 11 and 11 give 32 / 3 = 10.
        g = (P.at(x - 1, y) + P.at(x + 1, y) + P.at(x, y + 1)) / 3;
        d = (P.at(x - 1, y + 1) + P.at(x + 1, y + 1)) >> 1;
    } else if (bottom && !left && !right) {
        g = (P.at(x - 1, y) + P.at(x + 1, y) + P.at(x, y - 1)) / 3;
        d = (P.at(x - 1, y - 1) + P.at(x + 1, y - 1)) >> 1;
    } else if (left && !top && !bottom) {
        g = (P.at(x, y - 1) + P.at(x, y + 1) + P.at(x + 1, y)) / 3;
        // Blue sites take the one diagonal above on the first column (as the kernel does).
        d = key == 17 ? P.at(x + 1, y - 1) : (P.at(x + 1, y - 1) + P.at(x + 1, y + 1)) >> 1;
    } else if (right && !top && !bottom) {
        g = (P.at(x, y - 1) + P.at(x, y + 1) + P.at(x - 1, y)) / 3;
        d = (P.at(x - 1, y - 1) + P.at(x - 1, y + 1)) >> 1;
    } else if (left && top) {
        g = (P.at(x + 1, y) + P.at(x, y + 1)) >> 1;
        d = P.at(x + 1, y + 1);
    } else if (left && bottom) {
        g = (P.at(x, y - 1) + P.at(x + 1, y)) >> 1;
        d = P.at(x + 1, y - 1);
    } else if (right && top) {
        g = (P.at(x, y + 1) + P.at(x - 1, y)) >> 1;
        d = P.at(x - 1, y + 1);
    } else {
        // Only the bottom right corner is left, since in a frame at least 2 pixels wide and high
        // no pixel lies on two opposite edges.
        g = (P.at(x, y - 1) + P.at(x - 1, y)) >> 1;
        d = P.at(x - 1, y - 1);
    }
    G = g;
    R = key == 0 ? P.at(x, y) : d;
    B = key == 0 ? d : P.at(x, y);
}

// The interior of row y (x from 1 to W - 2, every neighbour there) of a Bayer frame whose even
// columns in this row are sites `EvenKey` (0 red, 17 blue, 1 and 16 green between them) and odd
// columns the other site of the row. The sites are fixed per row, so each pixel takes its formula
// without a test: two pixels at a time, an odd column and then an even one.
template<int Bytes, int EvenKey>
void debayerInterior(const Source<Bytes> &P, int64_t y, int64_t W, const uint8_t *red, const uint8_t *grey,
                     const uint8_t *blue, uint8_t *out)
{
    // A step to the next column flips only the column bit of the key.
    constexpr int OddKey = EvenKey ^ 16;
    // The rows above and below must exist, so the first and last row may not be passed in.
    const uint8_t *up = P.base + (y - 1) * W * Bytes;
    const uint8_t *mid = up + W * Bytes;
    const uint8_t *down = mid + W * Bytes;
    auto at = [](const uint8_t *row, int64_t x) -> unsigned {
        if constexpr (Bytes == 1)
            return row[x];
        else
            return loadSample16(row + 2 * x);
    };
    auto site = [&](auto key, int64_t x) {
        // The key arrives as a type, which makes it a compile-time constant: each call keeps one
        // of the two formulas and no branch.
        constexpr int Key = decltype(key)::value;
        const unsigned c = at(mid, x);
        unsigned R, G, B;
        if constexpr (Key == 0 || Key == 17) {
            const unsigned g = (at(up, x) + at(down, x) + at(mid, x - 1) + at(mid, x + 1)) >> 2;
            const unsigned d = (at(up, x - 1) + at(up, x + 1) + at(down, x - 1) + at(down, x + 1)) >> 2;
            G = g;
            R = Key == 0 ? c : d;
            B = Key == 0 ? d : c;
        } else {
            const unsigned v = (at(up, x) + at(down, x)) >> 1;
            const unsigned h = (at(mid, x - 1) + at(mid, x + 1)) >> 1;
            G = c;
            R = Key == 1 ? v : h;
            B = Key == 1 ? h : v;
        }
        uint8_t *o = out + 3 * x;
        // A mean never exceeds its largest sample, so all three indices stay within the 256 or
        // 65536 table entries.
        o[0] = red[R];
        o[1] = grey[G];
        o[2] = blue[B];
    };
    int64_t x = 1;
    // The pair must end at column W - 2 at the latest. W = 6 is covered by 1, 2 and 3, 4; W = 5
    // does 1, 2 and leaves column 3 to the step after the loop. x stays odd throughout, so that
    // leftover is an odd site.
    for (; x + 1 < W - 1; x += 2) {
        site(std::integral_constant<int, OddKey>{}, x);
        site(std::integral_constant<int, EvenKey>{}, x + 1);
    }
    if (x < W - 1)
        site(std::integral_constant<int, OddKey>{}, x);
}

template<int Bytes>
void debayerRows(const Source<Bytes> &P, int64_t W, int64_t H, int code, const Tables &t, bool balance, uint8_t *out,
                 int64_t y0, int64_t y1)
{
    // Without white balance the three tables are the same: one of them stays in the cache.
    const uint8_t *red = balance ? t.red.data() : t.grey.data();
    const uint8_t *grey = t.grey.data();
    const uint8_t *blue = balance ? t.blue.data() : t.grey.data();
    auto put = [&](int64_t x, int64_t y, unsigned R, unsigned G, unsigned B) {
        uint8_t *o = out + 3 * (y * W + x);
        o[0] = red[R];
        o[1] = grey[G];
        o[2] = blue[B];
    };
    for (int64_t y = y0; y < y1; ++y) {
        // These rows lack a neighbour row, and a frame under 3 columns has no interior, so every
        // pixel takes the edge rules.
        if (y == 0 || y == H - 1 || W < 3) {
            for (int64_t x = 0; x < W; ++x) {
                unsigned R, G, B;
                debayerEdgePixel(P, x, y, W, H, code, R, G, B);
                put(x, y, R, G, B);
            }
            continue;
        }
        unsigned R, G, B;
        debayerEdgePixel(P, 0, y, W, H, code, R, G, B);
        put(0, y, R, G, B);
        uint8_t *row = out + 3 * y * W;
        // This is the key of column 0, whose column bit is 0. Code 17 in an odd row gives 16. The
        // choice is made once per row, outside the pixel loop.
        switch (int(y & 1) ^ code) {
        case 0: debayerInterior<Bytes, 0>(P, y, W, red, grey, blue, row); break;
        case 1: debayerInterior<Bytes, 1>(P, y, W, red, grey, blue, row); break;
        case 16: debayerInterior<Bytes, 16>(P, y, W, red, grey, blue, row); break;
        default: debayerInterior<Bytes, 17>(P, y, W, red, grey, blue, row); break;
        }
        debayerEdgePixel(P, W - 1, y, W, H, code, R, G, B);
        put(W - 1, y, R, G, B);
    }
}

} // namespace

void convertToDisplay(const BitmapImageRep &rep, const StretchParams &p, uint8_t *out)
{
    const int64_t W = rep.pixelsWide();
    const int64_t H = rep.pixelsHigh();
    const int64_t n = W * H;
    const uint8_t *base = rep.bitmapData();
    // The depth comes from the parameters, not from the bitmap. It must match the real one,
    // because all sample offsets follow from it.
    const int bpp = p.bitsPerPixel;
    // Aims at about 65536 pixels per chunk: a width of 6000 gives 10 rows. The inner maximum
    // prevents a division by zero, as the empty frame is turned away only afterwards; the outer
    // one keeps at least one row for very wide frames.
    const int64_t rowsPerChunk = std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(W, 1));
    if (!base || n == 0)
        return;
    if (bpp == 8 || bpp == 16) {
        const int levels = bpp == 8 ? 256 : 65536;
        const unsigned saturated = unsigned(levels - 1);
        const bool bayer = isBayerCode(p.debayer) && W >= 2 && H >= 2;
        // Both coefficients must be positive, which also keeps zero out of the division in
        // balancedLevel.
        const bool balance = bayer && p.redCoef > 0 && p.blueCoef > 0;
        const Tables tables(levels, p, balance);
        if (bayer) {
            parallelFor(H, rowsPerChunk, [&](int64_t y0, int64_t y1) {
                if (bpp == 8)
                    debayerRows(Source<1>{base, W}, W, H, p.debayer, tables, balance, out, y0, y1);
                else
                    debayerRows(Source<2>{base, W}, W, H, p.debayer, tables, balance, out, y0, y1);
            });
            return;
        }
        parallelFor(n, 1 << 16, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const unsigned v = bpp == 8 ? base[i] : loadSample16(base + 2 * i);
                uint8_t *o = out + 3 * i;
                // Tested on the raw level, so a full sample shows red or white wherever the black
                // and white points lie.
                if (v == saturated) {
                    o[0] = 255;
                    o[1] = o[2] = p.highlight ? 0 : 255;
                } else {
                    o[0] = o[1] = o[2] = tables.grey[v];
                }
            }
        });
        return;
    }
    if (bpp == 24 || bpp == 32 || bpp == 48 || bpp == 64) {
        const int samples = bpp == 24 || bpp == 48 ? 3 : 4;
        const int bytes = bpp == 48 || bpp == 64 ? 2 : 1;
        // Skips a leading alpha sample; a trailing one is simply never read. With alpha first,
        // pixel 2 of a four-sample image starts at 2 * 4 + 1 = 9 and uses samples 9, 10 and 11.
        const int first = samples == 4 && p.alphaFirst ? 1 : 0;
        // Colour images are never balanced, and one grey table stretches all three channels.
        const Tables tables(bytes == 1 ? 256 : 65536, p, false);
        parallelFor(n, 1 << 16, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const int64_t s = i * samples + first;
                for (int c = 0; c < 3; ++c)
                    out[3 * i + c] = tables.grey[loadSample(base, s + c, bytes)];
            }
        });
        return;
    }
    std::memset(out, 0, size_t(n) * 3);
}
