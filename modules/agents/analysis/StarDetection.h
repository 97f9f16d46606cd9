#pragma once

// The stages of star detection (findStars, StarField.h), each a function of what it is given, in
// the order findStars runs them:
//
//   estimateBackground   the mesh of background levels and noises, read at any pixel
//   detectRuns           thresholding: the runs of pixels whose 3 x 3 mean stands out, per row
//   groupRuns            component labelling: 8-connected groups of runs, the small ones dropped
//   splitGroups          each group's pixels against the background, deblended into candidates
//   rejectLonePixels     hot pixels and cosmic-ray hits told apart before anything is measured
//   keepBrightest        the maxStars brightest candidates; the others counted
//   limitMeasureRadii    a measurement radius that stops halfway to the nearest neighbour
//   measureCandidates    centroid, SNR, HFD and FWHM, and the rejections they decide
//   rejectBlended        neighbours that spoil each other's measurement
//   collectField         accepted and rejected stars in their order
//
// findStars is these stages and nothing else; they are here so that each can be tested alone.
// Coordinates, units and threads as in StarField.h: the stages that pass over the frame
// (estimateBackground, detectRuns, splitGroups, measureCandidates) work on the image pool and the
// caller waits.

#include "modules/agents/analysis/StarField.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace velnor::agents::stars {

// A noise below this (quantised, noiseless frames) is raised to it, as the bus library does.
constexpr double minNoise = 0.5;
// A candidate with at most one pixel this many noise units above the background is a lone bright
// pixel (hot, or a cosmic-ray hit): a star lights its neighbours too, and noise next to a hot
// pixel reaches this level about once in three million pixels.
constexpr double loneLevelSigma = 5.0;
// The measurement radius handed to the bus library's star functions, pixels.
constexpr int minMeasureRadius = 3;
constexpr int maxMeasureRadius = 32;

// The median of `values` (the mean of the two middle ones for an even count); reorders them.
float medianOf(std::vector<float> &values);

// Median and 1.4826 x MAD of `values`, clipped at 3 sigma until nothing more goes (at most 3
// rounds): the stars in a cell do not lift its background. Reorders and shrinks `values`.
std::pair<float, float> clippedLevel(std::vector<float> &values, std::vector<float> &scratch);

// Background level and noise per mesh cell, read between cell centres, and carried on in a
// straight line beyond the outermost centres (a sky gradient does not flatten out near the edges).
struct BackgroundMesh
{
    int cell = 64, cellsX = 1, cellsY = 1;
    int width = 0, height = 0;
    std::vector<float> level, noise; // per cell, row by row
    // Per column of the frame: the two cells and the weight of the second.
    std::vector<int> x0, x1;
    std::vector<float> wx;

    // The centre of cell c along an axis of `size` pixels (the last cell may be narrower).
    double centre(int c, int size) const;
    // The two cells around `position` along an axis and the weight of the second.
    void axis(double position, int cells, int size, int &c0, int &c1, float &w) const;
    // Level and noise at pixels [from, from + count) of row y.
    void row(int y, float *levelOut, float *noiseOut, int from, int count) const;
};

// Stage 1: each cell's sigma-clipped median and noise (cells of at least 8 pixels), the mesh
// smoothed by a 3 x 3 median (so a bright star or a small nebula does not lift its cell).
BackgroundMesh estimateBackground(const RawFrameView &frame, int cellPixels);

// Detected pixels [x0, x1] of row y.
struct Run
{
    int y, x0, x1;
};

struct DetectionRuns
{
    std::vector<Run> runs;     // row by row, left to right
    std::vector<int> rowStart; // per row (and one past the last): its first run in `runs`
    bool tooMany = false;      // more runs than a star field has: `runs` left empty
};

// Stage 2, thresholding: the runs of pixels whose 3 x 3 mean stands detectionSigma x (noise / 3,
// the noise of that mean) above the background. The outermost rows and columns are left out: a
// star there is at the edge anyway.
DetectionRuns detectRuns(const RawFrameView &frame, const BackgroundMesh &mesh, double detectionSigma);

// One 8-connected group of runs and its box.
struct Group
{
    std::vector<int> runs; // indices into DetectionRuns::runs
    int64_t pixels = 0;
    int x0 = std::numeric_limits<int>::max(), x1 = -1, y0 = std::numeric_limits<int>::max(), y1 = -1;
};

// Stage 3, component labelling: the runs joined into 8-connected groups (union-find over the runs
// of neighbouring rows), in the order of their first run; groups of fewer than minPixels dropped.
std::vector<Group> groupRuns(const DetectionRuns &detection, int height, int minPixels);

