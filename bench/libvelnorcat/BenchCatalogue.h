#pragma once

// What the sections of bench_catalogue share: timing and the RATIO lines.

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace benchcat {

inline double benchSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fastest of `rounds` runs, in seconds.
template<typename F>
double benchBest(int rounds, F run)
{
    double fastest = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const double start = benchSeconds();
        run();
        fastest = std::min(fastest, benchSeconds() - start);
    }
    return fastest;
}

inline void benchRatio(const char *what, double ratio, const char *comparison, double goal)
{
    std::printf("RATIO %-52s %8.2fx   (goal %s %gx)\n", what, ratio, comparison, goal);
}

// The sky cone (bench_sky.cpp): 0, or 1 when the index and the scan disagree.
int benchSkyCone(int rounds);

// The first call of the tables (bench_first_call.cpp): each run is a fresh child process, this
// program with --first-call-child CPU (CPU -1: every allowed core), which prints its first call's
// seconds. benchFirstCall runs `repetitions` children of each kind; both return 0, or 1 on failure.
int benchFirstCall(int repetitions);
int benchFirstCallChild(int cpu);

} // namespace benchcat
