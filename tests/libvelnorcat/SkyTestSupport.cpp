/*
 * Gives the sky tests star queries, angles, child processes and temporary folders through plain
 * values. A cone query hands the library a callback and a vector, and returns the vector the
 * callback has filled. The angle functions use spherical trigonometry alone, so their results can
 * check the library's. Running a program waits for the child to end, so a test can read its log
 * straight afterwards.
 */
#include "tests/libvelnorcat/SkyTestSupport.h"

#include "velnorcat.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace skytest {

namespace {

constexpr double kSupportDegree = 3.14159265358979323846 / 180.0;

void appendHit(void *user, double raHours, double decDeg, float magnitude, uint32_t id)
{
    static_cast<std::vector<SkyHit> *>(user)->push_back({raHours, decDeg, magnitude, id});
}

} // namespace

std::vector<SkyHit> skyCone(double raHours, double decDeg, double radiusDeg, float limit, unsigned flags)
{
    std::vector<SkyHit> hits;
    velnorcat_sky_stars(raHours, decDeg, radiusDeg, limit, flags, appendHit, &hits);
    return hits;
}

double separationDeg(double raHours1, double decDeg1, double raHours2, double decDeg2)
{
    const double dec1 = decDeg1 * kSupportDegree, dec2 = decDeg2 * kSupportDegree;
    const double halfDec = (dec2 - dec1) / 2;
    // The difference needs no wrapping at 24 hours, since the sine is squared: 23 h to 1 h gives
    // half of -330°, and sin²(-165°) equals the sin²(15°) of the short way round.
    const double halfRa = (raHours2 - raHours1) * 15.0 * kSupportDegree / 2;
    const double h = std::sin(halfDec) * std::sin(halfDec) +
                     std::cos(dec1) * std::cos(dec2) * std::sin(halfRa) * std::sin(halfRa);
    // Rounding can lift the root just above 1 for opposite places, where asin would give NaN.
    return 2.0 * std::asin(std::min(1.0, std::sqrt(h))) / kSupportDegree;
}

double galacticLatitudeDeg(double raHours, double decDeg)
{
    const double poleRa = 192.85948 * kSupportDegree, poleDec = 27.12825 * kSupportDegree;
    const double ra = raHours * 15.0 * kSupportDegree, dec = decDeg * kSupportDegree;
    const double sinB = std::sin(dec) * std::sin(poleDec) + std::cos(dec) * std::cos(poleDec) * std::cos(ra - poleRa);
    return std::asin(std::clamp(sinB, -1.0, 1.0)) / kSupportDegree;
}

int runProgram(const std::vector<std::string> &argv, const std::string &logPath)
{
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Actions run in the order added, so this must follow the open above; sooner, error output
    // would go to the parent's standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so only other errors end it.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ScratchDir::ScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-sky-test-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place. On failure path_ stays empty, which
    // tells the destructor to remove nothing.
    if (::mkdtemp(pattern.data()))
        path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::vector<std::string> ScratchDir::entries() const
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string bundleProgram(const std::string &name)
{
    const char *root = std::getenv("VELNOR_BUNDLE_ROOT");
    return std::string(root && *root ? root : VELNOR_BUILD_DIR) + "/bin/" + name;
}

std::string findOnPath(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        // Without a further colon find gives npos, and min makes the end of the text the last
        // folder's end.
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

} // namespace skytest
