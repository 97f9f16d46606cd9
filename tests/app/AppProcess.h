#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QVariantMap>

#include <chrono>

// The application executable of the build tree, run as a child process with a home of its own:
// its settings, data, cache and runtime folders live in a temporary folder that outlives the
// process, so that a second run finds what the first one saved.
class AppProcess
{
public:
    explicit AppProcess(const QString &platform);
    ~AppProcess();

    // Settings that keep a run quiet: no notice, no first-run pages, and a service name of its own
    // made of `test`, the process id and a count.
    static QVariantMap quietRun(const QString &test);
    // Writes `values` into the settings store before the next start.
    void seedSettings(const QVariantMap &values);
    // What the settings store holds now (read from the file).
    QVariantMap settings() const;

    // Runs `program` with `arguments` in place of the application (a test program that runs the
    // whole application in its own process), with the same home; `variables` are added to its
    // environment.
    void setProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &variables);

    bool start();
    // True once the application listens for SIGTERM (it installs its handler before the launch,
    // which then runs first).
    bool waitUntilReady(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Sends SIGTERM and waits; true when it exited normally with code 0. The limit only guards
    // against a hang: a sanitized application saving its windows and stopping its drivers on a
    // loaded 2-core machine has taken over 30 s to quit.
    bool terminate(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Waits until the process ends by itself; true when it exited normally with code 0.
    bool waitForExit(std::chrono::milliseconds limit);
    qint64 processId() const { return m_process.processId(); }
    QString output() const;

private:
    QString settingsPath() const;

    QTemporaryDir m_home;
    QProcess m_process;
    QByteArray m_output;
};
