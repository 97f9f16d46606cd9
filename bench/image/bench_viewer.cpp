// The image viewer opening a 6000 x 4000 16-bit Bayer FITS file, as "Open…" does: how long the
// GUI thread is kept from its events at a time, and how long until the first picture is on the
// canvas. A zero-interval timer on the GUI thread ticks whenever the event loop runs; the longest
// gap between two ticks is the longest freeze (reading, decoding, statistics, debayering and
// stretching run on workers; building controls and painting the canvas on the GUI thread).
// Printed, each with its goal:
//   longest GUI freeze / 50 ms             <= 1
//   time to the first picture / CFITSIO    the whole way to the screen against CFITSIO's bare
//                                          fits_read_pix of the same file (information)
#include "BenchFrames.h"

#include "ClickableView.h"
#include "ImageController.h"

#include <fitsio.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace {

constexpr int W = 6000, H = 4000;
constexpr double freezeBudgetSeconds = 0.050;

struct Opening
{
    double longestFreeze = 0; // seconds
    double firstPicture = 0;  // seconds
};

// Opens `path` in `viewer` and runs the event loop until the picture is shown and painted.
Opening open(ImageController &viewer, const QString &path)
{
    Opening result;
    QElapsedTimer clock;
    qint64 lastTick = 0;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        result.longestFreeze = std::max(result.longestFreeze, double(now - lastTick) * 1e-9);
        lastTick = now;
    });
    viewer.setCurrent(nullptr);
    viewer.clickableView()->setImage(QImage());
    clock.start();
    probe.start();
    viewer.loadFile(path);
    // Until the picture is on the canvas, then a few more turns of the loop for its paint.
    while (viewer.isBusy() || viewer.clickableView()->image().isNull())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    result.firstPicture = double(clock.nsecsElapsed()) * 1e-9;
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    probe.stop();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("image viewer, opening a %d x %d 16-bit Bayer FITS file\n", W, H);
    std::fflush(stdout);

    std::vector<uint16_t> samples;
    const QByteArray file = bench::makeFits(W, H, samples);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("frame.fits"));
    {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
            return 1;
    }

    // The peer: CFITSIO reading the pixels of the same bytes into a new buffer.
    const double cfitsio = bench::best(5, [&] {
        std::unique_ptr<uint16_t[]> pixels(new uint16_t[size_t(W) * H]);
        fitsfile *f = nullptr;
        int status = 0;
        void *memory = const_cast<char *>(file.constData());
        size_t size = size_t(file.size());
        fits_open_memfile(&f, "", READONLY, &memory, &size, 0, nullptr, &status);
        long first[2] = {1, 1};
        fits_read_pix(f, TUSHORT, first, LONGLONG(W) * H, nullptr, pixels.get(), nullptr, &status);
        fits_close_file(f, &status);
    });

    ImageController viewer;
    viewer.window()->resize(1400, 900);
    viewer.window()->show();
    Opening worst;
    double fastest = 1e30;
    for (int run = 0; run < 5; ++run) {
        const Opening o = open(viewer, path);
        worst.longestFreeze = std::max(worst.longestFreeze, o.longestFreeze);
        fastest = std::min(fastest, o.firstPicture);
    }
    std::printf("%-58s %8.3f  (longest freeze of 5 openings %.1f ms; goal <= 1: %s)\n",
                "longest GUI freeze while opening / 50 ms", worst.longestFreeze / freezeBudgetSeconds,
                worst.longestFreeze * 1e3, worst.longestFreeze <= freezeBudgetSeconds ? "met" : "NOT met");
    std::printf("%-58s %8.3f  (first picture %.1f ms, CFITSIO %.1f ms; for information)\n",
                "time to the first picture / CFITSIO fits_read_pix TUSHORT", fastest / cfitsio, fastest * 1e3,
                cfitsio * 1e3);
    return 0;
}
