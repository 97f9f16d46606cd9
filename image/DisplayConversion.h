#pragma once

#include "image/BitmapImageRep.h"

#include <array>
#include <cstdint>

// The display conversion: samples to 8-bit R, G, B (3 bytes per pixel, packed rows), stretched
// linearly between the black and the white point. The CPU code here defines the bytes; the
// OpenCL kernel "stretch" (GpuStretch) computes the same ones.
struct StretchParams
{
    int bitsPerPixel = 0;
    bool alphaFirst = false;
    bool highlight = true; // saturated grey samples show red
    int64_t blackPoint = 0;
    int64_t whitePoint = 65535;
    int debayer = 255;
    float redCoef = 0; // both > 0: white balance applied to debayered pixels
    float blueCoef = 0;
};

// Points beyond this are clamped before the integer stretch (no overflow, no huge values
// reaching a conversion).
constexpr int64_t stretchPointLimit = int64_t(1) << 40;

// The stretch of one level: 0 at the black point, 255 at the white point, the integer part of
// (v - black) / ((white - black) / 256) in between, 0 for every level when white <= black.
// Exact integer arithmetic, equal to the division in double precision for these ranges.
inline uint8_t stretchLevel(int64_t v, int64_t black, int64_t white)
{
    black = black < -stretchPointLimit ? -stretchPointLimit : black > stretchPointLimit ? stretchPointLimit : black;
    white = white < -stretchPointLimit ? -stretchPointLimit : white > stretchPointLimit ? stretchPointLimit : white;
    if (white <= black || v < black)
        return 0;
    const int64_t f = (v - black) * 256 / (white - black);
    return f > 255 ? 255 : uint8_t(f);
}

// A level divided by a white-balance coefficient (32-bit float), cut to an integer; quotients
// beyond 2^31 (tiny coefficients) are clamped before the conversion.
inline int64_t balancedLevel(int64_t v, float coef)
{
    const float q = float(v) / coef;
    return q >= 2147483648.0f ? int64_t(2147483648) : int64_t(q);
}

// The coefficients for a Bayer code from the cell sums t0..t3 (top-left, top-right,
// bottom-left, bottom-right); 0, 0 (no balance) without AWB, with a missing sum or another code.
std::array<float, 2> whiteBalance(const std::array<uint64_t, 4> &total4, bool awb, int debayer);

// Whether a Bayer code is one of the four patterns.
inline bool isBayerCode(int code)
{
    return code == 0 || code == 1 || code == 16 || code == 17;
}

// Converts the whole bitmap into `out` (width x height x 3 bytes), in chunks on the image pool.
// Debayering runs only for the four codes on grey images at least 2 x 2 pixels; other grey
// images get the grey stretch. Depths other than 8, 16, 24, 32, 48 and 64 give black.
void convertToDisplay(const BitmapImageRep &rep, const StretchParams &params, uint8_t *out);
