#pragma once

// Small, fast and reproducible random numbers: the generator behind the simulated sky (its stars
// are drawn per sky cell, seeded from the cell's index, SkyCells.h) and the simulated sensors'
// noise. Header only: the simulators' noise uses this one copy without calling into the library.
//
// Results must be identical for identical inputs whatever the number of cores, so every piece of
// work (a sky cell, a chunk of a frame) seeds its own generator from a seed and its own index
// (mixSeed) instead of sharing one stream.

#include <cmath>
#include <cstdint>

namespace velnorcat {

// SplitMix64 finaliser: a good 64-bit hash, used to derive seeds and per-pixel values.
constexpr uint64_t mix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

constexpr uint64_t mixSeed(uint64_t a, uint64_t b)
{
    return mix64(a ^ mix64(b + 0x632be59bd9b4e019ULL));
}

// xoshiro256** (Blackman and Vigna, 2018): fast, 256 bits of state, passes BigCrush.
class Random
{
public:
    explicit Random(uint64_t seed)
    {
        for (auto &word : state_) {
            seed = mix64(seed);
            word = seed;
        }
    }

    uint64_t next()
    {
        const uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    // Uniform in (0, 1): never exactly 0, so that log() is safe.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }

    // Standard normal deviate (Marsaglia's polar method; the spare value is kept).
    double gaussian()
    {
        if (hasSpare_) {
            hasSpare_ = false;
            return spare_;
        }
        double u, v, s;
        do {
            u = 2.0 * uniform() - 1.0;
            v = 2.0 * uniform() - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double factor = std::sqrt(-2.0 * std::log(s) / s);
        spare_ = v * factor;
        hasSpare_ = true;
        return u * factor;
    }

    // Poisson deviate with mean `lambda`: exact (Knuth's multiplication) for small means, a
    // normal approximation with continuity correction above 30, where the two agree closely.
    double poisson(double lambda)
    {
        if (lambda <= 0.0)
            return 0.0;
        if (lambda > 30.0) {
            const double value = std::floor(lambda + std::sqrt(lambda) * gaussian() + 0.5);
            return value < 0.0 ? 0.0 : value;
        }
        const double limit = std::exp(-lambda);
        double product = uniform();
        int count = 0;
        while (product > limit) {
            product *= uniform();
            ++count;
        }
        return count;
    }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    uint64_t state_[4];
    double spare_ = 0.0;
    bool hasSpare_ = false;
};

} // namespace velnorcat
