#include "panels/scripting/CodeMirrorWebView.h"

#include "bus/Settings.h"

#include <QChildEvent>
#include <QFile>
#include <QPalette>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QWheelEvent>

namespace {

const QString pageResource = QStringLiteral(":/CodeMirrorView/index.html");

// Requests for anything but the bundled resources are blocked: the editor shows no remote
// content.
class LocalOnlyInterceptor final : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QString scheme = info.requestUrl().scheme();
        if (scheme != QLatin1String("qrc") && scheme != QLatin1String("data"))
            info.block(true);
    }
};

// The page stays the bundled page: every other navigation is refused.
class EditorPage final : public QWebEnginePage
{
public:
    EditorPage(QWebEngineProfile *profile, CodeMirrorWebView *view)
        : QWebEnginePage(profile, view)
        , m_view(view)
    {}

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        if (isMainFrame && url == CodeMirrorWebView::pageUrl())
            return true;
        // Emitted a turn later: the engine is inside its navigation here.
        QMetaObject::invokeMethod(
                m_view, [view = m_view, url] { emit view->navigationRefused(url); }, Qt::QueuedConnection);
        return false;
    }
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }

private:
    CodeMirrorWebView *m_view;
};

// The web channel's client script, put into the page as its document is created: a request of its
// own would hold the page's first script back.
QWebEngineScript channelScript()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("The web channel's script is missing");
    QWebEngineScript script;
    script.setName(QStringLiteral("qwebchannel"));
    script.setSourceCode(QString::fromUtf8(file.readAll()));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

// Appends `source` as a JavaScript string literal. Quotes, backslashes, control characters, the two
// characters that end a line in JavaScript and surrogates are escaped, so that any text, a broken
// surrogate pair included, arrives as it was.
void appendJavaScriptLiteral(QString &out, const QString &source)
{
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + source.size() + 2);
    out += QLatin1Char('"');
    const QChar *begin = source.constData();
    const QChar *end = begin + source.size();
    const QChar *plain = begin; // the start of the run not yet copied
    for (const QChar *c = begin; c != end; ++c) {
        const char16_t u = c->unicode();
        const bool escaped =
                u < 0x20 || u == '"' || u == '\\' || u == 0x2028 || u == 0x2029 || (u >= 0xd800 && u <= 0xdfff);
        if (!escaped)
            continue;
        out.append(plain, c - plain);
        plain = c + 1;
        switch (u) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default: {
            const char escape[] = {
                    '\\', 'u', digits[(u >> 12) & 15], digits[(u >> 8) & 15], digits[(u >> 4) & 15], digits[u & 15]};
            out += QLatin1String(escape, sizeof escape);
        }
        }
    }
    out.append(plain, end - plain);
    out += QLatin1Char('"');
}

} // namespace

void CodeMirrorBridge::postMessage(const QString &name, const QVariant &body)
{
    emit messagePosted(name, body.typeId() == QMetaType::QString ? body.toString() : QString());
}

QUrl CodeMirrorWebView::pageUrl()
{
    return QUrl(QStringLiteral("qrc:/CodeMirrorView/index.html"));
}

CodeMirrorWebView::CodeMirrorWebView(QWidget *parent)
    : QWidget(parent)
{
    if (!QFile::exists(pageResource))
        qFatal("CodeMirrorBundle is missing");
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    callJavascript(QStringLiteral("SetTabInsertSpaces(true);"));
}

void CodeMirrorWebView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    startPage();
}

