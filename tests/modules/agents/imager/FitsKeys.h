#pragma once

// FITS files read back with CFITSIO, as other programs read the frames the agent stores: the value of a keyword of
// the primary header and the pixels of the first image.

#include <fitsio.h>

#include <optional>
#include <string>
#include <vector>

namespace imagertest {

// The keyword's value in the primary header as CFITSIO reads it (a string without its quotes and trailing blanks);
// none when the header lacks it or CFITSIO cannot open the file.
inline std::optional<std::string> cfitsioKeyword(const std::string &path, const std::string &keyword)
{
    fitsfile *file = nullptr;
    int status = 0;
    if (fits_open_diskfile(&file, path.c_str(), READONLY, &status))
        return std::nullopt;
    char value[FLEN_VALUE] = {};
    std::optional<std::string> result;
    if (fits_read_keyword(file, keyword.c_str(), value, nullptr, &status) == 0) {
        char text[FLEN_VALUE] = {};
        int stringStatus = 0;
        if (value[0] == '\'' && fits_read_key_str(file, keyword.c_str(), text, nullptr, &stringStatus) == 0) {
            std::string s = text;
            s.erase(s.find_last_not_of(' ') + 1);
            result = s;
        } else {
            result = std::string(value);
        }
    }
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    return result;
}

// The keywords of the primary header in order, and whether CFITSIO found the file sound to its end (every HDU read).
struct FitsCheck
{
    bool opened = false;
    int hdus = 0;
    std::vector<std::string> keywords; // of the primary header
    std::vector<double> pixels;        // of the first image HDU (the primary's when it has one)
};

inline FitsCheck cfitsioCheck(const std::string &path)
{
    FitsCheck check;
    fitsfile *file = nullptr;
    int status = 0;
    if (fits_open_diskfile(&file, path.c_str(), READONLY, &status))
        return check;
    check.opened = true;
    int count = 0;
    fits_get_hdrspace(file, &count, nullptr, &status);
    for (int i = 1; i <= count && status == 0; ++i) {
        char card[FLEN_CARD] = {}, name[FLEN_KEYWORD] = {};
        int length = 0;
        fits_read_record(file, i, card, &status);
        fits_get_keyname(card, name, &length, &status);
        check.keywords.emplace_back(name);
    }
    int naxis = 0;
    long axes[2] = {0, 0};
    fits_get_img_dim(file, &naxis, &status);
    if (status == 0 && naxis == 2) {
        fits_get_img_size(file, 2, axes, &status);
        check.pixels.resize(size_t(axes[0] * axes[1]));
        int anyNull = 0;
        fits_read_img(file, TDOUBLE, 1, long(check.pixels.size()), nullptr, check.pixels.data(), &anyNull, &status);
    }
    fits_get_num_hdus(file, &check.hdus, &status);
    if (status != 0)
        check.opened = false;
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    return check;
}

} // namespace imagertest
