#pragma once

// What the imager panel's tests share: one started bus per process with the real imager agent and
// the simulators (or the scripted test device), the panel and its viewer as the application makes
// them, answers for the sheets and alerts the panel opens, the log the panel writes, velnor-host
// peers on loopback, and the scripted test device's commands and received writes.

#include "agents/imager/YQAgentController.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "imageview/YQImageController.h"
#include "libvelnor/tools/ProcessSupport.h"
#include "tests/support/QStringPrinter.h"

#include <QColor>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QDialog;

namespace imagertest {

struct PanelSession
{
    VELNOR *bus = nullptr;
    YQAgentController *panel = nullptr;
    YQImageController *viewer = nullptr;
    // How often the panel told its plate-solving listener that the agent changed.
    int agentChanges = 0;
};

// Starts, once per process, the bus with a bundle whose driver list names `modules` (every module
// of the build and of the tests is linked into it, so that velnor-host peers find theirs). The
// settings are the process's own (a fresh configuration folder); the listed modules load at the
// start, except agents, which the panel loads itself. Later calls return the same session.
PanelSession &startSession(const QStringList &modules);
PanelSession &session();

// Runs the event loop until `condition` holds, at most `seconds`.
bool waitFor(const std::function<bool()> &condition, int seconds = 30);
// Runs the event loop for `milliseconds`.
void settle(int milliseconds = 200);

std::shared_ptr<Property> property(const QString &device, const QString &name);
double number(const QString &device, const QString &propertyName, const QString &item);
bool switchOn(const QString &device, const QString &propertyName, const QString &item);
QString text(const QString &device, const QString &propertyName, const QString &item);
// Waits until the device has the property (at most `seconds`).
bool waitForProperty(const QString &device, const QString &name, int seconds = 30);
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

// The panel's log (what reached the wrapper's delegates).
struct LogLine
{
    QString text;
    QColor color;
    bool speak;
};
std::vector<LogLine> logLines();
bool logged(const QString &text);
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

// The scripted test device ("imager_test_device"): sends a JSON command (or an array of them)
// and waits for its answer; the writes it received, one line each, in order.
bool script(const QString &device, const QString &json);
QStringList received(const QString &device);

// A camera of the simulator shrunk to `width` × `height` so that frames stay small.
bool shrinkChip(const QString &camera, int width = 320, int height = 240);

} // namespace imagertest