void CodeMirrorWebView::startPage()
{
    if (m_webView)
        return;
    // An off-the-record profile of our own, so that the request filter touches no other page.
    auto *profile = new QWebEngineProfile(this);
    profile->setUrlRequestInterceptor(new LocalOnlyInterceptor(profile));

    m_webView = new QWebEngineView(this);
    m_page = new EditorPage(profile, this);
    QWebEngineSettings *settings = m_page->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    m_page->setBackgroundColor(Qt::transparent);
    m_webView->setPage(m_page);
    m_webView->setContextMenuPolicy(Qt::NoContextMenu);

    m_bridge = new CodeMirrorBridge(this);
    auto *channel = new QWebChannel(m_page);
    channel->registerObject(QStringLiteral("bridge"), m_bridge);
    m_page->setWebChannel(channel);
    static const QWebEngineScript channelClient = channelScript();
    m_page->scripts().insert(channelClient);
    connect(m_bridge, &CodeMirrorBridge::messagePosted, this, &CodeMirrorWebView::messagePosted);

    connect(m_page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
            // The zoom stays at 1: the engine may carry another over from its host settings.
            m_page->setZoomFactor(1.0);
            emit codeMirrorDidFinishLoading();
        } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
            emit codeMirrorDidFail(info.errorString());
    });
    m_webView->installEventFilter(this);
    for (QObject *child : m_webView->children())
        watchForZoom(child);
    layout()->addWidget(m_webView);
    m_page->load(pageUrl());
}

CodeMirrorWebView::~CodeMirrorWebView()
{
    // The page goes before its profile.
    if (m_webView)
        m_webView->setPage(nullptr);
    delete m_page;
}

void CodeMirrorWebView::callJavascript(const QString &source, JavaScriptCallback callback)
{
    if (!m_pageLoaded) {
        m_pendingCalls.push_back({source, std::move(callback)});
        return;
    }
    evaluate(source, std::move(callback));
}

void CodeMirrorWebView::evaluate(const QString &source, JavaScriptCallback callback)
{
    QString wrapped = QStringLiteral("(function(){try{return {ok:true,value:(0,eval)(");
    appendJavaScriptLiteral(wrapped, source);
    wrapped += QLatin1String(")}}catch(e){return {ok:false,error:String(e)}}})()");
    if (!callback) {
        m_page->runJavaScript(wrapped);
        return;
    }
    m_page->runJavaScript(wrapped, [callback = std::move(callback)](const QVariant &outcome) {
        const QVariantMap map = outcome.toMap();
        JavaScriptResult result;
        if (map.isEmpty()) {
            result.error = QStringLiteral("The page gave no result");
        } else {
            result.ok = map.value(QStringLiteral("ok")).toBool();
            result.value = map.value(QStringLiteral("value"));
            result.error = map.value(QStringLiteral("error")).toString();
        }
        callback(result);
    });
}

QString CodeMirrorWebView::setContentCall(const QString &text)
{
    static constexpr char16_t digits[] = u"0123456789abcdef";
    const QByteArray bytes = text.toUtf8();
    const QLatin1String head("var content = \""), tail("\"; SetContent(content);");
    QString call(head.size() + 2 * bytes.size() + tail.size(), Qt::Uninitialized);
    QChar *out = call.data();
    for (const char c : head)
        *out++ = QLatin1Char(c);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        *out++ = QChar(digits[byte >> 4]);
        *out++ = QChar(digits[byte & 15]);
    }
    for (const char c : tail)
        *out++ = QLatin1Char(c);
    return call;
}

QString CodeMirrorWebView::pageForm(const QString &text)
{
    QString form = QString::fromUtf8(text.toUtf8());
    if (form.startsWith(QChar(0xfeff)))
        form.remove(0, 1);
    form.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    form.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return form;
}

void CodeMirrorWebView::setContent(const QString &text, bool dirty)
{
    const quint64 id = m_nextTextId++;
    m_awaitedTexts.push_back({id, pageForm(text)});
    // A call the page did not carry out reports nothing: its text is awaited no more.
    callJavascript(setContentCall(text), [this, id](const JavaScriptResult &result) {
        if (!result.ok)
            std::erase_if(m_awaitedTexts, [id](const AwaitedText &awaited) { return awaited.id == id; });
    });
    m_content = text;
    m_dirty = dirty;
}

