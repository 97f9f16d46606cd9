/*
 * Runs the application as a child process whose settings, data, cache and runtime folders lie in a
 * home of its own, so a test neither reads nor changes the user's. Construction only prepares the
 * environment; settings and a replacement program have to be set before the start, and readiness
 * is awaited before the process is asked to end. Output gathers in one buffer throughout, and the
 * settings file can be read back afterwards.
 */
#include "tests/app/AppProcess.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <csignal>

#include <unistd.h>

AppProcess::AppProcess(const QString &platform)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.remove(QStringLiteral("VELNOR_TEST_PLATFORM"));
    // No speech engine: nothing is spoken and no speech service is started.
    env.insert(QStringLiteral("VELNOR_SPEECH_ENGINE"), QStringLiteral("none"));
    // Alone on the suite's loopback: no system bus, so no Bonjour browsing or publishing (see
    // apptest::isolateProcess).
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=/nonexistent/application-tests-have-no-system-bus"));
    for (const char *folder : {"config", "data", "cache", "runtime"})
        QDir(m_home.path()).mkpath(QLatin1String(folder));
    // The XDG rules want the runtime folder open to its owner alone, mode 0700.
    QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
    m_process.setProcessEnvironment(env);
    m_process.setProgram(QStringLiteral(VELNOR_BUILD_DIR "/bin/velnor-y2"));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // This fires only while Qt handles the process's events, so the methods that wait for the exit
    // also read what is left.
    QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
}

AppProcess::~AppProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString AppProcess::settingsPath() const
{
    // QSettings' native store of organisation "velnor", application "velnor-y2".
    return m_home.filePath(QStringLiteral("config/velnor/velnor-y2.conf"));
}

// The service name joins the test, this process's id and a counter, so two runs never share one:
// "menu" in process 812 gives menu-812-1, then menu-812-2.
QVariantMap AppProcess::quietRun(const QString &test)
{
    static int runs = 0;
    return {{QStringLiteral("DoNotShowUpgradeDialog"), true},
            {QStringLiteral("initialized_2.0.0"), true},
            {QStringLiteral("velnorServiceName"), QStringLiteral("%1-%2-%3").arg(test).arg(::getpid()).arg(++runs)}};
}

void AppProcess::seedSettings(const QVariantMap &values)
{
    // The values reach the file at the latest when this object is destroyed on return, ready for a
    // start that follows. Keys not named in the values stay as they are.
    QSettings settings(settingsPath(), QSettings::IniFormat);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
}

QVariantMap AppProcess::settings() const
{
    QSettings settings(settingsPath(), QSettings::IniFormat);
    QVariantMap values;
    for (const QString &key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

void AppProcess::setProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &variables)
{
    // Variables of the same name are replaced and the others kept, so another program still gets
    // the private folders.
    QProcessEnvironment env = m_process.processEnvironment();
    env.insert(variables);
    m_process.setProcessEnvironment(env);
    m_process.setProgram(program);
    m_process.setArguments(arguments);
}

bool AppProcess::start()
{
    m_output.clear();
    m_process.start();
    return m_process.waitForStarted(10000);
}

// The kernel lists caught signals as a hex mask with signal n at bit n-1: SIGTERM is 15, so bit
// 14, 0x4000. A process that is gone has no status file and counts as not catching.
static bool catchesSigterm(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            const quint64 mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
            return mask & (quint64(1) << (SIGTERM - 1));
        }
    }
    return false;
}

// Started is not yet ready: until the handler is installed, SIGTERM would kill the process
// outright and the exit would not count as normal.
bool AppProcess::waitUntilReady(std::chrono::milliseconds limit)
{
    return testsupport::waitFor(
            [this] { return m_process.state() == QProcess::Running && catchesSigterm(m_process.processId()); }, limit);
}

bool AppProcess::terminate(std::chrono::milliseconds limit)
{
    ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
    // On a timeout the process is left running; the destructor kills it.
    if (!m_process.waitForFinished(int(limit.count())))
        return false;
    m_output += m_process.readAll();
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

bool AppProcess::waitForExit(std::chrono::milliseconds limit)
{
    if (!m_process.waitForFinished(int(limit.count())))
        return false;
    m_output += m_process.readAll();
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QString AppProcess::output() const
{
    // Decoded as a whole, so a multibyte character split between two reads stays intact.
    return QString::fromLocal8Bit(m_output);
}
