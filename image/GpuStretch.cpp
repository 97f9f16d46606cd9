/*
 * Runs the stretch of a bitmap as an OpenCL kernel and reads the resulting 3-byte pixels back into
 * the caller's memory. Devices are looked for once per process, while a device's context, queue
 * and program are built only when something first needs the program. That state is shared by later
 * runs, whereas buffers and the kernel object belong to a single run. Failures come back as false
 * or as a reason text, so a caller can stretch another way.
 */
#include "image/GpuStretch.h"

// Must stand before the include, as the OpenCL headers read it to choose which API version they
// declare.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include "image/stretch_kernel.h"

#include <mutex>
#include <vector>

namespace {

// `program` is the sign of a usable entry: it stays null when any step of the setup fails. The
// once_flag makes the struct uncopyable, so it is handed round by reference.
struct Gpu
{
    cl_device_id device = nullptr;
    QString name;
    QString reason; // why there is no device, or no program
    // Made at the first run, not when the device is looked for.
    std::once_flag built;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
};

// The first device of the given types on any platform.
cl_device_id findDevice(const std::vector<cl_platform_id> &platforms, cl_device_type types)
{
    for (cl_platform_id p : platforms) {
        cl_device_id device = nullptr;
        // A platform without a matching device returns an error here, which only moves the search
        // on to the next platform.
        if (clGetDeviceIDs(p, types, 1, &device, nullptr) == CL_SUCCESS && device)
            return device;
    }
    return nullptr;
}

// The devices of both kinds, looked for once.
struct OpenClDevices
{
    Gpu gpu; // GPU or accelerator
    Gpu any; // a GPU when there is one, else any device (PoCL's CPU device)

    OpenClDevices()
    {
        cl_uint count = 0;
        if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) {
            gpu.reason = any.reason = QStringLiteral("no OpenCL platform");
            return;
        }
        std::vector<cl_platform_id> platforms(count);
        clGetPlatformIDs(count, platforms.data(), nullptr);
        gpu.device = findDevice(platforms, CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR);
        // Both entries may name the same device, yet each has its own once_flag, so each kind
        // builds its own context and program.
        any.device = gpu.device ? gpu.device : findDevice(platforms, CL_DEVICE_TYPE_ALL);
        for (Gpu *g : {&gpu, &any}) {
            if (!g->device) {
                g->reason = g == &gpu ? QStringLiteral("no OpenCL GPU") : QStringLiteral("no OpenCL device");
                continue;
            }
            char name[256] = {};
            if (clGetDeviceInfo(g->device, CL_DEVICE_NAME, sizeof name - 1, name, nullptr) == CL_SUCCESS)
                g->name = QString::fromUtf8(name).trimmed();
        }
    }
};

Gpu &device(GpuStretch::Devices kind)
{
    // Initialisation of a function's static is thread-safe, so concurrent first callers share one
    // search. Its result is kept, so a device that appears later is not noticed.
    static OpenClDevices devices;
    return kind == GpuStretch::Devices::Gpu ? devices.gpu : devices.any;
}

// The device of that kind with its context, queue and program, built on first use.
Gpu &gpu(GpuStretch::Devices kind)
{
    Gpu &g = device(kind);
    if (!g.device)
        return g;
    // Concurrent callers wait here until the setup ends. A failed setup returns normally and so
    // counts as done: it is not tried again, and `reason` keeps the cause.
    std::call_once(g.built, [&g] {
        cl_int err = CL_SUCCESS;
        g.context = clCreateContext(nullptr, 1, &g.device, nullptr, nullptr, &err);
        if (err != CL_SUCCESS) {
            g.reason = QStringLiteral("clCreateContext failed (%1)").arg(err);
            return;
        }
        g.queue = clCreateCommandQueue(g.context, g.device, 0, &err);
        const char *source = stretchKernelSource;
        g.program = clCreateProgramWithSource(g.context, 1, &source, nullptr, &err);
        if (err != CL_SUCCESS || !g.queue) {
            g.reason = QStringLiteral("OpenCL program or queue failed (%1)").arg(err);
            return;
        }
        // The white balance divides in 32-bit float; the CPU rounds that division correctly,
        // so the kernel must too.
        cl_device_fp_config fp = 0;
        clGetDeviceInfo(g.device, CL_DEVICE_SINGLE_FP_CONFIG, sizeof fp, &fp, nullptr);
        const char *options =
                (fp & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT) ? "-cl-fp32-correctly-rounded-divide-sqrt" : "";
        if (clBuildProgram(g.program, 1, &g.device, options, nullptr, nullptr) != CL_SUCCESS) {
            size_t length = 0;
            // The first call asks only for the log's length, the second fills the string.
            clGetProgramBuildInfo(g.program, g.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &length);
            std::string log(length, '\0');
            clGetProgramBuildInfo(g.program, g.device, CL_PROGRAM_BUILD_LOG, length, log.data(), nullptr);
            g.reason = QStringLiteral("the kernel does not build: %1").arg(QString::fromStdString(log));
            clReleaseProgram(g.program);
            // available() and run() test this pointer, so a program that did not build must not
            // stay in it.
            g.program = nullptr;
        }
    });
    return g;
}

