#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// Secrets kept in the desktop's keyring (the Secret Service or KWallet, through QtKeychain),
// never in a file of ours. Where the session has no D-Bus, or no keyring answers, the keyring is
// not available: reads find nothing and writes store nothing. There is no fallback to a file.
//
// Every operation is asynchronous and reports on the GUI thread, also when the keyring is not
// available; `done` is not called once `context` is gone.
namespace Keyring {

// Whether the session has a D-Bus session bus at all (without one, no keyring can answer and
// nothing is attempted, so that no bus is ever started on the user's behalf).
bool sessionBusPresent();

// The secret stored under `key`; absent when there is none or the keyring is not available.
void read(const QString &key, QObject *context, std::function<void(std::optional<QString>)> done);
// Stores `secret` under `key`; true when the keyring took it.
void write(const QString &key, const QString &secret, QObject *context, std::function<void(bool)> done);
// Removes `key`; true when the keyring has no such entry afterwards.
void remove(const QString &key, QObject *context, std::function<void(bool)> done);

} // namespace Keyring
