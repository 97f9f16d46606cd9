#pragma once

#include <atomic>

// The settings the image model follows, passed in so that the algorithms test alone.
// current() reads them from the user settings (QSettings of the application):
//   "autodebayer" (default true)            take the Bayer pattern a file names
//   "histogramSample" (default 4, once)      statistics read every n-th cell row and column
//   "useGPU" (default true, once)           build display pictures with the OpenCL kernel on a
//                                           GPU (without one, on the CPU)
//   "highlightOverexposure" (default true)  saturated grey pixels show red
struct ImageOptions
{
    bool autoDebayer = true;
    int histogramSample = 4;
    bool useGPU = false;
    bool highlightOverexposure = true;
    // False: the statistics are not computed at construction, only when the display picture or the
    // histogram asks for them (statistics() reads empty ones until then). For a frame that is only
    // measured, never shown (a guide frame): a pass over every pixel saved.
    bool statistics = true;

    static ImageOptions current();
};

// The radius in pixels of the star search around a click (the imager agent may change it).
extern std::atomic<int> selectionRadius;
