#include "AppProcess.h"

#include "TestSupport.h"

#include <QFile>

#include <csignal>

AppProcess::AppProcess(const QString &platform)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.remove(QStringLiteral("VELNOR_TEST_PLATFORM"));
    m_process.setProcessEnvironment(env);
    m_process.setProgram(QStringLiteral(VELNOR_BUILD_DIR "/bin/velnor-y2"));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
}

AppProcess::~AppProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool AppProcess::start()
{
    m_process.start();
    return m_process.waitForStarted(10000);
}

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

bool AppProcess::waitUntilReady(int timeoutMs)
{
    return testsupport::waitFor(
        [this] {
            return m_process.state() == QProcess::Running && catchesSigterm(m_process.processId());
        },
        std::chrono::milliseconds(timeoutMs));
}

bool AppProcess::terminate(int timeoutMs)
{
    ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(timeoutMs))
        return false;
    m_output += m_process.readAll();
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QString AppProcess::output() const
{
    return QString::fromLocal8Bit(m_output);
}
