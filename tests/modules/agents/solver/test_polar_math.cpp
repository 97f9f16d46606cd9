// The centring and polar-alignment geometry against a synthetic mount: a perfect equatorial mount
// turned by its altitude and azimuth adjusters (a tilt about the horizontal east-west axis, then a
// turn about the vertical, as the mount simulator models polar misalignment), tracking at the
// sidereal rate, its hour-angle axis moved between frames. Centres are produced in J2000 at the
// frames' times, as a solver would report them, and measured back. Frame conventions are pinned
// against libvelnor's own alt/az conversion (ERFA), which shares no code with them.

#include "modules/agents/solver/PolarMath.h"

#include "velnor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

using namespace velnor::solver;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kArcmin = 1.0 / 60.0;
constexpr double kMarch2026 = 1773957600; // 2026-03-19 22:00 UTC

// A mount whose visible-pole axis is `altErrorDeg` above the pole and `azErrorDeg` (on the sky)
// clockwise of it.
struct SyntheticMount
{
    Site site;
    double altErrorDeg = 0;
    double azErrorDeg = 0;

    // The adjusters: raising the south-pointing axis is a positive tilt about east, raising the
    // north-pointing one a negative tilt.
    double tiltRad() const { return (site.latitudeDeg >= 0 ? -altErrorDeg : altErrorDeg) * kDeg; }
    double turnRad() const { return azErrorDeg / std::cos(std::fabs(site.latitudeDeg) * kDeg) * kDeg; }

    // The J2000 centre at `unixTime` with the mount's axes at hour angle `haDeg` and declination
    // `decDeg` (its own frame).
    FrameCentre centre(double haDeg, double decDeg, double unixTime) const
    {
        const Vec3 perfect{std::cos(decDeg * kDeg) * std::cos(haDeg * kDeg),
                           std::cos(decDeg * kDeg) * std::sin(haDeg * kDeg), std::sin(decDeg * kDeg)};
        Vec3 horizon = hourAngleToHorizon(perfect, site.latitudeDeg);
        horizon = rotated(rotated(horizon, Vec3{0, 1, 0}, tiltRad()), Vec3{0, 0, 1}, turnRad());
        const Vec3 sky = horizonToHourAngle(horizon, site.latitudeDeg);
        const double hourAngle = std::atan2(sky[1], sky[0]) / kDeg / 15.0;
        const double dec = std::asin(std::clamp(sky[2], -1.0, 1.0)) / kDeg;
        Equatorial ofDate{std::fmod(velnor_lst(unixTime, site.longitudeDeg) - hourAngle + 48.0, 24.0), dec};
        return {ofDateToJ2000(ofDate, unixTime), unixTime};
    }
};

// How far the mount's hour-angle axis has tracked between two times, degrees.
double trackedDeg(const Site &site, double from, double to)
{
    return std::remainder(velnor_lst(to, site.longitudeDeg) - velnor_lst(from, site.longitudeDeg), 24.0) * 15.0;
}

struct PolarCase
{
    std::string name;
    Site site;
    double altErrorDeg, azErrorDeg;
    double startHaDeg, decDeg; // the mount's axes at the first frame
    double haMoveDeg;
    double spacingSeconds; // between frames (slew, settling, exposure, solve)
};

const PolarCase kPolarCases[] = {
        {"north_12_minus18", {50, 8}, 12 * kArcmin, -18 * kArcmin, -30, 60, 20, 90},
        {"south_12_minus18", {-35, 150}, 12 * kArcmin, -18 * kArcmin, 20, -55, -20, 90},
        {"north_low_west_slow", {50, -70}, -7 * kArcmin, 25 * kArcmin, 15, 30, -30, 240},
        {"south_low_east_equator", {-35, -60}, -20 * kArcmin, 9 * kArcmin, -40, 0, 25, 60},
        {"north_near_pole", {50, 8}, 12 * kArcmin, -18 * kArcmin, 10, 85, 30, 120},
};

