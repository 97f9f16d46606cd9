/*
 * Computes the brightness statistics of a bitmap: extremes, average, quartiles, automatic black
 * and white points and a histogram picture. computeStatistics picks a walk by pixel depth, 2 x 2
 * cells for grey and single pixels for colour. The walks run in chunks under parallelFor; a chunk
 * fills its own Walk and merges it under a mutex, so the lock is taken once per chunk and not per
 * pixel. The quartiles and points are then derived from the 256 bins, not from the pixels.
 */
#include "image/Statistics.h"

#include "image/Parallel.h"
#include "image/Samples.h"

#include <QGuiApplication>
#include <QPalette>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// What a walk gathers. min and max start inverted, at 65535 and 0, so that the first level
// replaces both and merging an empty Walk changes nothing.
struct Walk
{
    std::array<uint64_t, 256> bins{};
    std::array<uint64_t, 4> total4{};
    quint64 sum = 0;
    qint64 min = 65535;
    qint64 max = 0;

    void merge(const Walk &o)
    {
        for (int i = 0; i < 256; ++i)
            bins[i] += o.bins[i];
        for (int i = 0; i < 4; ++i)
            total4[i] += o.total4[i];
        sum += o.sum;
        min = std::min(min, o.min);
        max = std::max(max, o.max);
    }
    void level(qint64 v)
    {
        min = std::min(min, v);
        max = std::max(max, v);
    }
};

// Cell rows r = 0, step, 2 step, ... below height / 2.
Walk cellWalk(const BitmapImageRep &rep, int debayer, int step)
{
    const qint64 w = rep.pixelsWide();
    const qint64 h = rep.pixelsHigh();
    const int bytes = rep.bitsPerPixel() / 8;
    const uint8_t *base = rep.bitmapData();
    // Brings 16-bit samples down to the 256 bins; min, max and sum keep the full range.
    const int shift = bytes == 2 ? 8 : 0;
    // Rounded up so that a last partial step still counts: height 10 at step 4 has 5 cell rows,
    // and (5 + 3) / 4 = 2 of them are read, rows 0 and 4.
    const qint64 cellRows = (h / 2 + step - 1) / step;
    const qint64 cellColumns = w / 2;
    std::mutex merge;
    Walk all;
    parallelFor(cellRows, 16, [&](int64_t begin, int64_t end) {
        Walk local;
        for (int64_t k = begin; k < end; ++k) {
            const qint64 r = k * step;
            const qint64 row0 = 2 * r * w;
            const qint64 row1 = row0 + w;
            for (qint64 c = 0; c < cellColumns; c += step) {
                const unsigned p0 = loadSample(base, row0 + 2 * c, bytes);
                const unsigned p1 = loadSample(base, row0 + 2 * c + 1, bytes);
                const unsigned p2 = loadSample(base, row1 + 2 * c, bytes);
                const unsigned p3 = loadSample(base, row1 + 2 * c + 1, bytes);
                const quint64 cell = quint64(p0) + p1 + p2 + p3;
                // Without a Bayer pattern the four pixels count one by one. With one they lie
                // under different colour filters, so the cell's mean stands for its brightness,
                // and total4 sums the four positions separately.
                if (debayer == BayerNone) {
                    for (unsigned p : {p0, p1, p2, p3}) {
                        local.level(p);
                        ++local.bins[p >> shift];
                    }
                } else {
                    local.total4[0] += p0 >> shift;
                    local.total4[1] += p1 >> shift;
                    local.total4[2] += p2 >> shift;
                    local.total4[3] += p3 >> shift;
                    local.level(qint64(cell / 4));
                    // The cell counts as four pixels, which keeps the bins in step with n, a pixel
                    // count. Samples 1000, 2000, 3000 and 2000 of 16 bits have the mean 2000 and
                    // add 4 to bin 7.
                    local.bins[(cell / 4) >> shift] += 4;
                }
                local.sum += cell;
            }
        }
        std::lock_guard lock(merge);
        all.merge(local);
    });
    return all;
}

Walk linearWalk(const BitmapImageRep &rep, qint64 n, int step)
{
    const int bytesPerSample = rep.bitsPerSample() / 8;
    const int samples = rep.samplesPerPixel();
    const uint8_t *base = rep.bitmapData();
    // Pixels are taken at even distances through the whole buffer, regardless of rows: step 4
    // reads every 16th pixel. The caller's n is the pixel count divided by step twice, so the last
    // index stays inside the bitmap.
    const qint64 stride = qint64(step) * step;
    std::mutex merge;
    Walk all;
    parallelFor(n, 1 << 14, [&](int64_t begin, int64_t end) {
        Walk local;
        for (int64_t i = begin; i < end; ++i) {
            const qint64 first = i * stride * samples;
            const qint64 a = loadSample(base, first, bytesPerSample);
            const qint64 b = loadSample(base, first + 1, bytesPerSample);
            const qint64 c = loadSample(base, first + 2, bytesPerSample);
            const qint64 level = (a + b + c) / 3;
            local.level(level);
            // 768 is 3 x 256: it takes the mean of three samples and scales 16 bits to a bin at
            // once. The largest sum, 196605, gives bin 255.
            ++local.bins[bytesPerSample == 2 ? (a + b + c) / 768 : level];
            local.sum += quint64(level);
        }
        std::lock_guard lock(merge);
        all.merge(local);
    });
    return all;
}

} // namespace

