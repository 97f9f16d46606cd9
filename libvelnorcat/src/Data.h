#pragma once

// The embedded data files (src/Data.S): each blob's first byte and its size in bytes; a NUL
// follows every blob.

#include <cstdint>

#define VELNORCAT_BLOB(name)                                                                                           \
    extern "C" __attribute__((visibility("hidden"))) const unsigned char velnorcat_blob_##name[];                      \
    extern "C" __attribute__((visibility("hidden"))) const std::uint64_t velnorcat_blob_##name##_size;

VELNORCAT_BLOB(stars)
VELNORCAT_BLOB(dsos)
VELNORCAT_BLOB(strings)
VELNORCAT_BLOB(manifest)

#undef VELNORCAT_BLOB