std::array<FrameCentre, 3> threeCentres(const PolarCase &c, const SyntheticMount &mount)
{
    std::array<FrameCentre, 3> centres;
    for (int i = 0; i < 3; ++i) {
        const double time = kMarch2026 + i * c.spacingSeconds;
        const double ha = c.startHaDeg + i * c.haMoveDeg + trackedDeg(c.site, kMarch2026, time);
        centres[i] = mount.centre(ha, c.decDeg, time);
    }
    return centres;
}

void expectErrors(const PolarError &error, double altDeg, double azDeg, double toleranceDeg)
{
    EXPECT_NEAR(error.altDeg, altDeg, toleranceDeg);
    EXPECT_NEAR(error.azDeg, azDeg, toleranceDeg);
    EXPECT_EQ(error.correctionUp, altDeg < 0);
    EXPECT_EQ(error.correctionClockwise, azDeg < 0);
}

} // namespace

// The axis through three centres comes back with the mount's errors and the way to correct them,
// in both hemispheres, for moves either way, near the pole and on the equator.
TEST(PolarMath, ThreeCentresGiveTheMountsPolarError)
{
    for (const PolarCase &c : kPolarCases) {
        SCOPED_TRACE(c.name);
        const SyntheticMount mount{c.site, c.altErrorDeg, c.azErrorDeg};
        const auto measured = measurePolarError(threeCentres(c, mount), c.site, false);
        ASSERT_TRUE(measured.has_value());
        expectErrors(measured->error, c.altErrorDeg, c.azErrorDeg, 0.1 * kArcmin);
        EXPECT_NEAR(measured->error.pole.altDeg, std::fabs(c.site.latitudeDeg), 1e-12);
        EXPECT_EQ(measured->error.pole.azDeg, c.site.latitudeDeg >= 0 ? 0.0 : 180.0);
        // The stored axis points at the visible pole.
        EXPECT_EQ(measured->axis[2] > 0, c.site.latitudeDeg >= 0);
    }
}

// The mount simulator's "POLAR_ALT" a and "POLAR_AZ" z (arcminutes) place its RA axis by taking
// the mount frame to the horizon at latitude + a and turning it by z about the vertical (the
// formula of its true pointing, repeated here). Measured, that is ALT = a in the north, −a in the
// south (its axis is the north one), and AZ = z × cos(latitude): what the procedures' tests over
// the simulator compare with.
TEST(PolarMath, MountSimulatorsErrorsAsMeasured)
{
    struct SimulatorCase
    {
        Site site;
        double polarAltArcmin, polarAzArcmin, expectedAltArcmin, expectedAzArcmin;
    };
    const SimulatorCase cases[] = {
            {{48.2, 16.4}, 12, -18, 12, -18 * std::cos(48.2 * kDeg)},
            {{-35, 150}, 12, -18, -12, -18 * std::cos(35 * kDeg)},
    };
    for (const SimulatorCase &s : cases) {
        SCOPED_TRACE(s.site.latitudeDeg);
        std::array<FrameCentre, 3> centres;
        for (int i = 0; i < 3; ++i) {
            const double time = kMarch2026 + 100.0 * i;
            const double haDeg = -20 + 20 * i + trackedDeg(s.site, kMarch2026, time), decDeg = 40;
            const Vec3 axes{std::cos(decDeg * kDeg) * std::cos(haDeg * kDeg),
                            std::cos(decDeg * kDeg) * std::sin(haDeg * kDeg), std::sin(decDeg * kDeg)};
            const Vec3 horizon = rotated(hourAngleToHorizon(axes, s.site.latitudeDeg + s.polarAltArcmin / 60),
                                         Vec3{0, 0, 1}, s.polarAzArcmin / 60 * kDeg);
            const Vec3 sky = horizonToHourAngle(horizon, s.site.latitudeDeg);
            const double hourAngle = std::atan2(sky[1], sky[0]) / kDeg / 15.0;
            const Equatorial ofDate{std::fmod(velnor_lst(time, s.site.longitudeDeg) - hourAngle + 48.0, 24.0),
                                    std::asin(sky[2]) / kDeg};
            centres[i] = {ofDateToJ2000(ofDate, time), time};
        }
        const auto measured = measurePolarError(centres, s.site, false);
        ASSERT_TRUE(measured.has_value());
        expectErrors(measured->error, s.expectedAltArcmin * kArcmin, s.expectedAzArcmin * kArcmin, 0.01 * kArcmin);
    }
}

