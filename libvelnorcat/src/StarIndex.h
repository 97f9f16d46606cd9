#pragma once

// A spatial index of a star table for cone queries: the stars sorted into declination bands of one
// degree, each band sorted by right ascension, so that a cone reads only the bands it crosses and,
// in each, the run of right ascensions it can reach (found by binary search), instead of the whole
// table. Built once from the table; read-only afterwards, so any number of threads may query it.

#include "velnorcat.h"

#include <cstdint>
#include <vector>

namespace velnorcat::sky {

class VELNORCAT_EXPORT StarIndex
{
public:
    // `table` ends with the record whose HIP number is 0 and must outlive the index; records with
    // a non-finite position are left out.
    explicit StarIndex(const velnorcat_star *table);

    // Calls `cb` once for every star within `radiusDeg` of (raHours, decDeg), brighter than
    // `magnitudeLimit`, with the star's own J2000 position, magnitude and HIP number. Bands from the
    // south, each in increasing right ascension from the western edge of the cone. A radius of 180
    // or more is the whole sky; a non-finite input, |dec| > 90 or a radius <= 0 gives nothing.
    void query(double raHours, double decDeg, double radiusDeg, float magnitudeLimit, velnorcat_star_cb cb,
               void *user) const;

    size_t size() const { return size_; }

private:
    struct Entry
    {
        double raDeg;
        double x, y, z; // unit vector
        float magnitude;
        const velnorcat_star *record;
    };

    std::vector<std::vector<Entry>> bands_;
    size_t size_ = 0;
};

// The unit vector of a position (degrees), and the cosine of a radius that a point's dot product
// with the centre must reach to be inside it.
struct ConeTest
{
    double x = 0, y = 0, z = 0;
    double minimumCosine = 0;

    ConeTest(double raDeg, double decDeg, double radiusDeg);
    bool holds(double px, double py, double pz) const { return x * px + y * py + z * pz >= minimumCosine; }
    bool holds(double raDeg, double decDeg) const;
};

VELNORCAT_EXPORT void unitVector(double raDeg, double decDeg, double &x, double &y, double &z);

} // namespace velnorcat::sky
