#pragma once

#include <QtGlobal>

#include <fitsio.h>

#include <cstdint>

// Checks of the tiles of a tile-compressed FITS unit, made before CFITSIO decompresses them:
// its GZIP, Rice and H-compress decoders do not keep to a tile's bytes. A GZIP stream cut short makes it
// loop for ever; a Rice tile cut short makes it read past the tile for as long as zero bytes
// follow.
namespace fits {

// True when every tile of the current unit is safe to decompress: GZIP tiles inflate whole (to
// at most `maxTileBytes`), Rice and H-compress tiles are read within their bytes. `fileBytes` bounds a tile's
// length.
bool tilesWithinBytes(fitsfile *file, qint64 fileBytes, qint64 maxTileBytes);

// Whether a Rice-coded tile of `pixels` samples lies within its `length` bytes, walked as
// CFITSIO's decoder (fits_rdecomp and its 8- and 16-bit forms) reads it, byte for byte.
// `bytesPerPixel` is 1, 2 or 4 (CFITSIO's BYTEPIX), `blockSize` its BLOCKSIZE.
bool riceTileWithinBytes(const uint8_t *bytes, qint64 length, qint64 pixels, qint64 blockSize, int bytesPerPixel);

// Whether an H-compress tile of `pixels` samples names as many cells as the tile holds and lies
// within its `length` bytes, read as CFITSIO's decoder (fits_hdecompress) reads it.
bool hcompressTileWithinBytes(const uint8_t *bytes, qint64 length, qint64 pixels);

} // namespace fits