// After the user's adjustment, one new frame at the third position gives the new errors.
TEST(PolarMath, RecalculationFromTheThirdCentreGivesTheNewError)
{
    struct Adjustment
    {
        double altErrorDeg, azErrorDeg, afterSeconds;
    };
    const Adjustment adjustments[] = {{2 * kArcmin, 3 * kArcmin, 240}, {-4 * kArcmin, -1 * kArcmin, 600}};
    for (const PolarCase &c : kPolarCases) {
        for (const Adjustment &adjustment : adjustments) {
            SCOPED_TRACE(c.name + " after " + std::to_string(adjustment.afterSeconds));
            const SyntheticMount before{c.site, c.altErrorDeg, c.azErrorDeg};
            const std::array<FrameCentre, 3> centres = threeCentres(c, before);
            const auto measured = measurePolarError(centres, c.site, false);
            ASSERT_TRUE(measured.has_value());

            const SyntheticMount after{c.site, adjustment.altErrorDeg, adjustment.azErrorDeg};
            const double time = centres[2].unixTime + adjustment.afterSeconds;
            const double ha = c.startHaDeg + 2 * c.haMoveDeg + trackedDeg(c.site, kMarch2026, time);
            const FrameCentre moved = after.centre(ha, c.decDeg, time);
            const auto recalculated = recalculatePolarError(*measured, centres[2], moved, c.site, false);
            ASSERT_TRUE(recalculated.has_value());
            expectErrors(recalculated->error, adjustment.altErrorDeg, adjustment.azErrorDeg, 0.5 * kArcmin);

            // A frame with nothing adjusted leaves the errors as they were.
            const auto unchanged =
                    recalculatePolarError(*measured, centres[2], before.centre(ha, c.decDeg, time), c.site, false);
            ASSERT_TRUE(unchanged.has_value());
            expectErrors(unchanged->error, c.altErrorDeg, c.azErrorDeg, 0.1 * kArcmin);
        }
    }
}

// Compensating refraction compares the axis with the pole where it appears: the altitude error
// drops by the refraction at the pole's altitude, the azimuth error stays.
TEST(PolarMath, RefractionCompensationShiftsTheAltitudeError)
{
    for (const PolarCase &c : kPolarCases) {
        SCOPED_TRACE(c.name);
        const SyntheticMount mount{c.site, c.altErrorDeg, c.azErrorDeg};
        const std::array<FrameCentre, 3> centres = threeCentres(c, mount);
        const auto plain = measurePolarError(centres, c.site, false);
        const auto compensated = measurePolarError(centres, c.site, true);
        ASSERT_TRUE(plain && compensated);
        const double refraction = refractionDeg(std::fabs(c.site.latitudeDeg));
        EXPECT_GT(refraction, 0.5 * kArcmin);
        EXPECT_NEAR(plain->error.altDeg - compensated->error.altDeg, refraction, 1e-9);
        EXPECT_NEAR(compensated->error.pole.altDeg, std::fabs(c.site.latitudeDeg) + refraction, 1e-12);
        EXPECT_NEAR(compensated->error.azDeg, plain->error.azDeg, 0.01 * kArcmin);
    }
}

// The refraction model against Bennett's formula (apparent altitude), an independent
// parametrisation of the same standard atmosphere: they agree within about 2 %.
TEST(PolarMath, RefractionAgreesWithBennett)
{
    for (double apparent : {90.0, 80.0, 45.0, 20.0, 10.0, 2.0, 0.0}) {
        SCOPED_TRACE(apparent);
        const double bennettArcmin = apparent >= 90 ? 0.0 : 1.0 / std::tan((apparent + 7.31 / (apparent + 4.4)) * kDeg);
        const double modelArcmin = refractionDeg(apparent - bennettArcmin / 60.0) * 60.0;
        EXPECT_NEAR(modelArcmin, bennettArcmin, 0.025 * bennettArcmin + 0.01);
    }
}

