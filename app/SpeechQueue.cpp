/*
 * Hands texts from any thread to a Speaker that speaks them one at a time on a thread of its own.
 * say posts a text to that thread's event loop, enqueue appends it, and next takes the front one
 * when nothing is being spoken. The engine's end and the hold timer each set a flag, and
 * finishIfDone moves on once both are set, in either order. Speaker's fields need no lock, as its
 * methods run on that one thread.
 */
#include "app/SpeechQueue.h"

#include <QTextToSpeech>
#include <QTimer>

#include <deque>

// Lives on the queue's thread: everything below runs there.
class Speaker : public QObject
{
public:
    explicit Speaker(const QString &engine)
        : m_engine(engine)
        , m_hold(new QTimer(this))
    {
        m_hold->setSingleShot(true);
        m_hold->setInterval(SpeechQueue::minimumHoldMs);
        connect(m_hold, &QTimer::timeout, this, [this] {
            m_holdDone = true;
            finishIfDone();
        });
    }

    void enqueue(const QString &text)
    {
        m_queue.push_back(text);
        next();
    }

private:
    bool ensureEngine()
    {
        if (m_tts)
            return true;
        if (m_unavailable || m_engine.isEmpty() || !QTextToSpeech::availableEngines().contains(m_engine)) {
            m_unavailable = true;
            return false;
        }
        // Made here because the constructor still runs on the creator's thread, and a child must
        // live on its parent's thread.
        m_tts = new QTextToSpeech(m_engine, this);
        connect(m_tts, &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State state) { stateChanged(state); });
        return true;
    }

    void next()
    {
        if (m_busy || m_queue.empty())
            return;
        if (!ensureEngine()) {
            m_queue.clear();
            return;
        }
        const QString text = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        // The flags are reset before say, because the engine may report states from inside that
        // call and a later reset would lose them.
        m_started = false;
        m_engineDone = false;
        m_holdDone = false;
        m_tts->say(text);
        if (!m_started && m_tts->state() == QTextToSpeech::Speaking)
            m_started = true;
        if (!m_started) {
            // Speaking did not start: the text holds nothing.
            m_busy = false;
            // Posted rather than called, so that a run of such texts does not nest one call in
            // another.
            QTimer::singleShot(0, this, [this] { next(); });
            return;
        }
        m_hold->start();
    }

    void stateChanged(QTextToSpeech::State state)
    {
        if (!m_busy)
            return;
        if (state == QTextToSpeech::Speaking) {
            m_started = true;
        } else if (state == QTextToSpeech::Ready || state == QTextToSpeech::Error) {
            m_engineDone = true;
            finishIfDone();
        }
    }

    void finishIfDone()
    {
        // Speech of 300 ms still holds the queue until the timer fires at 1000 ms; after 2500 ms
        // the timer's flag is already set and the next text follows at once.
        if (!m_busy || !m_engineDone || !m_holdDone)
            return;
        m_busy = false;
        next();
    }

    const QString m_engine;
    QTextToSpeech *m_tts = nullptr;
    bool m_unavailable = false;
    std::deque<QString> m_queue;
    // A child, so that it moves to the queue's thread with its owner.
    QTimer *const m_hold;
    bool m_busy = false;
    bool m_started = false;
    bool m_engineDone = false;
    bool m_holdDone = false;
};

SpeechQueue::SpeechQueue(const QString &engine, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_speaker(new Speaker(engine))
{
    m_thread.setObjectName(QStringLiteral("synthesizerQueue"));
    m_speaker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_speaker, &QObject::deleteLater);
    m_thread.start();
}

SpeechQueue::~SpeechQueue()
{
    // Texts still queued are dropped. The Speaker is deleted on its own thread as that thread
    // finishes, and wait returns after that.
    m_thread.quit();
    m_thread.wait();
}

void SpeechQueue::say(const QString &text)
{
    QMetaObject::invokeMethod(
            m_speaker, [speaker = m_speaker, text] { speaker->enqueue(text); }, Qt::QueuedConnection);
}

QString SpeechQueue::defaultEngine()
{
    if (qEnvironmentVariableIsSet("VELNOR_SPEECH_ENGINE"))
        return qEnvironmentVariable("VELNOR_SPEECH_ENGINE");
    const QStringList installed = QTextToSpeech::availableEngines();
    for (const QString &engine : {QStringLiteral("speechd"), QStringLiteral("flite")}) {
        if (installed.contains(engine))
            return engine;
    }
    return {};
}
