#pragma once

// What the sky-model tests share: the stars of a cone as values, angular separations computed
// independently of the library, and programs run as child processes.

#include <cstdint>
#include <string>
#include <vector>

namespace skytest {

struct SkyHit
{
    double raHours = 0;
    double decDeg = 0;
    float magnitude = 0;
    uint32_t id = 0;

    bool operator==(const SkyHit &) const = default;
};

constexpr uint32_t kFillIdBit = 0x80000000u;

// velnorcat_sky_stars' stars, in the order it gives them.
std::vector<SkyHit> skyCone(double raHours, double decDeg, double radiusDeg, float limit, unsigned flags);

// Great-circle separation in degrees (haversine form, accurate at small angles).
double separationDeg(double raHours1, double decDeg1, double raHours2, double decDeg2);

// Galactic latitude in degrees of a J2000 position, from the north galactic pole's J2000 place
// (RA 192.85948°, Dec +27.12825°, the Hipparcos catalogue's definition).
double galacticLatitudeDeg(double raHours, double decDeg);

// Runs `argv` (no shell) with its standard output and error appended to `logPath`; its exit
// status, 128 + signal, or -1 when it could not be started.
int runProgram(const std::vector<std::string> &argv, const std::string &logPath);

// A fresh folder for one test's files, removed with what is in it at destruction.
class ScratchDir
{
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    // The names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// The bundle's executable `name` (bin/ of VELNOR_BUNDLE_ROOT, else of the build tree).
std::string bundleProgram(const std::string &name);
// The full path of `name` on PATH, or "".
std::string findOnPath(const std::string &name);

} // namespace skytest
