#pragma once

#include <QObject>
#include <QString>
#include <QThread>

class Speaker;

// Speaks texts one after another on a thread of its own, named "synthesizerQueue", through a
// QTextToSpeech engine chosen by name. A text holds the queue until the engine has finished it and
// at least one second has passed, so messages never talk over each other; the waiting is done by
// the thread's event loop and never blocks the caller. With no engine, or an engine that does not
// start speaking, texts are dropped silently.
class SpeechQueue : public QObject
{
    Q_OBJECT
public:
    // `engine` names a QTextToSpeech engine ("speechd", "flite", ...); an empty or unknown name
    // makes the queue silent. The engine is made when the first text arrives.
    explicit SpeechQueue(const QString &engine, QObject *parent = nullptr);
    ~SpeechQueue() override;

    // Queues `text` without waiting; from any thread.
    void say(const QString &text);

    QString engine() const { return m_engine; }

    // The engine named by VELNOR_SPEECH_ENGINE when that is set (an unknown name means silence),
    // else the first installed of "speechd" and "flite", else none.
    static QString defaultEngine();

    // Each text holds the queue at least this long.
    static constexpr int minimumHoldMs = 1000;

private:
    QString m_engine;
    QThread m_thread;
    Speaker *m_speaker;
};