void CodeMirrorWebView::setOptions(bool lineNumbers, bool wrap, bool lint)
{
    const auto flag = [](bool on) {
        return on ? QStringLiteral("true") : QStringLiteral("false");
    };
    callJavascript(QStringLiteral("SetOptions(%1, %2, %3);").arg(flag(lineNumbers), flag(wrap), flag(lint)));
}

void CodeMirrorWebView::setFontSize(int points)
{
    callJavascript(QStringLiteral("SetFontSize(%1);").arg(points));
}

void CodeMirrorWebView::setReadOnly(bool readOnly)
{
    callJavascript(readOnly ? QStringLiteral("SetReadOnly(true);") : QStringLiteral("SetReadOnly(false);"));
}

void CodeMirrorWebView::showError(int zeroBasedLine)
{
    callJavascript(QStringLiteral("ShowError(%1);").arg(zeroBasedLine));
}

void CodeMirrorWebView::clearError()
{
    callJavascript(QStringLiteral("ClearError();"));
}

void CodeMirrorWebView::messagePosted(const QString &name, const QString &body)
{
    if (name == QLatin1String("codeMirrorDidReady")) {
        if (m_pageLoaded)
            return;
        m_pageLoaded = true;
        std::vector<PendingCall> pending;
        pending.swap(m_pendingCalls);
        for (PendingCall &call : pending)
            evaluate(call.source, std::move(call.callback));
        emit codeMirrorDidReady();
    } else if (name == QLatin1String("codeMirrorTextContentDidChange")) {
        if (!m_awaitedTexts.empty()) {
            // Before the report of the text last given come only reports of texts it replaced.
            if (body != m_awaitedTexts.front().text)
                return;
            m_awaitedTexts.pop_front();
            if (!m_awaitedTexts.empty())
                return;
            // The page shows the text given, in its own form.
            m_dirty = body != pageForm(m_content);
        } else {
            // A report of the text already held is no edit undone: typing over a bracket the
            // editor closed by itself reports the same text again. The flag stays until the owner
            // gives a text.
            m_dirty = m_dirty || body != m_content;
        }
        m_content = body;
        emit codeMirrorTextDidChange();
    }
}

CodeMirrorWebView::Appearance CodeMirrorWebView::effectiveAppearance() const
{
    return palette().color(QPalette::Window).lightnessF() >= 0.5 ? Appearance::Light : Appearance::Dark;
}

void CodeMirrorWebView::clearTheme()
{
    m_theme.reset();
}

void CodeMirrorWebView::applyTheme()
{
    if (!m_theme)
        return;
    const QString prefix = *m_theme == Appearance::Light ? QStringLiteral("light-") : QStringLiteral("dark-");
    const qint64 number = defaults().integerDefault(QStringLiteral("theme"), 0);
    callJavascript(QStringLiteral("SetTheme(\"%1%2\");").arg(prefix).arg(number));
}

void CodeMirrorWebView::checkAppearance()
{
    const Appearance current = effectiveAppearance();
    if (m_theme == current)
        return;
    m_theme = current;
    // Applied a turn later, after the drawing or change that noticed it.
    QMetaObject::invokeMethod(this, &CodeMirrorWebView::applyTheme, Qt::QueuedConnection);
}

void CodeMirrorWebView::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    checkAppearance();
}

void CodeMirrorWebView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        checkAppearance();
}

void CodeMirrorWebView::watchForZoom(QObject *object)
{
    if (object->isWidgetType())
        object->installEventFilter(this);
}

bool CodeMirrorWebView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_webView && event->type() == QEvent::ChildAdded)
        watchForZoom(static_cast<QChildEvent *>(event)->child());
    if (event->type() == QEvent::Wheel && (static_cast<QWheelEvent *>(event)->modifiers() & Qt::ControlModifier)) {
        return true;
    }
    // The web view draws over this widget; its drawing counts as ours for the theme.
    if (event->type() == QEvent::Paint)
        QMetaObject::invokeMethod(this, &CodeMirrorWebView::checkAppearance, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}
