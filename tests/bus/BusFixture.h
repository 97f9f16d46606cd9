#pragma once

// What the tests of the started wrapper share: a bundle of their own (driver list and modules),
// delegates that record what they are told, the started wrapper, peers (Debian's indiserver, INDI
// command-line clients) and waiting helpers. One wrapper per process: the bus starts once.

#include "bus/Device.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "tests/support/QStringPrinter.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace bustest {

// One notification as a delegate saw it.
struct Note
{
    int delegate;
    QString kind; // "started", "defined", "changed", "deleted", "driver", "servers", "attached", ...
    QString name; // "<device>.<property>", a driver name, or empty
    bool onMainThread;
};

struct Message
{
    QString text;
    QColor color;
    bool speak;
};

// Records every notification into one shared, ordered log.
class Recorder : public VELNORDelegate
{
public:
    explicit Recorder(int id)
        : m_id(id)
    {}

    static std::vector<Note> notes();
    static std::vector<Note> notesAbout(const QString &name);
    static std::vector<Message> messages();
    // The first message logged with exactly this text, if any.
    static std::optional<Message> message(const QString &text);
    // How many notes of this kind were taken (about `name` only, when one is given).
    static size_t count(const QString &kind, const QString &name = QString());
    static void clear();

    void busStarted() override { note(QStringLiteral("started"), {}); }
    void propertyDefined(const std::shared_ptr<Property> &p) override { note(QStringLiteral("defined"), key(*p)); }
    void propertyChanged(const std::shared_ptr<Property> &p) override { note(QStringLiteral("changed"), key(*p)); }
    void propertyDeleted(const std::shared_ptr<Property> &p) override { note(QStringLiteral("deleted"), key(*p)); }
    void driverAdded(const std::shared_ptr<Driver> &d) override { note(QStringLiteral("driver"), d->name); }
    void serversChanged() override { note(QStringLiteral("servers"), {}); }
    void serverDeviceAttached(velnor_device *) override { note(QStringLiteral("attached"), {}); }
    void serverDeviceChangeProperty(velnor_device *, velnor_client *, velnor_property *p) override
    {
        note(QStringLiteral("change"), QString::fromUtf8(p->name));
    }
    void serverDeviceDetached(velnor_device *) override { note(QStringLiteral("detached"), {}); }
    void messageReceived(const QString &text, const QColor &color, bool speak) override;

    static QString key(const Property &p) { return p.device->name + QLatin1Char('.') + p.name; }

private:
    void note(const QString &kind, const QString &name);
    int m_id;
};

// A temporary bundle: share/velnor-y2/drivers.xml with `driverList`, and lib/velnor-y2/ with each
// of `modules` as a link to the test module, or with `ownModules` to the built test module of the
// same name. Sets VELNOR_BUNDLE_ROOT and VELNOR_MODULE_PATH.
class TestBundle
{
public:
    TestBundle(const QString &driverList, const QStringList &modules, bool ownModules = false);
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// The started wrapper of this process with two recorders registered before the start.
VELNOR &wrapper();
// Starts it (once): local server on, Bonjour browsing as given.
void startWrapper(bool browse, const std::vector<VELNORDelegate *> &extraDelegates = {});

// testsupport::waitFor (tests/support/Wait.h) with the wrapper tests' longer default limit.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The model's property, or null.
std::shared_ptr<Property> findProperty(const QString &device, const QString &property);
QString textValue(const std::shared_ptr<Property> &property, const QString &item);

// A port on 127.0.0.1 that nothing listens on right now.
int freePort();
// True once something accepts connections on 127.0.0.1:port (within `limit`).
bool waitForListener(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Debian's indiserver with the given drivers on `port` (a free one when 0) and a socket path of
// its own, verbose (its log tells clients coming and going); stopped by its own process id when
// destroyed.
class IndiServer
{
public:
    explicit IndiServer(const QStringList &drivers, int port = 0);
    ~IndiServer();
    int port() const { return m_port; }
    bool running() const;
    // What it logged so far.
    QString log();

private:
    QProcess m_process;
    QString m_log;
    int m_port = 0;
    QString m_socket;
};

// Runs an INDI command-line client to its end without blocking the event loop; its output lines.
struct ToolResult
{
    int exitCode = -1;
    QStringList lines;
};
ToolResult runTool(const QString &program, const QStringList &arguments);

} // namespace bustest
