#pragma once

// What the panels' tests share, whatever the panel: one started bus per process with a bundle of
// the listed modules, the process's own settings, configuration and agent storage, answers for the
// sheets and alerts a panel opens, the log the panel writes, velnor-host peers on loopback, and the
// scripted test device's commands and received writes. Each panel's fixture makes its own panel
// and viewer through startBus and installs dialogHook() as its panel's dialog hook.

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "libvelnor/tools/ProcessSupport.h"
#include "tests/support/QStringPrinter.h"

#include <QColor>
#include <QList>
#include <QPair>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QDialog;

namespace paneltest {

// Starts, once per process, the bus with a bundle whose driver list names `modules` (every module
// of the build and of the tests is linked into it, so that velnor-host peers find theirs). The
// settings, the data folder and so the agents' storage are the process's own (fresh temporary
// folders); the listed modules load at the start, except agents, which the panel loads itself.
// `environment` entries ("NAME=value") are set before anything starts (modules loaded in the
// process read them). `makePanel` runs once the wrapper exists and its log is recorded, before it
// starts: it makes the panel and its viewer and sets the panel's dialog hook to dialogHook().
// `serviceName` names the local service (the process id is appended). Later calls return the
// bus already started and make nothing.
VELNOR *startBus(const QStringList &modules, const QStringList &environment, const QString &serviceName,
                 const std::function<void(VELNOR *bus)> &makePanel);
// The started bus, or null.
VELNOR *bus();

// testsupport::waitFor (tests/support/Wait.h) with the panel tests' longer default limit.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Runs the event loop for `milliseconds`.
void settle(int milliseconds = 200);

std::shared_ptr<Property> property(const QString &device, const QString &name);
double number(const QString &device, const QString &propertyName, const QString &item);
bool switchOn(const QString &device, const QString &propertyName, const QString &item);
QString text(const QString &device, const QString &propertyName, const QString &item);
// Waits until the device has the property (at most `limit`).
bool waitForProperty(const QString &device, const QString &name,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
// Writes through the wrapper (once the device has the property) and waits until the property
// shows the values.
bool setNumbers(const QString &device, const QString &propertyName, const QList<QPair<QString, double>> &values);
bool setSwitch(const QString &device, const QString &propertyName, const QString &item);

// Chooses the entry titled `title` as a user would (the pop-up's activated signal).
void choose(QComboBox *popUp, const QString &title);
// The titles of a pop-up's entries, in order.
QStringList titles(const QComboBox *popUp);

// Answers for the sheets and alerts the panel opens, taken in order; a dialog with no answer
// queued stays open (and fails the test that waits for it).
using DialogAnswer = std::function<void(QDialog *dialog)>;
void answerDialogs(std::vector<DialogAnswer> answers);
DialogAnswer confirmFolder(const QString &path);
DialogAnswer cancelDialog();
DialogAnswer acceptDialog();
// Clicks the alert's button titled `text`.
DialogAnswer alertButton(const QString &text);
// Every dialog the panel opened, by window title, object name or class, and the texts of its
// alerts ("text\ninformative").
std::vector<QString> dialogsSeen();
void clearDialogsSeen();
// What a panel's dialog hook runs with every dialog it opens: notes it and gives it the next
// queued answer.
std::function<void(QDialog *dialog)> dialogHook();

// The panel's log (what reached the wrapper's delegates).
struct LogLine
{
    QString text;
    QColor color;
    bool speak;
};
std::vector<LogLine> logLines();
bool logged(const QString &text);
// The lines logged with that text.
int loggedCount(const QString &text);
// Every line logged so far has reached the log (a marker line logged through the bus, waited for).
void logBarrier();
void clearLog();

// A velnor-host with `modules` on loopback, connected to the bus; its devices carry `suffix`.
struct RemoteHost
{
    std::unique_ptr<velnortools::HostProcess> host;
    QString suffix; // " @ 127.0.0.1:<port>"
    QString cache;  // its cache folder (VELNOR_CACHE_BASE)
};
RemoteHost connectHost(const QStringList &modules, const QStringList &extraArgs = {},
                       const QStringList &environment = {});
// A velnor-host whose scripted test device is named `name` (so that it stands in for an agent of
// that name), connected; waits until the device's "TEST_CONTROL" is on the bus. Its device is
// `name` + suffix.
RemoteHost connectScriptedDevice(const QString &name);

// The scripted test device ("imager_test_device"): sends a JSON command (or an array of them)
// and waits for its answer and until the panel has been told of every event before it; the
// writes it received, one line each, in order.
bool script(const QString &device, const QString &json);
QStringList received(const QString &device);

// Defines (or replaces) properties on the scripted `device` and waits until the bus's model holds
// each of `names`; deletes one and waits until it is gone.
bool defineProperties(const QString &device, const QString &json, const QStringList &names);
bool deleteProperty(const QString &device, const QString &name);
// The writable "TEST_MARK" every barrier writes (settledWrites).
bool defineMarker(const QString &device);
// How many writes `device` has received so far: the mark to read later writes from.
qsizetype writeCount(const QString &device);
// Sends a marker write through the wrapper's own send queue and returns the writes that arrived
// since `from`, before the marker: everything a panel sent before this call (all sends leave
// through one FIFO queue, so a later write arrives later). Two markers in turn, so that a write a
// panel chains on an earlier write's completion is also queued before the last one.
QStringList settledWrites(const QString &device, qsizetype from);

// A camera of the simulator shrunk to `width` × `height` so that frames stay small.
bool shrinkChip(const QString &camera, int width = 320, int height = 240);

} // namespace paneltest
