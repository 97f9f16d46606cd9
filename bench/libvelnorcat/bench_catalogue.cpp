// bench_catalogue: the catalogue library against peers in the same run, one part after another,
// each printing its ratios on RATIO lines.
//   bench_catalogue
#include "bench/libvelnorcat/BenchCatalogue.h"

int main()
{
    int failed = 0;
    failed |= benchcat::benchSkyCone();
    return failed;
}
