/*
 * Reads the image options from the user settings; the histogram step and the GPU switch are frozen
 * at the first call, while the other two are looked up anew on later calls.
 */
#include "image/ImageOptions.h"

#include <QSettings>

std::atomic<int> selectionRadius{10};

ImageOptions ImageOptions::current()
{
    QSettings settings;
    // Read once per run of the application.
    static const int sample = std::max(1, settings.value(QStringLiteral("histogramSample"), 4).toInt());
    static const bool gpu = settings.value(QStringLiteral("useGPU"), true).toBool();
    // statistics has no settings key here, so it keeps its default, true.
    ImageOptions options;
    options.autoDebayer = settings.value(QStringLiteral("autodebayer"), true).toBool();
    options.histogramSample = sample;
    options.useGPU = gpu;
    options.highlightOverexposure = settings.value(QStringLiteral("highlightOverexposure"), true).toBool();
    return options;
}
