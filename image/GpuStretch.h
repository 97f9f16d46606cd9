#pragma once

#include "image/DisplayConversion.h"

#include <QString>

// The OpenCL side of the display conversion: per kind of device, one context, device, queue and
// program for the process, made on first use (thread-safe); kernels and buffers per call. Runs
// synchronously on the caller's thread.
//
// Display pictures use a GPU (an OpenCL device of type GPU or accelerator) only. An OpenCL CPU
// device, as PoCL gives a machine without a GPU, runs the kernel per pixel on the same cores the
// image pool's conversion uses with lookup tables, ten times slower, after copying the samples in
// and the picture out: there the pictures are built on the CPU. Any device, a CPU one included,
// is for checking the kernel against the CPU conversion.
class GpuStretch
{
public:
    enum class Devices { Gpu, Any };

    // The name of the GPU display pictures are built on; empty when the machine has none. Asks
    // for the devices only: the kernel is compiled at the first run.
    static QString gpuName();
    // Whether a device of that kind and the compiled kernel exist; the first call makes them.
    static bool available(Devices devices = Devices::Gpu);
    // Why not, when available() is false.
    static QString unavailableReason(Devices devices = Devices::Gpu);
    // Runs the kernel "stretch" over the whole bitmap into `out` (width x height x 3 bytes);
    // false when it did not run (no device of that kind, or an OpenCL call failed).
    static bool run(const BitmapImageRep &rep, const StretchParams &params, uint8_t *out,
                    Devices devices = Devices::Gpu);
};
