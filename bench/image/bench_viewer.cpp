// The image viewer opening a 6000 x 4000 16-bit Bayer FITS file, as "Open…" does: how long the
// GUI thread is kept from its events at a time, and how long until the first picture is on the
// canvas. A zero-interval timer on the GUI thread ticks whenever the event loop runs; the longest
// gap between two ticks is the longest freeze (reading, decoding, statistics, debayering and
// stretching run on workers; building controls and painting the canvas on the GUI thread).
// Printed, each with its goal:
//   longest GUI freeze / 50 ms             <= 1, opening the file and turning the picture
//   time to the first picture / CFITSIO    the whole way to the screen against CFITSIO's bare
//                                          fits_read_pix of the same file (information)
#include "bench/image/BenchFrames.h"

#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace {

constexpr int W = 6000, H = 4000;
constexpr double freezeBudgetSeconds = 0.050;

// The longest gap between two turns of the GUI thread's event loop while `action` runs and until
// `done` holds, and a few turns more for the paints it caused; and the time until `done`.
struct Freeze
{
    double longest = 0; // seconds
    double until = 0;   // seconds
};

template<class Action, class Done>
Freeze measure(Action action, Done done)
{
    Freeze result;
    QElapsedTimer clock;
    qint64 lastTick = 0;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        result.longest = std::max(result.longest, double(now - lastTick) * 1e-9);
        lastTick = now;
    });
    clock.start();
    probe.start();
    action();
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    result.until = double(clock.nsecsElapsed()) * 1e-9;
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
        bench::cfitsioRead(file, LONGLONG(W) * H, pixels.get());
    });

    ImageController viewer;
    viewer.window()->resize(1400, 900);
    viewer.window()->show();
    Freeze opening;
    double fastest = 1e30;
    for (int run = 0; run < 5; ++run) {
        viewer.setCurrent(nullptr);
        viewer.clickableView()->setImage(QImage());
        // Until the picture is on the canvas.
        const Freeze f = measure([&] { viewer.loadFile(path); },
                                 [&] { return !viewer.isBusy() && !viewer.clickableView()->image().isNull(); });
        opening.longest = std::max(opening.longest, f.longest);
        fastest = std::min(fastest, f.until);
    }
    // Turning the shown picture a quarter and back, zoomed to fit, as the rotate buttons do.
    auto *rotate = viewer.window()->findChild<QAbstractButton *>(QStringLiteral("rotateCWButton"));
    Freeze turning;
    for (int run = 0; run < 4; ++run) {
        const Freeze f = measure([&] { rotate->click(); }, [] { return true; });
        turning.longest = std::max(turning.longest, f.longest);
    }
    if (viewer.rotation() != 0)
        return 1; // an even number of clicks turns back
    auto budget = [](const char *what, const Freeze &f) {
        std::printf("%-58s %8.3f  (longest freeze %.1f ms; goal <= 1: %s)\n", what, f.longest / freezeBudgetSeconds,
                    f.longest * 1e3, f.longest <= freezeBudgetSeconds ? "met" : "NOT met");
    };
    budget("longest GUI freeze of 5 openings / 50 ms", opening);
    budget("longest GUI freeze turning the picture / 50 ms", turning);
    std::printf("%-58s %8.3f  (first picture %.1f ms, CFITSIO %.1f ms; for information)\n",
                "time to the first picture / CFITSIO fits_read_pix TUSHORT", fastest / cfitsio, fastest * 1e3,
                cfitsio * 1e3);
    return 0;
}