// The move keeps the declination of date and moves the right ascension of date by exactly
// HA_MOVE / 15 hours, across 0 h either way and near the pole. A move computed in J2000 would
// miss the declination of date by arcseconds to arcminutes (precession since 2000).
TEST(PolarMath, MoveTargetKeepsTheDeclinationOfDate)
{
    struct MoveCase
    {
        Equatorial centre;
        double haMoveDeg;
        double unixTime;
    };
    const MoveCase cases[] = {
            {{5.5, 30}, 20, kMarch2026},          {{23.9, 60}, -20, kMarch2026},
            {{0.05, -80}, 20, kMarch2026},        {{12, 89.5}, 45, kMarch2026 + 86400 * 200},
            {{18.2, -20}, -90, kMarch2026 + 3e7}, {{9.75, 5}, 90, kMarch2026},
    };
    for (const MoveCase &m : cases) {
        SCOPED_TRACE(std::to_string(m.centre.raHours) + " " + std::to_string(m.haMoveDeg));
        const Equatorial target = polarMoveTarget(m.centre, m.haMoveDeg, m.unixTime);
        const Equatorial before = j2000ToOfDate(m.centre, m.unixTime);
        const Equatorial after = j2000ToOfDate(target, m.unixTime);
        EXPECT_NEAR(after.decDeg, before.decDeg, 0.01 / 3600);
        const double movedHours = std::remainder(before.raHours - after.raHours, 24.0);
        EXPECT_NEAR(movedHours * 15.0, m.haMoveDeg, 1e-5 / 3600); // a hundred-thousandth of an arcsecond
        EXPECT_GE(target.raHours, 0);
        EXPECT_LT(target.raHours, 24);
        // The J2000 declination does change: the move is not a J2000 one.
        EXPECT_GT(std::fabs(target.decDeg - m.centre.decDeg) * 3600, 1.0);
    }
}

// The procedure's moves on a mount that believes it points at its axes (no sync) while its polar
// error makes it point elsewhere: moves computed from the mount's own position of date leave the
// declination axis where it was and the measurement exact; moves computed from the solved centres
// (one frame to the next) move the declination axis by the pointing difference, and arcminutes of
// that bias the altitude error by tens of arcminutes.
TEST(PolarMath, MovesFromTheMountsPositionKeepTheDeclinationAxis)
{
    const Site site{48.2, 16.4};
    const SyntheticMount mount{site, 12 * kArcmin, -18 * kArcmin};
    const double haMoveDeg = 20, decAxisDeg = 40, spacing = 90, slewSeconds = 30;
    // The goto: the mount takes the J2000 target to its place of date now and sets its axes there.
    struct Axes
    {
        double haDeg, decDeg, since;
    };
    const auto gotoAxes = [&](const Equatorial &targetJ2000, double when) {
        const Equatorial ofDate = j2000ToOfDate(targetJ2000, when);
        return Axes{(velnor_lst(when, site.longitudeDeg) - ofDate.raHours) * 15.0, ofDate.decDeg, when};
    };
    for (const bool fromMount : {true, false}) {
        SCOPED_TRACE(fromMount ? "from the mount's position" : "from the solved centres");
        Axes axes{-30, decAxisDeg, kMarch2026};
        std::array<FrameCentre, 3> centres;
        Equatorial reported; // where the mount believed it pointed at the first frame, J2000
        for (int i = 0; i < 3; ++i) {
            const double time = kMarch2026 + i * spacing;
            if (i > 0) {
                const double when = time - slewSeconds;
                const Equatorial target = fromMount ? polarMoveTarget(reported, i * haMoveDeg, when)
                                                    : polarMoveTarget(centres[i - 1].j2000, haMoveDeg, when);
                axes = gotoAxes(target, when);
            }
            const double ha = axes.haDeg + trackedDeg(site, axes.since, time);
            centres[i] = mount.centre(ha, axes.decDeg, time);
            if (i == 0)
                reported = ofDateToJ2000(
                        {std::fmod(velnor_lst(time, site.longitudeDeg) - ha / 15.0 + 48.0, 24.0), axes.decDeg}, time);
        }
        const auto measured = measurePolarError(centres, site, false);
        ASSERT_TRUE(measured.has_value());
        if (fromMount)
            expectErrors(measured->error, 12 * kArcmin, -18 * kArcmin, 0.1 * kArcmin);
        else
            EXPECT_GT(std::fabs(measured->error.altDeg - 12 * kArcmin), 5 * kArcmin);
    }
}

