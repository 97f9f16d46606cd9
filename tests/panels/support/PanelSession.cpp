/*
 * Runs one bus per process against a temporary module bundle and lets test code drive it, read it
 * back and check what reached it. startBus() comes first: it sets the environment and settings,
 * then creates the bus, the log recorder and the panel, and starts them. Writes go out through the
 * bus, and the helpers then poll its device model until the change shows. Dialog answers, dialogs
 * seen and log lines are kept in process-wide state, so they carry over from one test to the next
 * unless used up or cleared.
 */
#include "tests/panels/support/PanelSession.h"

#include "bus/Settings.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QByteArray>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <deque>
#include <mutex>
#include <unistd.h>

namespace paneltest {

namespace {

const QString buildDir = QStringLiteral(VELNOR_BUILD_DIR);

// Records what the wrapper tells its delegates of the log; main thread.
class LogRecorder : public VELNORDelegate
{
public:
    // The readers below take the same mutex, so a line is never copied out half written, whichever
    // thread asks.
    void messageReceived(const QString &text, const QColor &color, bool speak) override
    {
        std::lock_guard lock(mutex);
        lines.push_back({text, color, speak});
    }
    std::mutex mutex;
    std::vector<LogLine> lines;
};

VELNOR *theBus = nullptr;
LogRecorder *logRecorder = nullptr;
// Used up from the front, one per dialog. Nothing else empties it, so an answer no dialog took
// goes to the next dialog opened, even in a later test.
std::deque<DialogAnswer> answers;
std::vector<QString> seen;
// Folders that live as long as the process.
QTemporaryDir *configFolder = nullptr;
QTemporaryDir *dataFolder = nullptr;
QTemporaryDir *bundleFolder = nullptr;

QString describe(QDialog *dialog)
{
    // Alerts are told apart by their texts, so these come before the title. The newline is there
    // even with no informative text: an alert "Stop?" is noted as "Stop?\n".
    if (auto *box = qobject_cast<QMessageBox *>(dialog))
        return box->text() + QLatin1Char('\n') + box->informativeText();
    if (!dialog->windowTitle().isEmpty())
        return dialog->windowTitle();
    if (!dialog->objectName().isEmpty())
        return dialog->objectName();
    return QString::fromLatin1(dialog->metaObject()->className());
}

// Must run before the bus is created, since it ends by pointing the environment at the new folder.
// The modules are links, so the build's own files stay where they are. QFile::link() does not
// replace an existing name: if both folders hold a module of the same name, the first folder's
// stays.
void makeBundle(const QStringList &modules)
{
    bundleFolder = new QTemporaryDir;
    QDir root(bundleFolder->path());
    root.mkpath(QStringLiteral("share/velnor-y2"));
    root.mkpath(QStringLiteral("lib/velnor-y2"));
    // Every built module is at hand (velnor-host peers find theirs here too); the driver list names
    // only the session's.
    for (const QString &folder :
         {buildDir + QStringLiteral("/lib/velnor-y2"), buildDir + QStringLiteral("/tests/modules")})
        for (const QFileInfo &module : QDir(folder).entryInfoList({QStringLiteral("*.so")}, QDir::Files))
            QFile::link(module.filePath(), root.filePath(QStringLiteral("lib/velnor-y2/") + module.fileName()));
    QString list = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<drivers>\n");
    // Both %1 places take the same name, so a module serves as its own description.
    for (const QString &name : modules)
        list += QStringLiteral("  <driver name=\"%1\" description=\"%1\" version=\"2.0\"/>\n").arg(name);
    list += QStringLiteral("</drivers>\n");
    QFile file(root.filePath(QStringLiteral("share/velnor-y2/drivers.xml")));
    if (file.open(QIODevice::WriteOnly))
        file.write(list.toUtf8());
    QFile::link(buildDir + QStringLiteral("/lib/velnor-y2/imageformats"),
                root.filePath(QStringLiteral("lib/velnor-y2/imageformats")));
    qputenv("VELNOR_BUNDLE_ROOT", QFile::encodeName(root.path()));
    qputenv("VELNOR_MODULE_PATH", QFile::encodeName(root.filePath(QStringLiteral("lib/velnor-y2"))));
}

} // namespace

VELNOR *startBus(const QStringList &modules, const QStringList &environment, const QString &serviceName,
                 const std::function<void(VELNOR *bus)> &makePanel)
{
    if (theBus)
        return theBus;
    for (const QString &entry : environment) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        // Splits at the first equals sign: "A=b=c" sets A to "b=c". An entry with no sign, or with
        // nothing before it, is skipped.
        if (equals > 0)
            qputenv(entry.left(equals).toLocal8Bit().constData(), entry.mid(equals + 1).toLocal8Bit());
    }
    // The process's own settings and data folder, before anything reads them: the wrapper puts the
    // agents' storage (VELNOR_CACHE_BASE) in the data folder, so that test programs running side by
    // side would otherwise share one agent's journal and settings.
    configFolder = new QTemporaryDir;
    dataFolder = new QTemporaryDir;
    // Set after the caller's entries, so these folders win over an XDG_CONFIG_HOME or
    // XDG_DATA_HOME given in `environment`; the bundle's variables do too.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configFolder->path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataFolder->path()));
    makeBundle(modules);
    // The session's modules load at the start as the user's choice would load them (agents load
    // through their panels); display pictures are made on the CPU, so that no kernel compilation
    // on a worker outlives a short test process.
    for (const QString &name : modules)
        if (!name.startsWith(QLatin1String("velnor_agent")))
            defaults().setBool(QStringLiteral("load_") + name, true);
    defaults().setObject(QStringLiteral("useGPU"), false);
    // The process id keeps the names of test programs running side by side apart: "focus" in
    // process 4711 becomes "focus-4711".
    defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("%1-%2").arg(serviceName).arg(::getpid()));

    // All live as long as the process, as in the application.
    theBus = new VELNOR;
    logRecorder = new LogRecorder;
    // Added before the panel is made and the bus started, so the recorder also gets what these two
    // log. theBus is already set by then, so `makePanel` may use bus() and the property helpers.
    theBus->addDelegate(logRecorder);
    if (makePanel)
        makePanel(theBus);
    theBus->start(true, false);
    return theBus;
}

