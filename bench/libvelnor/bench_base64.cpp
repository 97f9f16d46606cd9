// Base64 of a 48 MB frame on one core, each way, next to memcpy of the same bytes: decoding as
// INDI drivers send it (72 columns) and in one line, and encoding; with the vector loops (when the
// CPU has them) and with the portable loops alone. Prints GB/s of base64 text read or written,
// the fastest of the runs and the spread of all of them, the machine's load, and the ratios.
//   bench_velnor_base64 [--megabytes N] [--runs N]
#include "protocol/Base64.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace velnor;

namespace {

double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Rate
{
    double best = 0, median = 0, worst = 0; // GB/s
};

// `bytes` a run: the fastest, the median and the slowest of `runs` runs, after one run that
// warms the buffers and caches up.
template<typename F>
Rate measure(size_t bytes, int runs, F run)
{
    run();
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i) {
        const double start = seconds();
        run();
        rates.push_back(double(bytes) / (seconds() - start) / 1e9);
    }
    std::sort(rates.begin(), rates.end());
    return {rates.back(), rates[rates.size() / 2], rates.front()};
}

void printRate(const char *what, const Rate &rate)
{
    std::printf("  %-44s %6.2f GB/s   (median %.2f, slowest %.2f)\n", what, rate.best, rate.median, rate.worst);
}

void printRatio(const char *what, double ratio, double goal, bool failed)
{
    std::printf("RATIO %-52s %8.2fx   (goal >= %gx: %s)\n", what, ratio, goal,
                failed          ? "the run failed"
                : ratio >= goal ? "met"
                                : "NOT met");
}

} // namespace

int main(int argc, char **argv)
{
    size_t megabytes = 48;
    int runs = 9;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--megabytes"))
            megabytes = size_t(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[++i]));
    }
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    std::printf("Machine: %u cores online, load average %.2f over the last minute\n",
                std::thread::hardware_concurrency(), load);

    const size_t size = megabytes << 20;
    std::vector<uint8_t> frame(size);
    std::mt19937_64 random(1);
    for (auto &b : frame)
        b = static_cast<uint8_t>(random());
    std::string oneLine;
    base64Append(frame.data(), size, oneLine);
    std::string columns;
    for (size_t i = 0; i < oneLine.size(); i += 72)
        columns.append(oneLine, i, 72).push_back('\n');

    std::vector<char> copy(columns.size());
    const Rate memcpyRate =
            measure(oneLine.size(), runs, [&] { std::memcpy(copy.data(), oneLine.data(), oneLine.size()); });
    std::printf("Base64 of a %zu MB frame on one core, GB/s of base64 text read or written (%d runs):\n", megabytes,
                runs);
    printRate("memcpy of the same text", memcpyRate);

    const bool vectors = setBase64Vectorised(true);
    bool failed = false;
    double slowestBest = 1e30;
    for (bool vectorised : {true, false}) {
        if (vectorised && !vectors) {
            std::printf("  (this CPU has no AVX2: the portable loops only)\n");
            continue;
        }
        setBase64Vectorised(vectorised);
        const std::string path = vectorised ? "AVX2" : "portable";
        ByteBuffer out;
        out.reserve(size);
        for (const std::string *text : {&columns, &oneLine}) {
            bool ok = true;
            const Rate rate = measure(text->size(), runs, [&] {
                Base64Decoder decoder;
                out.release(); // back to the pool of frame buffers, and out of it again
                out.reserve(size);
                ok = decoder.feed(text->data(), text->size(), out) && decoder.finish(out) && out.size() == size;
            });
            ok = ok && std::memcmp(out.data(), frame.data(), size) == 0;
            failed = failed || !ok;
            const std::string what = path + ", decode, " + (text == &columns ? "72 columns" : "one line");
            printRate(what.c_str(), rate);
            if (!ok)
                std::printf("    decoding failed\n");
            if (vectorised || !vectors)
                slowestBest = std::min(slowestBest, rate.best);
        }
        std::string encoded(oneLine.size(), '\0');
        const Rate rate = measure(oneLine.size(), runs, [&] { base64Encode(frame.data(), size, encoded.data()); });
        const bool ok = encoded == oneLine;
        failed = failed || !ok;
        printRate((path + ", encode").c_str(), rate);
        if (!ok)
            std::printf("    encoding failed\n");
        if (vectorised || !vectors)
            slowestBest = std::min(slowestBest, rate.best);
    }
    setBase64Vectorised(true);
    if (failed)
        std::printf("a measurement failed\n");
    printRatio("slowest of decode and encode / 3 GB/s", slowestBest / 3.0, 1, failed);
    std::printf("RATIO %-52s %8.2fx\n", "slowest of decode and encode / memcpy", slowestBest / memcpyRate.best);
    return failed ? 1 : 0;
}
