#pragma once

#include "image/DisplayConversion.h"

#include <QString>

// The OpenCL side of the display conversion: one context, device, queue and program for the
// process, made on first use (thread-safe); kernels and buffers per call. Runs synchronously on
// the caller's thread. On this machine PoCL runs the kernel on the CPU.
class GpuStretch
{
public:
    // Whether a device and the compiled kernel exist; the first call makes them.
    static bool available();
    // Why not, when available() is false.
    static QString unavailableReason();
    // Runs the kernel "stretch" over the whole bitmap into `out` (width x height x 3 bytes);
    // false when it did not run (no device, or an OpenCL call failed).
    static bool run(const BitmapImageRep &rep, const StretchParams &params, uint8_t *out);
};