VELNOR *bus()
{
    return theBus;
}

// The function holds no state of its own: every copy shares the one queue and the one list. The
// dialog is noted before it is answered, so one left open for want of an answer still shows in
// dialogsSeen().
std::function<void(QDialog *dialog)> dialogHook()
{
    return [](QDialog *dialog) {
        seen.push_back(describe(dialog));
        if (answers.empty())
            return;
        // Taken off the queue before it runs: a dialog opened from inside the answer then gets the
        // next entry, not this one again.
        DialogAnswer answer = std::move(answers.front());
        answers.pop_front();
        answer(dialog);
    };
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    return testsupport::waitFor(condition, limit);
}

void settle(int milliseconds)
{
    // Sleeps in the event loop until the timer has fired, handling whatever arrives meanwhile: a
    // loop of processEvents() alone would spin and take the core from the threads and processes
    // the test is waiting for.
    QTimer deadline;
    deadline.setSingleShot(true);
    // Qt's default coarse timer may fire a little early, which would cut short pauses.
    deadline.setTimerType(Qt::PreciseTimer);
    deadline.start(milliseconds);
    while (deadline.isActive())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::shared_ptr<Property> property(const QString &device, const QString &name)
{
    if (!theBus)
        return nullptr;
    const std::shared_ptr<Device> found = theBus->devices.value(device);
    return found ? found->properties.value(name) : nullptr;
}

// NaN stands for a missing bus, device, property or item. It is unequal to every number, itself
// included, so a comparison with an expected value fails until the item is there.
double number(const QString &device, const QString &propertyName, const QString &item)
{
    const std::shared_ptr<Property> p = property(device, propertyName);
    const std::shared_ptr<NumberItem> n = p ? p->item<NumberItem>(item) : nullptr;
    return n ? n->value() : std::nan("");
}

// False means off or not there; use property() where the two must be told apart.
bool switchOn(const QString &device, const QString &propertyName, const QString &item)
{
    const std::shared_ptr<Property> p = property(device, propertyName);
    const std::shared_ptr<SwitchItem> s = p ? p->item<SwitchItem>(item) : nullptr;
    return s && s->value();
}

QString text(const QString &device, const QString &propertyName, const QString &item)
{
    const std::shared_ptr<Property> p = property(device, propertyName);
    const std::shared_ptr<TextItem> t = p ? p->item<TextItem>(item) : nullptr;
    return t ? t->value() : QString();
}

bool waitForProperty(const QString &device, const QString &name, std::chrono::milliseconds limit)
{
    return waitFor([&] { return property(device, name) != nullptr; }, limit);
}

bool setNumbers(const QString &device, const QString &propertyName, const QList<QPair<QString, double>> &values)
{
    // The result is not needed: the lookup that follows tells whether the property came in time.
    waitForProperty(device, propertyName);
    const std::shared_ptr<Property> p = property(device, propertyName);
    if (!p)
        return false;
    theBus->changeNumbers(p, values);
    return waitFor([&] {
        // Compares exactly, so a value the device rounds or limits never matches and the wait runs
        // to its end. An empty list is met at once.
        for (const auto &[item, value] : values)
            if (number(device, propertyName, item) != value)
                return false;
        return true;
    });
}

bool setSwitch(const QString &device, const QString &propertyName, const QString &item)
{
    waitForProperty(device, propertyName);
    const std::shared_ptr<Property> p = property(device, propertyName);
    if (!p)
        return false;
    theBus->changeSwitch(p, item, true);
    // An item that was already on meets this without any answer from the device, so true means
    // only that the item shows as on.
    if (waitFor([&] { return switchOn(device, propertyName, item); }))
        return true;
    // Says what the device shows instead, for the failure's report.
    const std::shared_ptr<Property> now = property(device, propertyName);
    // The property may have gone during the wait; the list is then empty and the state printed is
    // -1.
    QStringList on;
    for (const QString &name : now ? now->itemNames : QStringList())
        if (switchOn(device, propertyName, name))
            on << name;
    qWarning().noquote() << device << propertyName << "stays at" << on.join(QLatin1Char(',')) << "state"
                         << (now ? now->state() : -1) << "instead of" << item;
    return false;
}

void choose(QComboBox *popUp, const QString &title)
{
    const int index = popUp->findText(title);
    // setCurrentIndex() alone does not emit activated(), which Qt keeps for a user's choice, so it
    // is emitted below. A title not found gives -1, which clears the selection and emits nothing.
    popUp->setCurrentIndex(index);
    if (index >= 0)
        emit popUp->activated(index);
}

QStringList titles(const QComboBox *popUp)
{
    QStringList result;
    for (int i = 0; popUp && i < popUp->count(); ++i)
        result << popUp->itemText(i);
    return result;
}

// Adds behind the answers still waiting, so several calls build up one sequence.
void answerDialogs(std::vector<DialogAnswer> queued)
{
    for (DialogAnswer &answer : queued)
        answers.push_back(std::move(answer));
}

DialogAnswer confirmFolder(const QString &path)
{
    return [path](QDialog *dialog) {
        // Another kind of dialog is rejected, so that it does not stay open; the answer is used up
        // all the same.
        auto *chooser = qobject_cast<QFileDialog *>(dialog);
        if (!chooser) {
            dialog->reject();
            return;
        }
        chooser->setDirectory(QFileInfo(path).absolutePath());
        chooser->selectFile(path);
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs, with its checks of the selection.
        static_cast<QDialog *>(chooser)->accept();
    };
}

DialogAnswer cancelDialog()
{
    return [](QDialog *dialog) {
        dialog->reject();
    };
}

DialogAnswer acceptDialog()
{
    return [](QDialog *dialog) {
        dialog->accept();
    };
}

DialogAnswer alertButton(const QString &label)
{
    return [label](QDialog *dialog) {
        // The label must equal the button's text exactly, including any "&" that marks a shortcut.
        // A dialog that is no message box, or has no such button, is rejected.
        if (auto *box = qobject_cast<QMessageBox *>(dialog))
            for (QAbstractButton *button : box->buttons())
                if (button->text() == label) {
                    button->click();
                    return;
                }
        dialog->reject();
    };
}

std::vector<QString> dialogsSeen()
{
    return seen;
}

void clearDialogsSeen()
{
    seen.clear();
}

std::vector<LogLine> logLines()
{
    if (!logRecorder)
        return {};
    // A line the main thread logged is delivered to the delegates by a queued call; a check made
    // right after the code that logged it (with no event loop run between) sees it delivered.
    if (theBus && QThread::currentThread() == theBus->thread())
        QCoreApplication::sendPostedEvents(theBus, QEvent::MetaCall);
    // Locked only after the delivery above: that runs messageReceived() on this same thread, which
    // takes this mutex, and locking it twice would deadlock.
    std::lock_guard lock(logRecorder->mutex);
    return logRecorder->lines;
}

// Matches the whole text, not a part of it. Each call works on a fresh copy of the log.
bool logged(const QString &line)
{
    for (const LogLine &entry : logLines())
        if (entry.text == line)
            return true;
    return false;
}

int loggedCount(const QString &text)
{
    int count = 0;
    for (const LogLine &line : logLines())
        if (line.text == text)
            ++count;
    return count;
}

void logBarrier()
{
    // A new number each time, so that the wait cannot be met by an earlier barrier's line. Barrier
    // lines stay in the log, and a test that looks at all lines will find them there.
    static int serial = 0;
    const QString line = QStringLiteral("panel log barrier %1").arg(++serial);
    if (VELNOR *wrapper = bus()) {
        wrapper->logMessage(line);
        waitFor([&line] { return logged(line); });
    }
}

// Drops only what has been recorded. A line still on its way is recorded after the clear, so call
// logBarrier() first when earlier lines must not show up later.
void clearLog()
{
    if (!logRecorder)
        return;
    std::lock_guard lock(logRecorder->mutex);
    logRecorder->lines.clear();
}

// Needs the bus to be started. Each call gets a cache folder of its own, so hosts do not share
// stored settings.
RemoteHost connectHost(const QStringList &modules, const QStringList &extraArgs, const QStringList &environment)
{
    RemoteHost remote;
    // Kept as long as the process (the host may outlive the test), and reachable, so no leak.
    static std::vector<std::unique_ptr<QTemporaryDir>> hostCaches;
    QTemporaryDir *cache = hostCaches.emplace_back(std::make_unique<QTemporaryDir>()).get();
    remote.cache = cache->path();
    std::vector<std::string> args;
    for (const QString &module : modules) {
        args.push_back("--module");
        args.push_back(module.toStdString());
    }
    for (const QString &arg : extraArgs)
        args.push_back(arg.toStdString());
    std::vector<std::string> env{"VELNOR_CACHE_BASE=" + remote.cache.toStdString()};
    for (const QString &entry : environment)
        env.push_back(entry.toStdString());
    remote.host = std::make_unique<velnortools::HostProcess>(VELNOR_BUILD_DIR "/bin/velnor-host", args, env);
    // With no port there is nothing to connect to: the suffix stays empty, and callers must check
    // host->port() before they use the devices.
    if (remote.host->port() <= 0)
        return remote;
    theBus->connectServer(QStringLiteral("127.0.0.1"), remote.host->port());
    remote.suffix = QStringLiteral(" @ 127.0.0.1:%1").arg(remote.host->port());
    return remote;
}

RemoteHost connectScriptedDevice(const QString &name)
{
    RemoteHost remote =
            connectHost({QStringLiteral("imager_test_device")}, {}, {QStringLiteral("VELNOR_TEST_DEVICE=") + name});
    // Waits longer than the usual 30 seconds. A timeout is not reported here; script() waits for
    // the same property again and returns false if it is still missing.
    if (remote.host->port() > 0)
        waitForProperty(name + remote.suffix, QStringLiteral("TEST_CONTROL"), std::chrono::seconds(60));
    return remote;
}

bool script(const QString &device, const QString &json)
{
    // A device that has just come is listed by its "INFO" before its other properties arrive.
    waitForProperty(device, QStringLiteral("TEST_CONTROL"));
    const std::shared_ptr<Property> control = property(device, QStringLiteral("TEST_CONTROL"));
    if (!control)
        return false;
    // Read before sending: a quick answer could otherwise be counted already, and the wait would
    // look for a second one that never comes.
    const qint64 before = control->seq.load();
    theBus->changeTexts(control, {{QStringLiteral("SCRIPT"), json}});
    if (!waitFor([&] { return control->seq.load() > before; }))
        return false;
    // The script's other events came before its answer, but their deliveries to the panel run
    // apart from the answer's: wait until the panel has been told of all of them.
    if (!waitFor([&] { return !theBus->deliveriesPending(device); }))
        return false;
    // An answer alone is not success: any state but OK gives false.
    return control->state() == VELNOR_STATE_OK;
}

// A missing log reads as empty text and so gives an empty list.
QStringList received(const QString &device)
{
    return text(device, QStringLiteral("TEST_RECEIVED"), QStringLiteral("LOG"))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Goes by the bus's model, not by script()'s result. When a property is replaced, its name is
// there already, so only script()'s own wait covers the new definition.
bool defineProperties(const QString &device, const QString &json, const QStringList &names)
{
    script(device, json);
    return waitFor([&] {
        for (const QString &name : names)
            if (!property(device, name))
                return false;
        return true;
    });
}

bool deleteProperty(const QString &device, const QString &name)
{
    script(device, QStringLiteral(R"({"delete": "%1"})").arg(name));
    return waitFor([&] { return !property(device, name); });
}

bool defineMarker(const QString &device)
{
    return defineProperties(
            device,
            QStringLiteral(
                    R"({"define": {"name": "TEST_MARK", "type": "text", "perm": "rw", "items": [{"name": "MARK", "value": ""}]}})"),
            {QStringLiteral("TEST_MARK")});
}

qsizetype writeCount(const QString &device)
{
    return received(device).size();
}

// Needs defineMarker() first, and `from` is a writeCount() taken before the action under test.
// With from = 3 and later writes A, marker 7, B, marker 8, the slice is those four; the cut at
// marker 8 leaves A, marker 7, B, and dropping markers returns A, B. Failures come back as a
// one-line list with the reason, so a comparison with the expected writes shows it.
QStringList settledWrites(const QString &device, qsizetype from)
{
    // Shared by all calls, so no marker line is repeated in the process and an older one in the
    // log cannot end the wait.
    static int serial = 0;
    const std::shared_ptr<Property> marker = property(device, QStringLiteral("TEST_MARK"));
    if (!marker || !theBus)
        return {QStringLiteral("no TEST_MARK")};
    QStringList writes;
    qsizetype end = -1;
    for (int round = 0; round < 2; ++round) {
        const QString mark = QString::number(++serial);
        theBus->changeTexts(marker, {{QStringLiteral("MARK"), mark}});
        const QString line = QStringLiteral("TEST_MARK MARK=") + mark;
        waitFor([&] {
            writes = received(device).mid(from);
            return writes.contains(line);
        });
        end = writes.indexOf(line);
        if (end < 0)
            return {QStringLiteral("the marker did not arrive")};
    }
    writes = writes.mid(0, end);
    // The markers are not the panel's writes.
    writes.removeIf([](const QString &write) { return write.startsWith(QLatin1String("TEST_MARK ")); });
    return writes;
}

bool shrinkChip(const QString &camera, int width, int height)
{
    // Stops here if the property never comes; setNumbers() would otherwise wait for it a second
    // time.
    return waitForProperty(camera, QStringLiteral("SIMULATOR_CHIP")) &&
           setNumbers(camera, QStringLiteral("SIMULATOR_CHIP"),
                      {{QStringLiteral("WIDTH"), width}, {QStringLiteral("HEIGHT"), height}});
}

} // namespace paneltest
