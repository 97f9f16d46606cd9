// The display conversion as one OpenCL kernel: one work item per pixel, the grid is the image
// (global size 0 = width, 1 = height). Arguments:
//   0 source samples (starting one sample late when alpha comes first)
//   1 output, 3 bytes (R, G, B) per pixel
//   2 bits per pixel   3 highlight flag   4 black point   5 white point
//   6 debayer code     7 red coefficient  8 blue coefficient
// Every byte equals the CPU conversion's (DisplayConversion.cpp): the same integer stretch and
// the same white balance in 32-bit float (built with correctly rounded division).

#define POINT_LIMIT ((long)1 << 40)

uchar stretch_level(long v, long black, long white)
{
    black = clamp(black, -POINT_LIMIT, POINT_LIMIT);
    white = clamp(white, -POINT_LIMIT, POINT_LIMIT);
    if (white <= black || v < black)
        return 0;
    long f = (v - black) * 256 / (white - black);
    return f > 255 ? 255 : (uchar)f;
}

long balanced_level(long v, float coef)
{
    float q = (float)v / coef;
    return q >= 2147483648.0f ? (long)2147483648L : (long)q;
}

uint sample(__global const uchar *src, long i, int wide)
{
    if (wide)
        return (uint)src[2 * i] | ((uint)src[2 * i + 1] << 8);
    return src[i];
}

#define P(px, py) sample(src, (long)(py) * W + (px), wide)

__kernel void stretch(__global const uchar *src, __global uchar *dst, long bitsPerPixel,
                      uchar highlight, long blackPoint, long whitePoint, long debayer,
                      float redCoef, float blueCoef)
{
    const long x = get_global_id(0);
    const long y = get_global_id(1);
    const long W = get_global_size(0);
    const long H = get_global_size(1);
    const long i = y * W + x;
    __global uchar *o = dst + 3 * i;

    if (bitsPerPixel == 8 || bitsPerPixel == 16) {
        const int wide = bitsPerPixel == 16;
        const int code = (int)debayer;
        const int bayer = (code == 0 || code == 1 || code == 16 || code == 17) && W >= 2 && H >= 2;
        if (!bayer) {
            const uint v = P(x, y);
            if (v == (wide ? 65535u : 255u)) {
                o[0] = 255;
                o[1] = o[2] = highlight ? 0 : 255;
            } else {
                o[0] = o[1] = o[2] = stretch_level(v, blackPoint, whitePoint);
            }
            return;
        }
        const int key = (16 * (int)(x & 1) + (int)(y & 1)) ^ code;
        const int top = y == 0, bottom = y == H - 1, left = x == 0, right = x == W - 1;
        uint R, G, B;
        if (key == 1 || key == 16) {
            const uint vn = top ? P(x, y + 1) : bottom ? P(x, y - 1) : (P(x, y - 1) + P(x, y + 1)) >> 1;
            const uint hn = left ? P(x + 1, y) : right ? P(x - 1, y) : (P(x - 1, y) + P(x + 1, y)) >> 1;
            G = P(x, y);
            R = key == 1 ? vn : hn;
            B = key == 1 ? hn : vn;
        } else {
            uint g, d;
            if (!top && !bottom && !left && !right) {
                g = (P(x, y - 1) + P(x, y + 1) + P(x - 1, y) + P(x + 1, y)) >> 2;
                d = (P(x - 1, y - 1) + P(x + 1, y - 1) + P(x - 1, y + 1) + P(x + 1, y + 1)) >> 2;
            } else if (top && !left && !right) {
                g = (P(x - 1, y) + P(x + 1, y) + P(x, y + 1)) / 3;
                d = (P(x - 1, y + 1) + P(x + 1, y + 1)) >> 1;
            } else if (bottom && !left && !right) {
                g = (P(x - 1, y) + P(x + 1, y) + P(x, y - 1)) / 3;
                d = (P(x - 1, y - 1) + P(x + 1, y - 1)) >> 1;
            } else if (left && !top && !bottom) {
                g = (P(x, y - 1) + P(x, y + 1) + P(x + 1, y)) / 3;
                d = key == 17 ? P(x + 1, y - 1) : (P(x + 1, y - 1) + P(x + 1, y + 1)) >> 1;
            } else if (right && !top && !bottom) {
                g = (P(x, y - 1) + P(x, y + 1) + P(x - 1, y)) / 3;
                d = (P(x - 1, y - 1) + P(x - 1, y + 1)) >> 1;
            } else if (left && top) {
                g = (P(x + 1, y) + P(x, y + 1)) >> 1;
                d = P(x + 1, y + 1);
            } else if (left && bottom) {
                g = (P(x, y - 1) + P(x + 1, y)) >> 1;
                d = P(x + 1, y - 1);
            } else if (right && top) {
                g = (P(x, y + 1) + P(x - 1, y)) >> 1;
                d = P(x - 1, y + 1);
            } else {
                g = (P(x, y - 1) + P(x - 1, y)) >> 1;
                d = P(x - 1, y - 1);
            }
            G = g;
            R = key == 0 ? P(x, y) : d;
            B = key == 0 ? d : P(x, y);
        }
        long r = R, b = B;
        if (redCoef > 0 && blueCoef > 0) {
            r = balanced_level(r, redCoef);
            b = balanced_level(b, blueCoef);
        }
        o[0] = stretch_level(r, blackPoint, whitePoint);
        o[1] = stretch_level(G, blackPoint, whitePoint);
        o[2] = stretch_level(b, blackPoint, whitePoint);
        return;
    }

    if (bitsPerPixel == 24 || bitsPerPixel == 32 || bitsPerPixel == 48 || bitsPerPixel == 64) {
        const int samples = bitsPerPixel == 24 || bitsPerPixel == 48 ? 3 : 4;
        const int wide = bitsPerPixel >= 48;
        for (int c = 0; c < 3; ++c)
            o[c] = stretch_level(sample(src, i * samples + c, wide), blackPoint, whitePoint);
        return;
    }
    o[0] = o[1] = o[2] = 0;
}
