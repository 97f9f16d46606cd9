#pragma once

// The code editor: a web view showing the bundled editor page (resources/codeeditor/, compiled into
// the Qt resource ":/CodeMirrorView/index.html") and driving it through JavaScript calls.
//
// Text goes to the page as lower-case hex of its UTF-8 bytes; the page reports every change of its
// document with the whole text. Calls made before the page has said "codeMirrorDidReady" wait in a
// queue and then run in the order made. The theme follows the lightness of the palette's window
// colour. The web engine starts when the view is first shown, so that a hidden editor costs no
// browser processes; calls made before wait like any other. Everything runs on the main thread.
//
// The user's keys reach the page by another way than the calls, and may reach it first. Until the
// page has reported the text it was last given, its reports are of edits to texts that this one
// has replaced in the page: they are not taken (awaitsContent()).

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QWebEngineView;
class QWebEnginePage;

// The object the page reaches as "bridge" through the web channel.
class CodeMirrorBridge : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // A body that is not a string counts as the empty text.
    Q_INVOKABLE void postMessage(const QString &name, const QVariant &body);

signals:
    void messagePosted(const QString &name, const QString &body);
};

class CodeMirrorWebView : public QWidget
{
    Q_OBJECT
public:
    enum class Appearance { Light, Dark };

    // The outcome of one evaluation: its value (invalid for undefined or what has no Qt form) or
    // the text of the error it threw.
    struct JavaScriptResult
    {
        bool ok = false;
        QVariant value;
        QString error;
    };
    using JavaScriptCallback = std::function<void(const JavaScriptResult &)>;

    // The page every other navigation is refused for.
    static QUrl pageUrl();

    explicit CodeMirrorWebView(QWidget *parent = nullptr);
    ~CodeMirrorWebView() override;

    // The editor text as last set or reported, and whether the last report differed from the text
    // held before it (or the flag as last set).
    QString content() const { return m_content; }
    bool isDirty() const { return m_dirty; }
    void setDirty(bool dirty) { m_dirty = dirty; }
    // A text given with setContent has not come back from the page yet.
    bool awaitsContent() const { return !m_awaitedTexts.empty(); }
    // The page has said it is ready; calls go to it at once from then on.
    bool isPageLoaded() const { return m_pageLoaded; }

    // Evaluates `source` in the page now when it is ready, else once it is. The callback, when
    // given, receives the value or the error; nothing else does.
    void callJavascript(const QString &source, JavaScriptCallback callback = {});

    // The page's functions.
    void setContent(const QString &text, bool dirty);
    void setOptions(bool lineNumbers, bool wrap, bool lint);
    void setFontSize(int points);
    void setReadOnly(bool readOnly);
    void showError(int zeroBasedLine);
    void clearError();

    // The appearance the theme was last applied for. Clearing it and calling update() applies the
    // theme (the setting "theme") again after the next drawing.
    std::optional<Appearance> theme() const { return m_theme; }
    void clearTheme();
    // Sends SetTheme for the cached appearance; nothing while there is none.
    void applyTheme();
    // The appearance the palette gives now.
    Appearance effectiveAppearance() const;

    // The text SetContent is evaluated with: "var content = \"<hex>\"; SetContent(content);".
    static QString setContentCall(const QString &text);
    // The text the page reports once given `text`: its UTF-8 decoded again without a leading byte
    // order mark, every line break a line feed (the editor keeps lines, not their ends).
    static QString pageForm(const QString &text);

    // The web view; none before the view was first shown.
    QWebEngineView *webView() const { return m_webView; }

signals:
    // The page's navigation finished, or failed with the reason given.
    void codeMirrorDidFinishLoading();
    void codeMirrorDidFail(const QString &error);
    // The page reported a text change; content() and isDirty() already hold it.
    void codeMirrorTextDidChange();
    // The page has said it is ready and the queued calls have been sent.
    void codeMirrorDidReady();
    // A navigation away from the bundled page was refused.
    void navigationRefused(const QUrl &url);

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct PendingCall
    {
        QString source;
        JavaScriptCallback callback;
    };
    // A text sent with setContent whose report has not come back, in its page form.
    struct AwaitedText
    {
        quint64 id;
        QString text;
    };

    // Makes the web view and loads the page (once).
    void startPage();
    void evaluate(const QString &source, JavaScriptCallback callback);
    void messagePosted(const QString &name, const QString &body);
    void checkAppearance();
    void watchForZoom(QObject *object);

    QWebEngineView *m_webView = nullptr;
    QWebEnginePage *m_page = nullptr;
    CodeMirrorBridge *m_bridge = nullptr;
    bool m_pageLoaded = false;
    std::vector<PendingCall> m_pendingCalls;
    std::optional<Appearance> m_theme;
    bool m_dirty = false;
    QString m_content;
    // Oldest first; the page reports them in this order.
    std::deque<AwaitedText> m_awaitedTexts;
    quint64 m_nextTextId = 1;
};
