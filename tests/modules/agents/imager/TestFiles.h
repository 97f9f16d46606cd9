#pragma once

// What the imager core tests share: a fresh folder per test (removed with everything in it), small file helpers,
// a FITS header keyword's value, the CRC-32 the journal records, and one exposure start.

#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace imagertest {

constexpr int64_t kStartMs = 1709672829123; // 2024-03-05T21:07:09.123Z

inline uint32_t crcOf(const std::string &bytes)
{
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(bytes.data()),
                                       static_cast<uInt>(bytes.size())));
}

class ScratchFolder
{
public:
    ScratchFolder()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/velnor-imager-core.XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string makeFolder(const std::string &path)
{
    mkdir(path.c_str(), 0700);
    return path;
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of `keyword` in the first header of a FITS file: a string's without its quotes and trailing blanks,
// another's without its comment and blanks; "" when the header lacks it.
inline std::string fitsKeyword(const std::string &path, const std::string &keyword)
{
    std::ifstream in(path, std::ios::binary);
    std::string card(80, ' ');
    while (in.read(card.data(), 80)) {
        const std::string key = card.substr(0, 8);
        if (key.rfind("END", 0) == 0 && key.find_first_not_of(' ', 3) == std::string::npos)
            return {};
        if (key.substr(0, key.find_last_not_of(' ') + 1) != keyword || card.substr(8, 2) != "= ")
            continue;
        std::string value = card.substr(10);
        const size_t open = value.find('\'');
        if (open != std::string::npos) {
            const size_t close = value.find('\'', open + 1);
            value = value.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        } else {
            value = value.substr(0, value.find('/'));
            value.erase(0, value.find_first_not_of(' '));
        }
        value.erase(value.find_last_not_of(' ') + 1);
        return value;
    }
    return {};
}

// Every entry of a folder but "." and "..", hidden ones included, sorted.
inline std::vector<std::string> entries(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace imagertest
