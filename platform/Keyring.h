#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// Secrets kept in the desktop's keyring (the Secret Service or KWallet, through QtKeychain),
// never in a file of ours. Where the session has no D-Bus, or no keyring answers, the keyring is
// not available: reads fail and writes store nothing. There is no fallback to a file.
//
// Every operation is asynchronous and reports on the GUI thread, also when the keyring is not
// available; `done` is not called once `context` is gone.
namespace Keyring {

// What a read found. A missing entry is an answer; a keyring that could not be asked, a locked
// one whose prompt was dismissed, or any other error is a failure, which says nothing about
// whether a secret is kept.
struct Answer
{
    enum class Outcome { Found, NotFound, Failed };
    Outcome outcome = Outcome::Failed;
    QString secret; // when found
    QString error;  // why it failed
};

// Whether the session has a D-Bus session bus at all (without one, no keyring can answer and
// nothing is attempted, so that no bus is ever started on the user's behalf).
bool sessionBusPresent();

// The secret stored under `key`.
void read(const QString &key, QObject *context, std::function<void(Answer)> done);
// Stores `secret` under `key`; true when the keyring took it.
void write(const QString &key, const QString &secret, QObject *context, std::function<void(bool)> done);
// Removes `key`; true when the keyring has no such entry afterwards.
void remove(const QString &key, QObject *context, std::function<void(bool)> done);

// A keyring as its users see it: the desktop's (desktop()), or a stand-in that a test hands to
// its user. The operations behave as the free functions above.
class Store
{
public:
    virtual ~Store() = default;
    virtual void read(const QString &key, QObject *context, std::function<void(Answer)> done) = 0;
    virtual void write(const QString &key, const QString &secret, QObject *context, std::function<void(bool)> done) = 0;
    virtual void remove(const QString &key, QObject *context, std::function<void(bool)> done) = 0;
};

// The desktop's keyring: the free functions above.
std::shared_ptr<Store> desktop();

} // namespace Keyring
