#pragma once

// A keyring of the tests, handed to the application delegate in place of the desktop's: entries
// in memory and a record of every call. Reads answer as the chosen behaviour says: at once (from
// the event loop, as the desktop's keyring does), only when the test releases them (a keyring
// that waits on its unlock prompt), or with a failure (no keyring, or the prompt dismissed).
// Writes and removals take effect and succeed, unless `refuseWrites` is set.

#include "platform/Keyring.h"

#include <QMap>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <vector>

class KeyringStandIn final : public Keyring::Store
{
public:
    enum class Reads { Answer, Hold, Fail };

    explicit KeyringStandIn(Reads reads)
        : reads(reads)
    {}

    Reads reads;
    bool refuseWrites = false;
    QMap<QString, QString> entries;
    // "read KEY", "write KEY=SECRET", "remove KEY", in call order.
    QStringList calls;
    // Reads answered so far.
    int answeredReads = 0;

    // Answers the reads held so far: with what the entries held when each read was asked (a
    // keyring answers its requests in order), or with a failure.
    void releaseReads(bool fail);

    void read(const QString &key, QObject *context, std::function<void(Keyring::Answer)> done) override;
    void write(const QString &key, const QString &secret, QObject *context, std::function<void(bool)> done) override;
    void remove(const QString &key, QObject *context, std::function<void(bool)> done) override;

private:
    struct HeldRead
    {
        Keyring::Answer found;
        QPointer<QObject> context;
        std::function<void(Keyring::Answer)> done;
    };

    Keyring::Answer answerFor(const QString &key, bool fail) const;
    // Hands `done` its answer from the event loop while `context` lives, as the real keyring does.
    void later(QObject *context, std::function<void()> work);

    std::vector<HeldRead> m_held;
};
