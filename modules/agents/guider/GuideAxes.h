#pragma once

// The geometry a calibration finds: how the guide star moves in the delivered frame when the
// mount is pulsed, and how an error in the frame splits into the mount's two axes.
//
// Frame coordinates are those of the bus library: x to the right, y down from the top-left
// corner, in binned pixels of the guide camera. Angles are in degrees from +x towards +y.
//
//  - The RA axis is the direction a WEST pulse moves the star, at `speedRa` pixels per second of
//    pulse. An EAST pulse moves it the other way.
//  - The Dec axis is the direction a NORTH pulse moves the star, at `speedDec` px/s. On a sky
//    seen directly (not mirrored) it lies 90° before the RA axis, at angleDeg − 90°: parity +1.
//    A camera that sees the sky mirrored (a diagonal, an off-axis guider's prism) has it at
//    angleDeg + 90°: parity −1. The calibration measures both axes and takes the parity from the
//    sign of their cross product, so a mirror never turns a correction around.
//
// Pure values; no thread rules.

#include <cmath>

namespace velnor::agents::guider {

struct Vec2
{
    double x = 0, y = 0;

    Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
    Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
    Vec2 operator*(double k) const { return {x * k, y * k}; }
    double length() const { return std::hypot(x, y); }
};

// A pulse direction of the guide port.
enum class GuideDirection { North, South, East, West };

struct GuideAxes
{
    double angleDeg = 0; // of the RA axis (a west pulse's motion)
    double speedRa = 0;  // px per second of pulse
    double speedDec = 0;
    int parity = 1; // +1 the sky seen directly, −1 mirrored

    // A calibration with both speeds above zero.
    bool valid() const { return speedRa > 0 && speedDec > 0 && (parity == 1 || parity == -1); }

    // Unit vectors of the RA axis (west) and of the Dec axis (north).
    Vec2 raUnit() const;
    Vec2 decUnit() const;

    // `error` (px in the frame) as its components along the RA and Dec axes (px): x along the RA
    // axis, y along the Dec axis. The axes are taken at right angles (the Dec axis is the RA axis
    // turned by 90° as the parity says): a calibration whose measured axes are far from that
    // warns.
    Vec2 decompose(Vec2 error) const;
};

// The parity of two measured axis directions (a west pulse's motion, a north pulse's motion): +1
// when north lies 90° before west as on a sky seen directly, −1 when mirrored.
int parityOf(Vec2 west, Vec2 north);

// The angle between two directions, 0–180°.
double angleBetweenDeg(Vec2 a, Vec2 b);

} // namespace velnor::agents::guider