// A star candidate: one detection, or one part of a detection that fell apart.
struct Candidate
{
    int peakX = 0, peakY = 0; // the brightest pixel
    float peak = 0;           // its luminance above the background
    float topSample = 0;      // the largest sample among its pixels
    int atTop = 0;            // its pixels at that sample value
    int radius = minMeasureRadius;
    int extent = 1;             // the larger side of its pixels' box
    float level = 0, noise = 0; // background and noise at the peak
    int pixels = 0;
    int strongPixels = 0; // pixels loneLevelSigma x noise above the background
    bool tooLarge = false;
};

struct SplitParameters
{
    double detectionSigma = 5;      // how far a part's peak rises above its saddle, in noise units
    double deblendContrast = 0.005; // share of the group's flux that makes a part a star
    int maxBlobPixels = 40000;      // a larger group is one candidate, too large
};

// Stage 4, deblending: each group's pixels less the background, split by the saddles between
// their peaks. A part is a star of its own when its peak rises detectionSigma x noise (at the
// group's peak) above the saddle joining it to a brighter part and it holds deblendContrast of the
// group's flux; lesser bumps belong to the star they sit on. A group of more than maxBlobPixels
// is not cut: one candidate, too large, at its brightest pixel. Candidates group by group.
std::vector<Candidate> splitGroups(const RawFrameView &frame, const BackgroundMesh &mesh,
                                   const DetectionRuns &detection, const std::vector<Group> &groups,
                                   const SplitParameters &parameters);

// What a candidate's detection alone says of it: position (its brightest pixel's centre), peak,
// background, noise and SNR.
DetectedStar detectedOf(const Candidate &candidate);

// Stage 5: candidates with at most one pixel loneLevelSigma x noise above the background yet a
// peak of twice that are lone bright pixels, taken out and returned rejected as too narrow, so
// that a sensor's hot pixels do not take the places of the stars among the brightest. A faint
// star with a single pixel above that level is left to the measurement (its reason is its low SNR).
std::vector<DetectedStar> rejectLonePixels(std::vector<Candidate> &candidates, int width, int height);

// Stage 6: the candidates brightest first, cut to maxStars; returns how many were cut.
int keepBrightest(std::vector<Candidate> &candidates, int maxStars);

// Stage 7: a neighbour's light must not reach the measurement: each radius stops halfway to the
// nearest other candidate's brightest pixel (at least 2 pixels).
void limitMeasureRadii(std::vector<Candidate> &candidates);

struct MeasureParameters
{
    double minSnr = 10;          // peak above the background, in noise units
    double minHfdPixels = 1.0;   // narrower is a hot pixel or a cosmic-ray hit
    double edgeMarginPixels = 4; // the centre must be this plus the HFD from every edge
    double saturationLevel = 0;  // 0: the frame's largest sample value
    int flatTopPixels = 3;       // this many samples at a star's top value mean clipped; 0: off
};

// Stage 8: one star per candidate, in their order, measured through the bus library's star
// functions: the centroid (velnor_selection_frame_digest, also the peak SNR), then, for what can
// still be a star, HFD and FWHM (velnor_selection_psf); rejected with the reason where it is
// saturated, too large, near the edge, pulled to a brighter neighbour, of low SNR, not measurable
// (or an HFD far wider than its detection) or too narrow.
std::vector<DetectedStar> measureCandidates(const RawFrameView &frame, const std::vector<Candidate> &candidates,
                                            const MeasureParameters &parameters);

struct BlendParameters
{
    double separation = 1.5; // in HFDs: closer neighbours blend
    double peakShare = 0.05; // fainter neighbours do not disturb a star
};

// Stage 9: an accepted star with a neighbour (not too large) closer than separation x the sum of
// their widths, whose peak is at least peakShare of its own, is rejected as blended, the distance
// to the nearest such neighbour in its reason. A width is the HFD where it was measured and
// believable, else the size of the detection. `stars` and `candidates` pair by index.
void rejectBlended(std::vector<DetectedStar> &stars, const std::vector<Candidate> &candidates,
                   const BlendParameters &parameters);

// Stage 10: the accepted stars into field.stars, best (highest SNR) first and otherwise in their
// order; the rejected ones into field.rejected in their order, then the lone pixels brightest first.
void collectField(StarField &field, std::vector<DetectedStar> stars, std::vector<DetectedStar> lone);

// "2.5": a length in pixels as the reasons give it.
QString pixelsText(double value);

} // namespace velnor::agents::stars
