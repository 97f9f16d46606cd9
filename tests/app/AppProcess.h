#pragma once

#include <QProcess>
#include <QProcessEnvironment>

// The application executable of the build tree, run as a child process.
class AppProcess
{
public:
    explicit AppProcess(const QString &platform);
    ~AppProcess();

    bool start();
    // True once the application has shown its main window and listens for SIGTERM (it installs
    // its handler right after the window is shown).
    bool waitUntilReady(int timeoutMs = 30000);
    // Sends SIGTERM and waits; true when it exited normally with code 0.
    bool terminate(int timeoutMs = 20000);
    QString output() const;

private:
    QProcess m_process;
    QByteArray m_output;
};