// The hour-angle and horizon frames against libvelnor's alt/az of a position of date (ERFA's
// hour angle and altitude-azimuth conversion): azimuth from north through east, hour angle west.
TEST(PolarMath, FramesAgreeWithTheBusLibrarysAltAz)
{
    struct FrameCase
    {
        Equatorial ofDate;
        Site site;
        double unixTime;
    };
    const FrameCase cases[] = {
            {{3.2, 40}, {50, 8}, kMarch2026},           {{14.9, -62}, {-35, 150}, kMarch2026 + 5000},
            {{0.1, 89}, {50, -70}, kMarch2026 + 40000}, {{20.5, 10}, {-35, -60}, kMarch2026 + 77777},
            {{7.0, -10}, {0, 0}, kMarch2026},
    };
    for (const FrameCase &f : cases) {
        SCOPED_TRACE(std::to_string(f.ofDate.raHours));
        double alt = 0, az = 0;
        velnor_radec_to_altaz(f.ofDate.raHours, f.ofDate.decDeg, &f.unixTime, f.site.latitudeDeg, f.site.longitudeDeg,
                              0, &alt, &az);
        const Vec3 horizon =
                hourAngleToHorizon(hourAngleVector(f.ofDate, f.unixTime, f.site.longitudeDeg), f.site.latitudeDeg);
        const Horizontal ours = horizontalOf(horizon);
        EXPECT_NEAR(ours.altDeg, alt, 1e-7);
        EXPECT_NEAR(std::remainder(ours.azDeg - az, 360.0), 0, 1e-7);
        // And back.
        const Vec3 back = horizonToHourAngle(horizonVector(ours), f.site.latitudeDeg);
        const Vec3 original = hourAngleVector(f.ofDate, f.unixTime, f.site.longitudeDeg);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], original[i], 1e-12);
    }
}

// The lowest point of the polar-alignment path against the altitude along a circle of declination,
// sin h = sin φ sin δ + cos φ cos δ cos H (spherical trigonometry, no refraction): at an end of the
// path, or below the pole (H = 180°, h = φ + δ − 90°) when the path passes there. The start is put
// at an exact hour angle of date, so that the lowest point falls on one of the path's samples.
TEST(PolarMath, LowestPointOfThePolarPath)
{
    struct PathCase
    {
        const char *what;
        Site site;
        double startHaDeg, decOfDateDeg, haMoveDeg;
        double lowHaOffsetDeg; // where the lowest point is, from the start
        bool endsAlike;        // both ends equally low (symmetric about the meridian): either may be told
    };
    const PathCase cases[] = {
            {"below the pole", {48.2, 16.4}, 150, 30, 30, 30, false},
            {"across the meridian", {48.2, 16.4}, -30, 30, 30, 0, true},
            {"down in the west", {48.2, 16.4}, 67.5, 30, 45, 90, false},
            {"south, moving east", {-35, 150}, 45, -50, -30, 0, false},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.what);
        const double when = kMarch2026 + 1234;
        const double lst = velnor_lst(when, c.site.longitudeDeg);
        const Equatorial ofDate{std::fmod(lst - c.startHaDeg / 15.0 + 48.0, 24.0), c.decOfDateDeg};
        const PolarPathLow low = lowestOnPolarPath(ofDateToJ2000(ofDate, when), c.haMoveDeg, 2, when, c.site);
        const double phi = c.site.latitudeDeg * kDeg, delta = c.decOfDateDeg * kDeg;
        const double h = (c.startHaDeg + c.lowHaOffsetDeg) * kDeg;
        const double expected =
                std::asin(std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::cos(h)) / kDeg;
        EXPECT_NEAR(low.altDeg, expected, 1e-4);
        if (!c.endsAlike) {
            EXPECT_NEAR(low.haOffsetDeg, c.lowHaOffsetDeg, 1e-9);
        }
    }
}

