// The bus's own uncompressed frames as FITS files, for INDI clients, which expect ".fits".
//
// A bus RAW frame is "RAW1" (8-bit grey), "RAW2" (16-bit grey, little-endian) or "RAW3" (8-bit
// RGB, interleaved), then width and height as little-endian 32-bit integers, the pixels from the
// top row down, and optional "key=value;" text. Its FITS file is the smallest a reader takes: a
// primary HDU with BITPIX 8 or 16 (BZERO 32768: unsigned samples), NAXIS 2, or 3 with the colour
// planes one after the other, ROWORDER 'TOP-DOWN' as our cameras' FITS frames, the trailing
// keywords that are valid FITS keywords, and the data in big-endian order padded to 2880 bytes.
// Pure C++, no FITS library: one pass over the pixels.
#pragma once

#include "protocol/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace velnor {

struct FitsFile
{
    Bytes bytes;
    size_t size = 0;
    std::string error; // empty on success
};

// True when `data` starts with a RAW signature this file knows.
bool isBusRaw(const uint8_t *data, size_t size);
// The frame as a FITS file; an error naming the numbers for a short or malformed frame.
FitsFile busRawToFits(const uint8_t *data, size_t size);

} // namespace velnor
