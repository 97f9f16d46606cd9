#pragma once

// What the parts of bench_catalogue share: timing and the RATIO lines. Each part measures the
// catalogue library against a peer in the same binary and prints its ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace benchcat {

inline double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fastest of `repeats` runs, in seconds.
template<typename F>
double bestSeconds(F run, int repeats = 7)
{
    double fastest = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const double start = secondsNow();
        run();
        fastest = std::min(fastest, secondsNow() - start);
    }
    return fastest;
}

inline void printRatio(const char *what, double ratio, const char *goal)
{
    std::printf("RATIO %-52s %8.2fx   %s\n", what, ratio, goal);
}

// The parts; each returns 0, or 1 when a result was wrong.
int benchSkyCone();

} // namespace benchcat
