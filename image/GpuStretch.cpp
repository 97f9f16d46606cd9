#include "image/GpuStretch.h"

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include "image/stretch_kernel.h"

#include <mutex>
#include <vector>

namespace {

struct Gpu
{
    cl_context context = nullptr;
    cl_device_id device = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    QString reason;
};

Gpu &gpu()
{
    static Gpu g;
    static std::once_flag once;
    std::call_once(once, [] {
        cl_uint platforms = 0;
        if (clGetPlatformIDs(0, nullptr, &platforms) != CL_SUCCESS || platforms == 0) {
            g.reason = QStringLiteral("no OpenCL platform");
            return;
        }
        std::vector<cl_platform_id> ids(platforms);
        clGetPlatformIDs(platforms, ids.data(), nullptr);
        // A GPU when one exists, else any device (PoCL's CPU device).
        for (cl_device_type type : {cl_device_type(CL_DEVICE_TYPE_GPU), cl_device_type(CL_DEVICE_TYPE_ALL)}) {
            for (cl_platform_id p : ids) {
                if (clGetDeviceIDs(p, type, 1, &g.device, nullptr) == CL_SUCCESS)
                    break;
                g.device = nullptr;
            }
            if (g.device)
                break;
        }
        if (!g.device) {
            g.reason = QStringLiteral("no OpenCL device");
            return;
        }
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
            clGetProgramBuildInfo(g.program, g.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &length);
            std::string log(length, '\0');
            clGetProgramBuildInfo(g.program, g.device, CL_PROGRAM_BUILD_LOG, length, log.data(), nullptr);
            g.reason = QStringLiteral("the kernel does not build: %1").arg(QString::fromStdString(log));
            clReleaseProgram(g.program);
            g.program = nullptr;
        }
    });
    return g;
}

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

bool GpuStretch::available()
{
    return gpu().program != nullptr;
}

QString GpuStretch::unavailableReason()
{
    return gpu().reason;
}

bool GpuStretch::run(const BitmapImageRep &rep, const StretchParams &p, uint8_t *out)
{
    Gpu &g = gpu();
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
    r.source = clCreateBuffer(g.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sourceBytes,
                              const_cast<uint8_t *>(rep.bitmapData() + skip), &err);
    if (err != CL_SUCCESS)
        return false;
    r.output = clCreateBuffer(g.context, CL_MEM_WRITE_ONLY, outBytes, nullptr, &err);
    if (err != CL_SUCCESS)
        return false;
    r.kernel = clCreateKernel(g.program, "stretch", &err);
    if (err != CL_SUCCESS)
        return false;
    const cl_long bitsPerPixel = p.bitsPerPixel;
    const cl_uchar highlight = p.highlight ? 1 : 0;
    const cl_long black = p.blackPoint;
    const cl_long white = p.whitePoint;
    const cl_long debayer = p.debayer;
    const cl_float red = p.redCoef;
    const cl_float blue = p.blueCoef;
    err = clSetKernelArg(r.kernel, 0, sizeof(cl_mem), &r.source);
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
    const size_t global[2] = {width, height};
    if (clEnqueueNDRangeKernel(g.queue, r.kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr) != CL_SUCCESS)
        return false;
    return clEnqueueReadBuffer(g.queue, r.output, CL_TRUE, 0, outBytes, out, 0, nullptr, nullptr) == CL_SUCCESS;
}
