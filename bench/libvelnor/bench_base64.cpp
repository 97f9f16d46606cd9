// Base64 decoding of a 48 MB frame on one core, next to memcpy of the same text: as INDI
// drivers send it (72 columns) and in one line. Prints GB/s of base64 read and the ratios.
//   bench_velnor_base64 [--megabytes N]
#include "protocol/Base64.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace velnor;

namespace {

double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template<typename F>
double best(F run)
{
    double fastest = 1e30;
    for (int i = 0; i < 7; ++i) {
        double start = seconds();
        run();
        fastest = std::min(fastest, seconds() - start);
    }
    return fastest;
}

} // namespace

int main(int argc, char **argv)
{
    size_t megabytes = 48;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--megabytes"))
            megabytes = size_t(std::atoi(argv[++i]));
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
    double memcpyTime = best([&] { std::memcpy(copy.data(), columns.data(), columns.size()); });
    std::printf("Base64 decoding of a %zu MB frame, GB/s of base64 read:\n", megabytes);
    std::printf("  %-40s %6.2f GB/s\n", "memcpy of the same text", columns.size() / memcpyTime / 1e9);
    double lowest = 1e30;
    for (const std::string *text : {&columns, &oneLine}) {
        bool ok = true;
        double time = best([&] {
            ByteBuffer out;
            ok = base64Decode(*text, out) && out.size() == size && std::memcmp(out.data(), frame.data(), size) == 0;
        });
        if (!ok) {
            std::printf("decoding failed\n");
            return 1;
        }
        double rate = text->size() / time / 1e9;
        lowest = std::min(lowest, rate);
        std::printf("  %-40s %6.2f GB/s\n", text == &columns ? "decode, 72 columns (INDI drivers)" : "decode, one line",
                    rate);
    }
    std::string encoded;
    double encodeTime = best([&] {
        encoded.clear();
        base64Append(frame.data(), size, encoded);
    });
    std::printf("  %-40s %6.2f GB/s (of bytes encoded)\n", "encode", size / encodeTime / 1e9);
    std::printf("RATIO %-52s %8.2fx   (goal >= 1x)\n", "slowest decode / 1.5 GB/s", lowest / 1.5);
    std::printf("RATIO %-52s %8.2fx\n", "slowest decode / memcpy", lowest / (columns.size() / memcpyTime / 1e9));
    return 0;
}
