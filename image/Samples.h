#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Sample access for packed bitmaps. memcpy keeps unaligned 16-bit samples defined; compilers
// turn it into one plain load.
static_assert(std::endian::native == std::endian::little, "16-bit samples are kept in little-endian host order");

inline uint16_t loadSample16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A little-endian value of type T at any alignment (a header field, a 32-bit or float sample).
template<class T>
T loadLE(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storeSample16(uint8_t *p, uint16_t v)
{
    std::memcpy(p, &v, sizeof v);
}

// Sample i of a bitmap with `bytesPerSample` 1 or 2.
inline unsigned loadSample(const uint8_t *base, int64_t i, int bytesPerSample)
{
    return bytesPerSample == 1 ? base[i] : loadSample16(base + 2 * i);
}