// Separations for the centring tolerance, where a naive formula loses precision or wraps.
TEST(PolarMath, SeparationInArcseconds)
{
    struct SeparationCase
    {
        Equatorial a, b;
        double arcsec;
    };
    const SeparationCase cases[] = {
            {{6, 20}, {6, 20}, 0},
            {{0, 0}, {0, 1}, 3600},
            {{23.9999, 0}, {0.0001, 0}, 10.8},        // across 0 h
            {{0, 89.99}, {12, 89.99}, 72},            // over the pole
            {{10, -30}, {10, -30 + 0.1 / 3600}, 0.1}, // below the precision of acos
            {{3, 45}, {15, -45}, 180 * 3600},         // opposite
            {{1, 0}, {2, 0}, 15 * 3600},              // along the equator
            {{1, 60}, {2, 60}, 2 * std::asin(std::cos(60 * kDeg) * std::sin(7.5 * kDeg)) / kDeg * 3600},
    };
    for (const SeparationCase &s : cases) {
        SCOPED_TRACE(std::to_string(s.arcsec));
        EXPECT_NEAR(separationArcsec(s.a, s.b), s.arcsec, 1e-6);
        EXPECT_NEAR(separationArcsec(s.b, s.a), s.arcsec, 1e-6);
    }
}

// Input that defines no axis or no adjustment gives nothing rather than a number.
TEST(PolarMath, UndefinedGeometryGivesNothing)
{
    const PolarCase &c = kPolarCases[0];
    const SyntheticMount mount{c.site, c.altErrorDeg, c.azErrorDeg};
    std::array<FrameCentre, 3> centres = threeCentres(c, mount);
    const auto measured = measurePolarError(centres, c.site, false);
    ASSERT_TRUE(measured.has_value());

    // The mount did not move between the frames (same time, same axes).
    std::array<FrameCentre, 3> still{centres[0], centres[0], centres[0]};
    EXPECT_FALSE(measurePolarError(still, c.site, false).has_value());
    // Two of three coincide.
    EXPECT_FALSE(measurePolarError({centres[0], centres[1], centres[1]}, c.site, false).has_value());
    // A centre that is not a number, or a site that is not one.
    std::array<FrameCentre, 3> broken = centres;
    broken[1].j2000.decDeg = NAN;
    EXPECT_FALSE(measurePolarError(broken, c.site, false).has_value());
    EXPECT_FALSE(measurePolarError(centres, Site{NAN, 8}, false).has_value());
    EXPECT_FALSE(measurePolarError(centres, Site{95, 8}, false).has_value());

    // A third frame at the east point on the horizon: a tilt about the east-west axis does not
    // move it, so one centre cannot tell the adjustment.
    const Site equator{0, 8};
    const double time = kMarch2026;
    const FrameCentre east{ofDateToJ2000({std::fmod(velnor_lst(time, 8) + 6.0, 24.0), 0}, time), time};
    PolarMeasurement stored;
    stored.axis = {0, 0, 1};
    EXPECT_FALSE(recalculatePolarError(stored, east, east, equator, false).has_value());
    broken[2].j2000.raHours = NAN;
    EXPECT_FALSE(recalculatePolarError(*measured, centres[2], broken[2], c.site, false).has_value());
}
