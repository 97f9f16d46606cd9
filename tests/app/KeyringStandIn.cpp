/*
 * Answers keyring calls from a map in memory. Calls are logged and act on the entries at once,
 * while their answers go through later() and reach the caller from the event loop. A read's answer
 * is fixed when it is asked, and held reads queue until releaseReads().
 */
#include "tests/app/KeyringStandIn.h"

#include <QTimer>

void KeyringStandIn::releaseReads(bool fail)
{
    std::vector<HeldRead> held;
    // Emptying the queue first means a second release does not answer the same reads again.
    held.swap(m_held);
    for (HeldRead &r : held) {
        // The asker was destroyed while its read was held, so it gets no answer and is not
        // counted.
        if (!r.context)
            continue;
        later(r.context, [this, answer = fail ? answerFor(QString(), true) : r.found, done = std::move(r.done)] {
            ++answeredReads;
            done(answer);
        });
    }
}

Keyring::Answer KeyringStandIn::answerFor(const QString &key, bool fail) const
{
    using Outcome = Keyring::Answer::Outcome;
    if (fail)
        return {Outcome::Failed, QString(), QStringLiteral("the unlock prompt was dismissed")};
    if (!entries.contains(key))
        return {Outcome::NotFound, QString(), QString()};
    return {Outcome::Found, entries.value(key), QString()};
}

void KeyringStandIn::later(QObject *context, std::function<void()> work)
{
    QTimer::singleShot(0, context, std::move(work));
}

void KeyringStandIn::read(const QString &key, QObject *context, std::function<void(Keyring::Answer)> done)
{
    calls.append(QStringLiteral("read ") + key);
    if (reads == Reads::Hold) {
        m_held.push_back({answerFor(key, false), context, std::move(done)});
        return;
    }
    later(context, [this, answer = answerFor(key, reads == Reads::Fail), done = std::move(done)] {
        ++answeredReads;
        done(answer);
    });
}

void KeyringStandIn::write(const QString &key, const QString &secret, QObject *context, std::function<void(bool)> done)
{
    calls.append(QStringLiteral("write ") + key + QLatin1Char('=') + secret);
    // A refused write is still logged, but the old entry stays and the answer is false.
    if (!refuseWrites)
        entries.insert(key, secret);
    later(context, [taken = !refuseWrites, done = std::move(done)] { done(taken); });
}

void KeyringStandIn::remove(const QString &key, QObject *context, std::function<void(bool)> done)
{
    calls.append(QStringLiteral("remove ") + key);
    entries.remove(key);
    later(context, [done = std::move(done)] { done(true); });
}
