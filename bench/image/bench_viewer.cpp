// The image viewer opening a 6000 x 4000 16-bit Bayer FITS file, as "Open…" does: how long the
// GUI thread is kept from its events at a time, and how long until the first picture is on the
// canvas. A zero-interval timer on the GUI thread ticks whenever the event loop runs; the longest
// gap between two ticks is the longest freeze (reading, decoding, statistics, debayering and
// stretching run on workers; building controls and painting the canvas on the GUI thread).
// Printed, each with its goal:
//   longest GUI freeze / 50 ms             <= 1, opening the file and turning the picture
//   time to the first picture / CFITSIO    <= 1.5: the whole way to the screen (the file read,
//                                          decoded, its statistics, the stretched and debayered
//                                          picture, and the canvas's first paint of it), median
//                                          of the openings, against the median of CFITSIO's bare
//                                          fits_read_pix of the same file into a new buffer
// Every opening is timed, the first one too (the first picture of the process: thread pools and
// memory of that size are new to it); the spreads and the machine's load are printed beside them.
//   bench_viewer [--openings N]
#include "bench/image/BenchFrames.h"
#include "bench/libvelnor/BenchSupport.h"

#include "image/Parallel.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <cstring>
#include <memory>
#include <sched.h>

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

// Counts the canvas's paints that show a picture: the first one after the picture is set puts it
// on the screen. The filter sees the paint event before the canvas paints; the paint is done when
// the event loop turn that delivered it returns.
class PicturePaintCounter : public QObject
{
public:
    explicit PicturePaintCounter(ClickableView *canvas)
        : m_canvas(canvas)
    {
        canvas->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_canvas && event->type() == QEvent::Paint && !m_canvas->image().isNull())
            ++paints;
        return false;
    }

private:
    ClickableView *m_canvas;
};

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int openings = 7;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--openings") == 0)
            openings = std::max(1, std::atoi(argv[i + 1]));
    std::printf("image viewer, opening a %d x %d 16-bit Bayer FITS file\n", W, H);
    bench::printMachineLoad();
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
    std::vector<double> cfitsio;
    for (int run = 0; run < openings; ++run)
        cfitsio.push_back(bench::best(1, [&] {
            std::unique_ptr<uint16_t[]> pixels(new uint16_t[size_t(W) * H]);
            bench::cfitsioRead(file, LONGLONG(W) * H, pixels.get());
        }));

    ImageController viewer;
    viewer.window()->resize(1400, 900);
    viewer.window()->show();
    // The window's own first layout and paint (fonts, style, every control: 30 to 100 ms on this
    // machine) come before the openings, as the window is open before a file is: not a freeze of
    // opening one.
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    PicturePaintCounter painted(viewer.clickableView());
    Freeze opening;
    std::vector<double> firstPicture;
    for (int run = 0; run < openings; ++run) {
        viewer.setCurrent(nullptr);
        viewer.clickableView()->setImage(QImage());
        const int paintsBefore = painted.paints;
        // Until the picture is painted on the canvas.
        const Freeze f = measure([&] { viewer.loadFile(path); },
                                 [&] {
                                     return !viewer.isBusy() && !viewer.clickableView()->image().isNull() &&
                                            painted.paints > paintsBefore;
                                 });
        opening.longest = std::max(opening.longest, f.longest);
        firstPicture.push_back(f.until);
        // Whatever the opening left to do (nothing, when the canvas's copy came with the picture)
        // finishes before the next one.
        while (viewer.isBusy())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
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
    budget("longest GUI freeze of the openings / 50 ms", opening);
    budget("longest GUI freeze turning the picture / 50 ms", turning);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::printf("The process may run on %d cores; the image work used %d threads\n", CPU_COUNT(&allowed),
                imageThreadCount());
    bench::printTimes("first picture on the canvas (each opening)", firstPicture);
    bench::printTime("the first opening of the process", firstPicture.front());
    bench::printTimes("CFITSIO fits_read_pix TUSHORT, new buffer", cfitsio);
    bench::printRatio("time to the first picture / CFITSIO fits_read_pix",
                      bench::medianSeconds(firstPicture) / bench::medianSeconds(cfitsio), "<=", 1.5);
    bench::printMachineLoad();
    return 0;
}
