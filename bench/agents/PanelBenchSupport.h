// What the panel benchmarks share: the bus helpers that wait for and write properties through the bus wrapper, the
// bundle the application finds its modules in, the simulators' clock, and the bare client of a camera that shows its
// frames in a viewer (the peer the panels' reception is measured against).
#pragma once

#include "velnor.h"

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ImageController;
class QDialog;
class Property;
class VELNOR;

namespace bench {

// The simulators' clock: CLOCK_MONOTONIC in seconds.
double monotonicNow();
double medianOf(std::vector<double> values);

// The application, timing on the GUI thread every event it hands out from its event loop (outermost deliveries
// only: an event handled inside another's handling is in that one's time). Posted events, timers, socket
// notifications, paints and the wrapper's calls queued for the GUI thread all come this way.
class BusyApplication : public QApplication
{
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override;
    // Counting from the next delivery on (called from inside one, which is not counted).
    void beginCounting();
    // The busy time counted since beginCounting, in seconds.
    double endCounting();

private:
    int m_depth = 0;
    double m_began = 0;
    double m_busy = 0;
    bool m_counting = false;
};

// The calling thread's CPU time in seconds.
double threadCpuSeconds();
// Runs the GUI thread's event loop for `seconds`: it sleeps in the dispatcher whenever nothing is to be done
// (waitUntil polls, which would keep the thread busy).
void runEventLoopFor(double seconds);

// The GUI thread's load over a counted span: its busy time handling events (BusyApplication), its CPU time and the
// wall time, in seconds.
struct GuiLoad
{
    double wall = 0, busy = 0, cpu = 0;
};
// Turns the event loop for `seconds` while counting the GUI thread's load. The application is a BusyApplication.
GuiLoad countGuiLoad(double seconds);
// Prints the load (`indent` before each line) with `events` of `eventName` handed to the panel over it, and the busy
// and CPU ratios against the goal of 5 % of the wall time, labelled `ratioLabel` ("GUI thread busy / wall" follows it).
void printGuiLoad(const GuiLoad &load, long events, const char *eventName, const char *indent, const char *ratioLabel);

// A bare client of the bus on a thread of its own that makes one write every 1 / `hz` seconds (`write` with the tick
// count from 0), so that the GUI thread only receives what the writes cause.
class WriteStream
{
public:
    using Write = std::function<velnor_result(velnor_client *client, long tick)>;
    WriteStream(const char *clientName, double hz, Write write);
    ~WriteStream();
    WriteStream(const WriteStream &) = delete;
    WriteStream &operator=(const WriteStream &) = delete;

    void start();
    void stop();
    // The writes the bus took (VELNOR_OK) so far.
    long sent() const { return m_sent.load(); }

private:
    const double m_hz;
    const Write m_write;
    velnor_client m_client{};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_sent{0};
};

// The bus wrapper the helpers below read and write: the benchmark's one bus, set once it is made.
void setBenchBus(VELNOR *bus);
VELNOR *benchBus();

// Turns the GUI thread's event loop until `condition` holds; false after `seconds`.
bool waitUntil(const std::function<bool()> &condition, double seconds = 60);
std::shared_ptr<Property> busProperty(const QString &device, const QString &name);
// The item's value, -1 while the property or the item is not there.
double busNumber(const QString &device, const QString &property, const QString &item);
bool busSwitchOn(const QString &device, const QString &property, const QString &item);
// Waits until `device` has defined `property`.
bool busDefined(const QString &device, const QString &property, double seconds = 60);
// Writes the values and waits until the device shows them.
bool writeNumbers(const QString &device, const QString &property, const QList<QPair<QString, double>> &values);
// Turns `item` on and waits until the device shows it on.
bool writeSwitch(const QString &device, const QString &property, const QString &item);

// A bundle whose drivers.xml lists `modules`, with the settings folder and the agents' storage, all in a folder, as
// the application finds them.
struct BenchBundle
{
    QStringList modules;
    // Every module of the build tree (lib/velnor-y2 and the test modules) linked into the bundle, not only the listed
    // ones.
    bool everyModule = false;
    // The variable that points the agents' storage at the folder's "cache".
    QByteArray storageVariable = "VELNOR_CACHE_BASE";
};
void makeBenchBundle(const QString &root, const BenchBundle &bundle);

// The answer to a panel's folder sheet (its dialogShown): `folder` chosen, as a user choosing it would; any other
// dialog is refused.
std::function<void(QDialog *dialog)> chooseFolder(const QString &folder);

// How a peer shows a frame in the viewer.
enum class PeerShowing {
    // Decoded on the global queue and handed to the viewer on the GUI thread, whatever the viewer is doing.
    Decoded,
    // As a panel does: the viewer's lock taken on the GUI thread first (the frame dropped when it is busy), decoded on
    // the global queue, handed over and the lock given back on the GUI thread.
    DecodedUnderLock,
};

// A bare client of the bus subscribed to `camera`'s "CCD_IMAGE": copies each frame's bytes as a client receives them
// (inline or from the file its URL names) and shows them in `viewer`.
class CameraPeer
{
public:
    CameraPeer(const QString &camera, const char *clientName, ImageController &viewer, PeerShowing showing);
    ~CameraPeer();
    CameraPeer(const CameraPeer &) = delete;
    CameraPeer &operator=(const CameraPeer &) = delete;

    // BLOBs of the camera's "CCD_IMAGE" on or off; false until the camera defined it.
    bool blobs(bool on);
    bool hasImage();
    // Starts an exposure of the camera.
    void expose(double seconds);

    std::atomic<double> lastArrival{0}; // when the newest frame's bytes were copied (monotonicNow)

private:
    void onDefined(velnor_property *p);
    void onUpdated(velnor_property *p);

    const QString m_camera;
    ImageController &m_viewer;
    const PeerShowing m_showing;
    velnor_client m_record{};
    std::mutex m_mutex;
    velnor_property *m_image = nullptr;
};

} // namespace bench
