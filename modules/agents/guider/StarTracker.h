#pragma once

// The guide star(s): chosen by the user or picked automatically, followed from frame to frame,
// and the drift they show.
//
// Modes:
//  - Selection: the centroid of the background-subtracted pixels above 3σ in a window of
//    `radius` around the star, through the bus library's centroid
//    (velnor_selection_frame_digest), as StarField::measureStarNear measures a star chosen by hand.
//    Its SNR is the library's: the peak over the noise of the ring around the window. The library
//    reads a copy of the pixels around the star in which lone bright pixels (hot pixels, cosmic-ray
//    hits) are replaced by their neighbours' median, so that one beside the star neither takes the
//    search nor pulls the centroid.
//  - WeightedSelection: a 2-D Gaussian (background, amplitude, position, width) fitted by
//    least squares to that window's pixels (better for faint or undersampled stars), started from
//    the centroid; the centroid stays when the fit wanders off.
//  - Centroid: the brightness centroid of the whole frame above its background (planets, the
//    Moon): the pixels above the frame's median + 3σ (σ from its MAD) that stand so together
//    with at least two of their neighbours, so lone noise, hot pixels and cosmic rays do not
//    count. `count` is ignored; it is found while such light stands above the sky, and its SNR is
//    that light's significance (its sum over σ √pixels).
//
// Auto-pick (a star position 0, 0): the brightest unsaturated star with SNR ≥ kPickSnr, no
// brighter neighbour within 3 · radius, at least edgeClipping + radius from every edge
// (StarField over the frame); with count > 1, up to count such stars spread over the frame (each
// next one the farthest from those picked, among the best half). A pick that finds nothing is
// tried again at every frame for the primary; for the others once, when asked for (a select()
// of 0, 0, a reset(), a larger count), so that a field short of clean stars does not cost a
// whole-frame search on every frame.
//
// Tracking: each star is searched for near its last position, in a window of radius that grows
// by 3 · radius per frame while it is lost, up to the whole frame. A star is lost when it is not
// found with SNR ≥ kLostSnr. A tracked star costs its window's work; the whole-frame StarField
// search runs only for picks and for lost stars (the nearest star it finds within the grown
// window, measured as above). A mode change between the star modes and Centroid starts over.
//
// Drift: each star's displacement from its own reference; with several stars the SNR-weighted
// mean, stars more than 3 median absolute deviations from the median displacement left out.
// The references are set by setReferences() (the start of a preview, of a calibration phase, the
// lock position of guiding); they stay when stars are lost and found again.
//
// Coordinates: the frame as delivered, top-left origin, pixel (i, j) centred at (i + 0.5, j + 0.5).
// When the subframe moves, the frame origin moves with it: frame() takes the delivered frame's
// origin in binned sensor pixels, and the tracker keeps its positions in sensor pixels so that a
// change of subframe moves no star. select() takes a point of the frame the client saw: the last
// one delivered (the next one before any).
//
// Threads: none of its own; one tracker is used by one thread at a time (the guide loop decodes
// and tracks on a worker, in order).

#include "modules/agents/analysis/StarField.h"
#include "modules/agents/guider/GuideAxes.h"

#include <optional>
#include <string>
#include <vector>

class Image;

namespace velnor::agents::guider {

enum class DetectionMode { Selection = 0, WeightedSelection = 1, Centroid = 2 };

struct TrackerSettings
{
    DetectionMode mode = DetectionMode::Selection;
    int radius = 8;          // px
    int count = 1;           // stars, 1–10
    double edgeClipping = 8; // px
    // False: no whole-frame search in this frame (a pick waits, a lost star is looked for near where
    // it was). The loop allows one only so often, so that frames without a star to find cost no
    // more than a tracked one at short exposures.
    bool wholeFrameSearch = true;
};

struct TrackedFrame
{
    bool found = false;            // the primary star (or the centroid) was measured
    Vec2 drift;                    // from the references; meaningful when found
    double snr = 0;                // of the primary star; 0 when lost
    std::vector<Vec2> positions;   // each star's position in the delivered frame (the last known when lost;
                                   // 0, 0 for one not yet picked)
    std::vector<bool> lost;        // per star (also one not yet picked)
    bool positionsChanged = false; // any position differs from the last frame's
    std::string error;             // the frame could not be searched at all
};

class StarTracker
{
public:
    static constexpr double kPickSnr = 10;
    static constexpr double kLostSnr = 3;
    static constexpr int kMaxStars = 10;

    // A star chosen at (x, y) of the delivered frame (index 0 the primary); (0, 0) asks for an
    // automatic pick at the next frame. Takes effect at the next frame (an index beyond the
    // settings' count waits until the count takes it in).
    void select(int index, double x, double y);
    // Forgets every star now: the next frame picks anew (or takes what select() gave, before or
    // after the reset).
    void reset();
    // The current positions become the references of the drift.
    void setReferences();

    // One decoded frame whose top-left pixel is (originX, originY) in binned sensor pixels.
    TrackedFrame frame(const Image &image, double originX, double originY, const TrackerSettings &settings);

    // The primary star's position in binned sensor pixels, when known.
    std::optional<Vec2> primarySensorPosition() const;
    // Each star's reference in binned sensor pixels, by index as TrackedFrame::positions (0, 0 for
    // one not yet picked; its first position for one chosen by select() and not yet measured).
    std::vector<Vec2> references() const;

private:
    struct Star
    {
        Vec2 position;             // binned sensor px
        Vec2 reference;            // binned sensor px
        bool chosen = false;       // set by select() or a pick
        bool pickPending = true;   // a pick is still to be tried (the primary's is tried every frame)
        bool hasReference = false; // taken from the first measurement when not set by setReferences()
        bool lost = false;
        int lostFrames = 0; // consecutive frames lost: the search window grows with them
        double snr = 0;
    };
    // What a star's measurement gave, in frame px.
    struct Measured
    {
        bool found = false;
        Vec2 position;
        double snr = 0;
    };

    struct FrameContext; // one frame's pixels, origin and (once needed) its whole-frame star search

    static Measured measure(const RawFrameView &view, Vec2 near, const TrackerSettings &settings);
    void applyRequests(Vec2 origin, int count);
    void track(FrameContext &context, const TrackerSettings &settings);
    void pick(FrameContext &context, const TrackerSettings &settings);
    Vec2 drift() const;

    std::vector<Star> stars_;
    std::vector<std::optional<Vec2>> requested_; // select() calls not yet applied, in frame coordinates
    std::optional<Vec2> lastOrigin_;             // of the last frame, for the frame coordinates of select()
    std::vector<Vec2> lastPositions_;            // reported by the last frame
    std::optional<DetectionMode> lastMode_;
};

} // namespace velnor::agents::guider