// Frees one run's objects on every return path; members still null were not created yet and are
// skipped.
struct Released
{
    cl_mem source = nullptr, output = nullptr;
    cl_kernel kernel = nullptr;
    ~Released()
    {
        if (kernel)
            clReleaseKernel(kernel);
        if (source)
            clReleaseMemObject(source);
        if (output)
            clReleaseMemObject(output);
    }
};

} // namespace

QString GpuStretch::gpuName()
{
    // Uses device(), not gpu(), so asking for the name builds nothing. Empty when no GPU was
    // found.
    return device(Devices::Gpu).name;
}

bool GpuStretch::available(Devices devices)
{
    // The first call for a kind compiles the kernel and can take a while.
    return gpu(devices).program != nullptr;
}

QString GpuStretch::unavailableReason(Devices devices)
{
    // Goes through gpu() so that build failures are reported as well as a lack of devices; empty
    // once the program is built.
    return gpu(devices).reason;
}

// `out` must hold width * height * 3 bytes. It is written only by the final read, so failures
// before that leave it untouched.
bool GpuStretch::run(const BitmapImageRep &rep, const StretchParams &p, uint8_t *out, Devices devices)
{
    Gpu &g = gpu(devices);
    if (!g.program || !rep.bitmapData())
        return false;
    const size_t width = size_t(rep.pixelsWide());
    const size_t height = size_t(rep.pixelsHigh());
    const size_t bytesPerSample = size_t(rep.bitsPerSample() / 8);
    // Alpha first: the kernel reads from the first sample after the alpha of pixel 0.
    const size_t skip = rep.samplesPerPixel() == 4 && rep.alphaFirst() ? bytesPerSample : 0;
    const size_t sourceBytes = size_t(rep.byteCount()) - skip;
    const size_t outBytes = width * height * 3;
    if (width == 0 || height == 0 || sourceBytes == 0)
        return false;
    cl_int err = CL_SUCCESS;
    Released r;
    // COPY_HOST_PTR copies the pixels during this call, so the const_cast leads to no write into
    // the bitmap.
    r.source = clCreateBuffer(g.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sourceBytes,
                              const_cast<uint8_t *>(rep.bitmapData() + skip), &err);
    if (err != CL_SUCCESS)
        return false;
    r.output = clCreateBuffer(g.context, CL_MEM_WRITE_ONLY, outBytes, nullptr, &err);
    if (err != CL_SUCCESS)
        return false;
    // Arguments are stored in the kernel object, so each run needs its own: threads sharing one
    // would overwrite each other's values.
    r.kernel = clCreateKernel(g.program, "stretch", &err);
    if (err != CL_SUCCESS)
        return false;
    // clSetKernelArg takes raw bytes and checks their size against the kernel's parameter, hence
    // these copies in fixed-width OpenCL types.
    const cl_long bitsPerPixel = p.bitsPerPixel;
    const cl_uchar highlight = p.highlight ? 1 : 0;
    const cl_long black = p.blackPoint;
    const cl_long white = p.whitePoint;
    const cl_long debayer = p.debayer;
    const cl_float red = p.redCoef;
    const cl_float blue = p.blueCoef;
    err = clSetKernelArg(r.kernel, 0, sizeof(cl_mem), &r.source);
    // Error codes are nonzero and CL_SUCCESS is 0, so the OR keeps a failure of any call, though
    // not which one.
    err |= clSetKernelArg(r.kernel, 1, sizeof(cl_mem), &r.output);
    err |= clSetKernelArg(r.kernel, 2, sizeof bitsPerPixel, &bitsPerPixel);
    err |= clSetKernelArg(r.kernel, 3, sizeof highlight, &highlight);
    err |= clSetKernelArg(r.kernel, 4, sizeof black, &black);
    err |= clSetKernelArg(r.kernel, 5, sizeof white, &white);
    err |= clSetKernelArg(r.kernel, 6, sizeof debayer, &debayer);
    err |= clSetKernelArg(r.kernel, 7, sizeof red, &red);
    err |= clSetKernelArg(r.kernel, 8, sizeof blue, &blue);
    if (err != CL_SUCCESS)
        return false;
    // One work item per pixel: 4000 x 3000 gives 12,000,000 items and 36,000,000 output bytes.
    const size_t global[2] = {width, height};
    if (clEnqueueNDRangeKernel(g.queue, r.kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr) != CL_SUCCESS)
        return false;
    // The queue runs in order and this read blocks, so it waits for the kernel and `out` is
    // complete on return.
    return clEnqueueReadBuffer(g.queue, r.output, CL_TRUE, 0, outBytes, out, 0, nullptr, nullptr) == CL_SUCCESS;
}
