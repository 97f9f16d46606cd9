/*
 * Asks logind for the lock with one D-Bus call and keeps the descriptor that comes back. The
 * constructor sends the request, the watcher's callback stores the descriptor in m_fd, settle()
 * records and announces the outcome, and the destructor closes the descriptor.
 */
#include "platform/SleepInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

SleepInhibitor::SleepInhibitor(const QString &who, const QString &why, QObject *parent)
    : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        // No slot can be connected yet, so a caller learns of this outcome from state().
        settle(State::Unavailable);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << who << why << QStringLiteral("block");
    // A child of this object, so an answer that comes after destruction reaches no callback.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        // The reply's descriptor is closed with the reply: keep a copy of our own.
        const int fd = reply.isValid() && reply.value().isValid()
                               ? ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0)
                               : -1;
        if (fd < 0) {
            settle(State::Unavailable);
            return;
        }
        m_fd = fd;
        settle(State::Active);
    });
}

SleepInhibitor::~SleepInhibitor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void SleepInhibitor::settle(State state)
{
    m_state = state;
    emit settled(state);
}
