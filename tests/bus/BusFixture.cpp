/*
 * Records what the wrapper tells its delegates and supplies the surroundings the wrapper tests run
 * in. Recorder callbacks append to process-wide logs under one mutex, and the static readers hand
 * out copies that tests can inspect while more notifications arrive. A TestBundle points
 * environment variables at its temporary directory, startWrapper registers the delegates and then
 * starts the bus, and waitUntil lets a test wait for an effect. IndiServer and runTool run
 * external programs as peers.
 */
#include "tests/bus/BusFixture.h"

#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace bustest {

namespace {

// Guards both logs. It is not recursive, so code holding it must not call notes() or messages(),
// which lock it themselves.
std::mutex logMutex;
std::vector<Note> noteLog;
std::vector<Message> messageLog;

} // namespace

std::vector<Note> Recorder::notes()
{
    std::lock_guard lock(logMutex);
    return noteLog;
}

// Filters the copy returned by notes(), so the lock is already released during the loop and
// arrival order is kept.
std::vector<Note> Recorder::notesAbout(const QString &name)
{
    std::vector<Note> about;
    for (const Note &n : notes()) {
        if (n.name == name)
            about.push_back(n);
    }
    return about;
}

std::vector<Message> Recorder::messages()
{
    std::lock_guard lock(logMutex);
    return messageLog;
}

std::optional<Message> Recorder::message(const QString &text)
{
    for (const Message &m : messages()) {
        if (m.text == text)
            return m;
    }
    return std::nullopt;
}

// A null name matches every note of the kind, while an empty but non-null one matches only notes
// whose name is empty. Each match adds 1, since the condition converts to 0 or 1.
size_t Recorder::count(const QString &kind, const QString &name)
{
    size_t n = 0;
    for (const Note &note : notes())
        n += note.kind == kind && (name.isNull() || note.name == name);
    return n;
}

void Recorder::clear()
{
    std::lock_guard lock(logMutex);
    noteLog.clear();
    messageLog.clear();
}

void Recorder::note(const QString &kind, const QString &name)
{
    std::lock_guard lock(logMutex);
    // isMainThread() runs here, in the notifying thread, so the note tells where the delegate was
    // called.
    noteLog.push_back({m_id, kind, name, isMainThread()});
}

void Recorder::messageReceived(const QString &text, const QColor &color, bool speak)
{
    // Both recorders hear every message: keep one copy.
    if (m_id != 0)
        return;
    std::lock_guard lock(logMutex);
    messageLog.push_back({text, color, speak});
}

// With ownModules false, modules "a" and "b" become a.so and b.so, both linked to
// bus_test_device.so. The directory goes away with this object, so keep it alive while the bundle
// is in use.
TestBundle::TestBundle(const QString &driverList, const QStringList &modules, bool ownModules)
{
    QDir root(m_dir.path());
    root.mkpath(QStringLiteral("share/velnor-y2"));
    root.mkpath(QStringLiteral("lib/velnor-y2"));
    root.mkpath(QStringLiteral("bin"));
    QFile list(root.filePath(QStringLiteral("share/velnor-y2/drivers.xml")));
    if (list.open(QIODevice::WriteOnly))
        list.write(driverList.toUtf8());
    const QString built = QStringLiteral(VELNOR_BUILD_DIR "/tests/modules/");
    for (const QString &name : modules)
        QFile::link(built + (ownModules ? name : QStringLiteral("bus_test_device")) + QStringLiteral(".so"),
                    root.filePath(QStringLiteral("lib/velnor-y2/") + name + QStringLiteral(".so")));
    qputenv("VELNOR_BUNDLE_ROOT", QFile::encodeName(root.path()));
    qputenv("VELNOR_MODULE_PATH", QFile::encodeName(root.filePath(QStringLiteral("lib/velnor-y2"))));
}

VELNOR &wrapper()
{
    // Lives as long as the process, as in the application.
    static VELNOR *instance = new VELNOR;
    return *instance;
}

// Delegates are added before start() so that they are in place for notifications sent during it.
// The recorders are never deleted, like the wrapper that is given their pointers.
void startWrapper(bool browse, const std::vector<VELNORDelegate *> &extraDelegates)
{
    static Recorder *first = new Recorder(0);
    static Recorder *second = new Recorder(1);
    VELNOR &w = wrapper();
    w.addDelegate(first);
    w.addDelegate(second);
    for (VELNORDelegate *d : extraDelegates)
        w.addDelegate(d);
    w.start(true, browse);
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    return testsupport::waitFor(condition, limit);
}

std::shared_ptr<Property> findProperty(const QString &device, const QString &property)
{
    const std::shared_ptr<Device> d = wrapper().devices.value(device);
    return d ? d->properties.value(property) : nullptr;
}

// A missing property gives a null string, which compares equal to an empty value; use findProperty
// to tell the two apart.
QString textValue(const std::shared_ptr<Property> &property, const QString &item)
{
    const std::shared_ptr<TextItem> text = property ? property->item<TextItem>(item) : nullptr;
    return text ? text->value() : QString();
}

// Port 0 lets the system choose. The server closes on return, so the number is free but not
// reserved; 0 means listening failed.
int freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

bool waitForListener(int port, std::chrono::milliseconds limit)
{
    return waitUntil(
            [port] {
                // Each attempt uses a fresh socket and drops it at once, so the listener sees a
                // short-lived client.
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
                return socket.waitForConnected(200);
            },
            limit);
}

IndiServer::IndiServer(const QStringList &drivers, int port)
{
    static int count = 0;
    m_port = port ? port : freePort();
    // Process id plus counter keeps paths distinct: the second server of process 4321 gets
    // /tmp/velnor-bus-test-4321-2.
    m_socket = QStringLiteral("/tmp/velnor-bus-test-%1-%2").arg(::getpid()).arg(++count);
    m_process.setProgram(QStringLiteral("indiserver"));
    m_process.setArguments(QStringList{QStringLiteral("-v"), QStringLiteral("-p"), QString::number(m_port),
                                       QStringLiteral("-u"), m_socket} +
                           drivers);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start();
    // Waits for the process to start, not for its port to open; waitForListener covers that.
    m_process.waitForStarted();
}

IndiServer::~IndiServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        // Allows five seconds for a normal exit before killing; the socket file is removed only
        // after this.
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QFile::remove(m_socket);
}

QString IndiServer::log()
{
    // readAll() drains the process's buffer, so m_log accumulates the earlier output.
    m_log += QString::fromUtf8(m_process.readAll());
    return m_log;
}

bool IndiServer::running() const
{
    return m_process.state() == QProcess::Running;
}

ToolResult runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    ToolResult result;
    if (!process.waitForStarted(5000))
        return result;
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    result.exitCode = process.exitCode();
    result.lines = QString::fromUtf8(process.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return result;
}

} // namespace bustest
