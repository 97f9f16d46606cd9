#pragma once

// A FITS file held in memory, opened with CFITSIO, and its primary image read as 16-bit pixels.
// `file` stays open for the tests' own keyword checks until close() or the destructor.

#include <fitsio.h>

#include <cstdint>
#include <vector>

namespace simtest {

class MemoryFits
{
public:
    explicit MemoryFits(const std::vector<uint8_t> &bytes)
        : copy_(bytes)
        , memory_(copy_.data())
        , size_(copy_.size())
    {
        fits_open_memfile(&file, "frame.fits", READONLY, &memory_, &size_, 0, nullptr, &status);
        if (status != 0)
            return;
        long axes[2] = {};
        fits_get_img_param(file, 2, &bitpix, &naxis, axes, &status);
        fits_get_img_equivtype(file, &equivalent, &status);
        width = int(axes[0]);
        height = int(axes[1]);
        pixels.resize(size_t(width) * height);
        int anyNull = 0;
        fits_read_img(file, TUSHORT, 1, long(pixels.size()), nullptr, pixels.data(), &anyNull, &status);
    }
    ~MemoryFits() { close(); }
    MemoryFits(const MemoryFits &) = delete;
    MemoryFits &operator=(const MemoryFits &) = delete;

    // Closes the file; CFITSIO's status, 0 when every call succeeded.
    int close()
    {
        if (file)
            fits_close_file(file, &status);
        file = nullptr;
        return status;
    }

    fitsfile *file = nullptr;
    int status = 0;
    int bitpix = 0, equivalent = 0, naxis = 0, width = 0, height = 0;
    std::vector<uint16_t> pixels;

private:
    std::vector<uint8_t> copy_; // CFITSIO keeps pointers to the memory and its size while open
    void *memory_;
    size_t size_;
};

} // namespace simtest
