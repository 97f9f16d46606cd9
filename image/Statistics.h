#pragma once

#include "image/Image.h"

// One pass over a sample of the source pixels: min, max, mean, quartiles, the 256-bin
// histogram, the automatic black and white points, the Bayer cell sums and the picture.
//
// Grey data (8 or 16 bits) is walked in 2 x 2 cells, every `step`-th cell row and column; with
// a Bayer pattern each cell counts once, as the mean of its four samples, with weight 4. Colour
// data takes every (step x step)-th pixel, its level the mean of its first three samples.
// Returns the statistics with `histogram` null (and `previous` kept for what was not computed)
// when the samples give none: no usable depth, one grey row, an all-black sample, or fewer than
// step x step pixels.
ImageStatistics computeStatistics(const BitmapImageRep &rep, int debayer, int step, const ImageStatistics &previous);

// The automatic black and white bins from the histogram (n counts in all); widened to at
// least 4 bins apart.
std::pair<int, int> automaticPointBins(const std::array<uint64_t, 256> &bins, qint64 n);

// The 256 x 128 histogram picture: ln(count + 1) per bin, filled, y up.
QImage histogramPicture(const std::array<uint64_t, 256> &bins);