std::pair<int, int> automaticPointBins(const std::array<uint64_t, 256> &bins, qint64 n)
{
    // At n = 1000000 black is the first bin at which more than 4000 pixels have been counted from
    // below, and white the first with more than 2000 from above. Stray dark or bright pixels thus
    // do not set the points.
    const quint64 blackCount = quint64(double(n) * 0.004);
    const quint64 whiteCount = quint64(double(n) * 0.002);
    int black = 256;
    quint64 cumulative = 0;
    for (int k = 0; k < 256; ++k) {
        cumulative += bins[k];
        if (cumulative > blackCount) {
            black = k;
            break;
        }
    }
    int white = 0;
    quint64 upper = 0;
    for (int k = 255; k >= 0; --k) {
        upper += bins[k];
        if (upper > whiteCount) {
            white = k;
            break;
        }
    }
    // Points at most 3 bins apart are moved 4 bins further apart, away from the ends of the range:
    // 100 and 100 become 98 and 102, 0 and 0 become 0 and 4, 255 and 255 become 251 and 255.
    if (white - black >= -3 && white - black <= 3) {
        if (black < 2)
            white += 2;
        else
            black -= 2;
        if (white < 254)
            white += 2;
        else
            black -= 2;
    }
    return {black, white};
}

QImage histogramPicture(const std::array<uint64_t, 256> &bins)
{
    const quint64 most = *std::max_element(bins.begin(), bins.end());
    // The added 1 keeps unit above zero when the bins are all empty, and leaves the highest bin a
    // little below the top edge. An empty bin has its top at 127, which still fills the bottom
    // row.
    const double unit = (std::log(double(most) + 1) + 1) / 127;
    // The top edge at bin k, counted down from the top row; y counts up from the bottom edge.
    const auto top = [&](int k) {
        return 128 - (std::log(double(bins[k]) + 1) / unit + 1);
    };
    const QColor colour = qobject_cast<QGuiApplication *>(QCoreApplication::instance())
                                  ? QGuiApplication::palette().color(QPalette::Text)
                                  : QColor(Qt::black);
    // Filled by hand rather than with a painter: statistics are made on workers, also by the
    // modules' threads, which may still run while the application object is destroyed at quit,
    // and the paint engine reads the GUI's global state. The outline joins the bins' tops from
    // x = 0 to x = 255; a column is filled below the outline at its middle, as an aliased fill
    // of that path is.
    QImage picture(256, 128, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    const QRgb pixel = colour.rgba() == 0 ? 0 : qPremultiply(colour.rgba());
    for (int x = 0; x < 255; ++x) {
        const double edge = (top(x) + top(x + 1)) / 2;
        // A row is filled when its middle lies at or below the edge: for an edge of 100.2 the
        // first is row 100, with its middle at 100.5.
        for (int row = std::max(0, int(std::ceil(edge - 0.5))); row < 128; ++row)
            reinterpret_cast<QRgb *>(picture.scanLine(row))[x] = pixel;
    }
    return picture;
}

ImageStatistics computeStatistics(const BitmapImageRep &rep, int debayer, int step, const ImageStatistics &previous)
{
    // Starts from previous, so the early returns below hand back its values, except for the
    // cleared histogram and the reset min and max.
    ImageStatistics s = previous;
    s.histogram = QImage();
    s.min = 65535;
    s.max = 0;
    if (!rep.bitmapData())
        return s;
    step = std::max(step, 1);
    const qint64 n = (rep.pixelsWide() * rep.pixelsHigh() / step) / step;
    const int bpp = rep.bitsPerPixel();
    Walk walk;
    if (bpp == 8 || bpp == 16) {
        if (rep.pixelsHigh() < 2)
            return s;
        walk = cellWalk(rep, debayer, step);
    } else if (bpp == 24 || bpp == 32 || bpp == 48 || bpp == 64) {
        walk = linearWalk(rep, n, step);
        s.isColour = true;
    } else {
        return s;
    }
    s.min = walk.min;
    s.max = walk.max;
    // n can be 0 although pixels were read: a 2 x 2 grey frame at step 4 reads one cell, but 4 / 4
    // / 4 is 0. The average below divides by n.
    if (walk.sum == 0 || n == 0)
        return s;
    const bool wide = rep.bitsPerSample() == 16;
    const auto toLevel = [wide](qint64 bin) {
        return wide ? bin * 256 : bin;
    };
    s.average = qint64(walk.sum / quint64(n));
    s.total4 = walk.total4;
    s.bins = walk.bins;
    const quint64 quarters[3] = {quint64(n / 4), quint64(n / 2), quint64(n / 2 + n / 4)};
    qint64 *targets[3] = {&s.q1, &s.median, &s.q3};
    quint64 cumulative = 0;
    int next = 0;
    for (int k = 0; k < 256 && next < 3; ++k) {
        cumulative += walk.bins[k];
        // One bin can reach several quarters: with n = 1000, 600 pixels in bin 10 and 400 in bin
        // 20, bin 10 sets q1 and median, and bin 20 sets q3.
        while (next < 3 && cumulative >= quarters[next])
            *targets[next++] = toLevel(k);
    }
    const auto [black, white] = automaticPointBins(walk.bins, n);
    s.autoBlackPoint = toLevel(black);
    s.autoWhitePoint = toLevel(white);
    s.histogram = histogramPicture(walk.bins);
    return s;
}
