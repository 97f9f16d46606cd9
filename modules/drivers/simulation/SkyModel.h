#pragma once

// The sky that the simulated cameras look at.
//
// Stars come from a StarSource. SyntheticStarField makes them up, deterministically, with the
// catalogue library's synthetic sky (libvelnorcat/src/SkyCells.h): the sky is cut into cells of
// about half a degree, and every cell draws its stars from a generator seeded by the field's seed
// and the cell's number, so the same pointing always shows the same stars and neighbouring frames
// agree where they overlap. The counts follow the mean star density of the sky at middle galactic
// latitudes, log10 N(<m) per square degree ≈ 0.39 m − 3.4, at every galactic latitude.

#include <cstdint>
#include <vector>

namespace velnor::sim {

struct Star
{
    double raDeg = 0;
    double decDeg = 0;
    double magnitude = 0;
    double colourIndex = 0.65; // B − V
};

class StarSource
{
public:
    virtual ~StarSource() = default;
    // Every star within `radiusDeg` of the position (some beyond it may come too).
    virtual std::vector<Star> starsAround(double raDeg, double decDeg, double radiusDeg) const = 0;
    // The same, where the renderer knows that stars fainter than `faintestUsefulMagnitude` are lost
    // in the frame's noise: a source may leave them out. The default gives every star.
    virtual std::vector<Star> starsAround(double raDeg, double decDeg, double radiusDeg,
                                          double faintestUsefulMagnitude) const
    {
        (void)faintestUsefulMagnitude;
        return starsAround(raDeg, decDeg, radiusDeg);
    }
};

// The seed of the one synthetic sky (and mount) that every simulator module shows.
inline constexpr uint64_t kSkySeed = 20240601;

class SyntheticStarField final : public StarSource
{
public:
    explicit SyntheticStarField(uint64_t seed, double limitingMagnitude = 16.5);
    std::vector<Star> starsAround(double raDeg, double decDeg, double radiusDeg) const override;

    // Mean number of stars brighter than `magnitude` per square degree.
    static double densityPerSquareDegree(double magnitude);

private:
    uint64_t seed_;
    double limitingMagnitude_;
};

// The catalogue's sky (libvelnorcat's velnorcat_sky_stars): every catalogue star, J2000, and the
// catalogue library's deterministic fill stars from magnitude 9.5 down to the faintest magnitude
// the frame can show, at most 14 (kFaintestFillMagnitude), so that a frame shows the real sky's
// bright stars where a plate solver's index expects them. Fill stars take the mean colour.
class CatalogueStarField final : public StarSource
{
public:
    static constexpr double kFaintestFillMagnitude = 14.0;

    explicit CatalogueStarField(double limitingMagnitude = kFaintestFillMagnitude);
    std::vector<Star> starsAround(double raDeg, double decDeg, double radiusDeg) const override;
    std::vector<Star> starsAround(double raDeg, double decDeg, double radiusDeg,
                                  double faintestUsefulMagnitude) const override;

private:
    double limitingMagnitude_;
};

// Gnomonic (tangent-plane) projection of a star about the tangent point; ξ points east and η
// north, both in radians. False when the star is 90° or more away.
bool projectGnomonic(double raDeg, double decDeg, double centreRaDeg, double centreDecDeg, double &xi, double &eta);
// The inverse: the sky position (RA in [0, 360)) at ξ, η about the tangent point.
void unprojectGnomonic(double xi, double eta, double centreRaDeg, double centreDecDeg, double &raDeg, double &decDeg);

} // namespace velnor::sim
