// The catalogue library against its peers in the same run: each section times one function and the
// ERFA calls (or plain loop) it stands for, best of several rounds on one core, and prints the ratio.
// The sky cone's section is in bench_sky.cpp, the first call's in bench_first_call.cpp (a child
// process a measurement: --first-call-child is how this program runs as one).
//   bench_catalogue [--calls N] [--rounds N] [--first-calls N]
#include "bench/libvelnorcat/BenchCatalogue.h"
#include "velnorcat.h"

#include <erfa.h>
#include <erfam.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using benchcat::benchBest;
using benchcat::benchRatio;

namespace {

struct BenchOptions
{
    int calls = 2000;   // calls per round
    int rounds = 7;     // the fastest round counts
    int firstCalls = 9; // fresh processes for each kind of first call (the median counts)
};

// Keeps results alive so that no loop is optimised away.
volatile double benchSink = 0;

// The solar system at successive instants against the ERFA calls it is made of: eraEpv00 for the
// Earth, eraPlan94 for the seven planets, eraMoon98, and one eraAtci13 (the apparent-place
// context: precession-nutation, the Earth's ephemeris again, aberration).
void benchSolarSystem(const BenchOptions &options)
{
    const double start = 1.7e9, step = 3607.0; // Unix seconds, a little over an hour apart
    const double ours = benchBest(options.rounds, [&] {
        double sum = 0;
        for (int i = 0; i < options.calls; ++i) {
            const velnorcat_ss *table = velnorcat_get_ss_data_at(start + i * step);
            sum += table[0].ra + table[8].dec_of_date;
        }
        benchSink = sum;
    });
    const double erfa = benchBest(options.rounds, [&] {
        double sum = 0;
        for (int i = 0; i < options.calls; ++i) {
            const double tt1 = 2440587.5, tt2 = (start + i * step + 69.184) / 86400;
            double earthHelio[2][3], earthBary[2][3], pv[2][3], ri = 0, di = 0, eo = 0;
            eraEpv00(tt1, tt2, earthHelio, earthBary);
            sum += earthHelio[0][0];
            for (int planet : {1, 2, 4, 5, 6, 7, 8}) {
                eraPlan94(tt1, tt2, planet, pv);
                sum += pv[0][0];
            }
            eraMoon98(tt1, tt2, pv);
            eraAtci13(1.0, 0.5, 0, 0, 0, 0, tt1, tt2, &ri, &di, &eo);
            sum += pv[0][0] + ri + eo;
        }
        benchSink = sum;
    });
    std::printf("Solar system, %d instants a round, best of %d rounds:\n", options.calls, options.rounds);
    std::printf("  %-52s %8.1f us\n", "velnorcat_get_ss_data_at", ours / options.calls * 1e6);
    std::printf("  %-52s %8.1f us\n", "eraEpv00 + 7 eraPlan94 + eraMoon98 + eraAtci13", erfa / options.calls * 1e6);
    benchRatio("velnorcat_get_ss_data_at / its ERFA calls", ours / erfa, "<=", 1.2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && !std::strcmp(argv[1], "--first-call-child"))
        return benchcat::benchFirstCallChild(std::atoi(argv[2]));
    BenchOptions options;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--calls"))
            options.calls = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--rounds"))
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--first-calls"))
            options.firstCalls = std::max(1, std::atoi(argv[++i]));
    }
    benchSolarSystem(options);
    const int sky = benchcat::benchSkyCone(options.rounds);
    const int firstCall = benchcat::benchFirstCall(options.firstCalls);
    return sky != 0 || firstCall != 0 ? 1 : 0;
}
