/*
 * Reads, writes and deletes secrets in the desktop's keyring through QtKeychain without blocking:
 * each request returns at once and the outcome arrives in its done callback. A request first
 * checks for a session bus; without one it queues a failure, otherwise it hands a job to run().
 * Both ways are bound to the context object, so done is not called once that object is gone. The
 * Store from desktop() forwards to the same functions.
 */
#include "platform/Keyring.h"

#include "platform/Bundle.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace Keyring {

namespace {

// Runs `done` later on the GUI thread, as the keyring's own answers arrive.
template<typename T>
void answerLater(QObject *context, std::function<void(T)> done, T value)
{
    // Even an immediate failure waits for the event loop, so done does not run before the caller
    // has returned from its request.
    QTimer::singleShot(0, context, [done = std::move(done), value = std::move(value)] { done(value); });
}

// Starts `job` and hands its outcome to `finished` while `context` lives.
void run(QKeychain::Job *job, QObject *context, std::function<void(QKeychain::Job *)> finished)
{
    // The job deletes itself after it has finished, so no caller may keep or delete it.
    job->setAutoDelete(true);
    // Without a usable keyring the job fails instead of storing the secret as plain text.
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, context,
                     [finished = std::move(finished)](QKeychain::Job *j) { finished(j); });
    job->start();
}

QString service()
{
    return Bundle::identifier();
}

} // namespace

bool sessionBusPresent()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Falls back to the usual socket place, such as /run/user/1000/bus. This shows that a bus is
    // there, not that a keyring answers on it.
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

void read(const QString &key, QObject *context, std::function<void(Answer)> done)
{
    if (!sessionBusPresent()) {
        answerLater(context, std::move(done),
                    Answer{Answer::Outcome::Failed, QString(), QStringLiteral("the session has no D-Bus")});
        return;
    }
    auto *job = new QKeychain::ReadPasswordJob(service());
    job->setKey(key);
    run(job, context, [done = std::move(done)](QKeychain::Job *j) {
        // A missing entry is kept apart from a failure, so the caller can tell "nothing stored"
        // from "could not ask".
        switch (j->error()) {
        case QKeychain::NoError:
            done({Answer::Outcome::Found, static_cast<QKeychain::ReadPasswordJob *>(j)->textData(), QString()});
            return;
        case QKeychain::EntryNotFound: done({Answer::Outcome::NotFound, QString(), QString()}); return;
        default: done({Answer::Outcome::Failed, QString(), j->errorString()});
        }
    });
}

void write(const QString &key, const QString &secret, QObject *context, std::function<void(bool)> done)
{
    if (!sessionBusPresent()) {
        answerLater(context, std::move(done), false);
        return;
    }
    auto *job = new QKeychain::WritePasswordJob(service());
    job->setKey(key);
    job->setTextData(secret);
    run(job, context, [done = std::move(done)](QKeychain::Job *j) { done(j->error() == QKeychain::NoError); });
}

void remove(const QString &key, QObject *context, std::function<void(bool)> done)
{
    if (!sessionBusPresent()) {
        answerLater(context, std::move(done), false);
        return;
    }
    auto *job = new QKeychain::DeletePasswordJob(service());
    job->setKey(key);
    run(job, context, [done = std::move(done)](QKeychain::Job *j) {
        // An entry that was not there counts as removed, so repeating a removal still reports
        // success.
        done(j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound);
    });
}

namespace {

class DesktopStore final : public Store
{
public:
    void read(const QString &key, QObject *context, std::function<void(Answer)> done) override
    {
        // The qualified name is needed: a plain read would find this method itself.
        Keyring::read(key, context, std::move(done));
    }
    void write(const QString &key, const QString &secret, QObject *context, std::function<void(bool)> done) override
    {
        Keyring::write(key, secret, context, std::move(done));
    }
    void remove(const QString &key, QObject *context, std::function<void(bool)> done) override
    {
        Keyring::remove(key, context, std::move(done));
    }
};

} // namespace

std::shared_ptr<Store> desktop()
{
    // The store has no state of its own, so separate instances work on the same entries.
    return std::make_shared<DesktopStore>();
}

} // namespace Keyring
