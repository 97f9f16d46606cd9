#pragma once

#include <QObject>
#include <QString>

// Keeps the machine from going to sleep while the application runs: long exposures and guiding
// must not stop because the desktop thinks nobody is there. It takes a "sleep:idle" inhibitor lock
// from logind on the system bus and holds it until it is destroyed. Where there is no logind (no
// system bus, a container, the test namespace) it settles as unavailable without complaint.
//
// The request is asynchronous: the constructor returns at once and the lock is taken when logind
// answers. GUI thread only.
class SleepInhibitor : public QObject
{
    Q_OBJECT
public:
    enum class State { Pending, Active, Unavailable };
    Q_ENUM(State)

    // `who` names the application and `why` the reason, as logind shows them to the user.
    SleepInhibitor(const QString &who, const QString &why, QObject *parent = nullptr);
    ~SleepInhibitor() override;

    State state() const { return m_state; }

signals:
    void settled(SleepInhibitor::State state);

private:
    void settle(State state);

    State m_state = State::Pending;
    // The lock: logind releases it when the last copy of this descriptor is closed.
    int m_fd = -1;
};
