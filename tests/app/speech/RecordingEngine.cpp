// A text-to-speech engine for the tests: it speaks nothing and appends what it is asked to the
// file named by VELNOR_SPEECH_RECORD, one line per request ("say <text>"), and "overlap" when a
// request comes while it is still speaking. A text is "spoken" for 30 ms, one that begins with
// "long" for 1500 ms: longer than the speech queue's one-second hold.

#include <QFile>
#include <QTextToSpeechEngine>
#include <QTextToSpeechPlugin>
#include <QTimer>
#include <QVoice>

class RecordingEngine : public QTextToSpeechEngine
{
public:
    explicit RecordingEngine(QObject *parent)
        : QTextToSpeechEngine(parent)
    {}

    QList<QLocale> availableLocales() const override { return {QLocale::c()}; }
    QList<QVoice> availableVoices() const override { return {}; }

    void say(const QString &text) override
    {
        write(m_state == QTextToSpeech::Speaking ? QStringLiteral("overlap") : QStringLiteral("say ") + text);
        setState(QTextToSpeech::Speaking);
        QTimer::singleShot(text.trimmed().startsWith(QLatin1String("long")) ? 1500 : 30, this,
                           [this] { setState(QTextToSpeech::Ready); });
    }
    void stop(QTextToSpeech::BoundaryHint) override { setState(QTextToSpeech::Ready); }
    void pause(QTextToSpeech::BoundaryHint) override {}
    void resume() override {}
    double rate() const override { return 0; }
    bool setRate(double) override { return true; }
    double pitch() const override { return 0; }
    bool setPitch(double) override { return true; }
    QLocale locale() const override { return QLocale::c(); }
    bool setLocale(const QLocale &) override { return true; }
    double volume() const override { return 1; }
    bool setVolume(double) override { return true; }
    QVoice voice() const override { return {}; }
    bool setVoice(const QVoice &) override { return true; }
    QTextToSpeech::State state() const override { return m_state; }
    QTextToSpeech::ErrorReason errorReason() const override { return QTextToSpeech::ErrorReason::NoError; }
    QString errorString() const override { return {}; }

private:
    void setState(QTextToSpeech::State state)
    {
        m_state = state;
        emit stateChanged(state);
    }

    static void write(const QString &line)
    {
        QFile file(qEnvironmentVariable("VELNOR_SPEECH_RECORD"));
        if (file.open(QIODevice::Append))
            file.write(line.toUtf8() + '\n');
    }

    QTextToSpeech::State m_state = QTextToSpeech::Ready;
};

class RecordingEnginePlugin : public QObject, public QTextToSpeechPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.qt.speech.tts.plugin/6.0" FILE "recording.json")
    Q_INTERFACES(QTextToSpeechPlugin)

public:
    QTextToSpeechEngine *createTextToSpeechEngine(const QVariantMap &, QObject *parent, QString *) const override
    {
        return new RecordingEngine(parent);
    }
};

#include "RecordingEngine.moc"
