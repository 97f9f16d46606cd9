// The code editor driving its real bundled page in a real web view: the queue before the page is
// ready, the hex transport, the dirty rules, page messages, the theme, refused navigations,
// evaluation errors and error marks.

#include "panels/scripting/CodeMirrorWebView.h"

#include "bus/Settings.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using testsupport::waitFor;

namespace {

// Web engine start-up on a loaded machine can take seconds: every wait is generous.
constexpr auto pageWait = 120s;

class CodeEditorView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        view = std::make_unique<CodeMirrorWebView>();
        view->resize(480, 320);
        view->show();
    }

    void TearDown() override { view.reset(); }

    void waitReady()
    {
        ASSERT_TRUE(waitFor([this] { return view->isPageLoaded(); }, pageWait)) << "the page never said it was ready";
    }

    // Evaluates in the page and waits for the outcome.
    CodeMirrorWebView::JavaScriptResult call(const QString &source)
    {
        std::optional<CodeMirrorWebView::JavaScriptResult> outcome;
        view->callJavascript(source,
                             [&outcome](const CodeMirrorWebView::JavaScriptResult &result) { outcome = result; });
        EXPECT_TRUE(waitFor([&outcome] { return outcome.has_value(); }, pageWait)) << source.toStdString();
        return outcome.value_or(CodeMirrorWebView::JavaScriptResult{});
    }

    // Runs `change` and waits for the change report it causes.
    void expectReport(const std::function<void()> &change)
    {
        QSignalSpy reports(view.get(), &CodeMirrorWebView::codeMirrorTextDidChange);
        change();
        EXPECT_TRUE(waitFor([&reports] { return !reports.isEmpty(); }, pageWait)) << "no change report";
    }

    std::unique_ptr<CodeMirrorWebView> view;
};

TEST_F(CodeEditorView, CallsMadeBeforeReadyRunAfterItInOrderAfterTheTabSetting)
{
    ASSERT_FALSE(view->isPageLoaded());
    std::vector<QVariant> values;
    const auto keep = [&values](const CodeMirrorWebView::JavaScriptResult &result) {
        values.push_back(result.ok ? result.value : QVariant(result.error));
    };
    // The first call sees what the view queued itself at creation.
    view->callJavascript(QStringLiteral("TabInsertsSpaces()"), keep);
    view->callJavascript(QStringLiteral("window.order = ['first']; window.order.length"), keep);
    view->callJavascript(QStringLiteral("window.order.push('second'); window.order.join(',')"), keep);
    // The page starts read-only: nothing can be typed before the calls arrive.
    view->callJavascript(QStringLiteral("IsReadOnly()"), keep);
    view->setReadOnly(false);
    view->callJavascript(QStringLiteral("IsReadOnly()"), keep);
    EXPECT_TRUE(values.empty()) << "nothing runs before the page is ready";

    waitReady();
    ASSERT_TRUE(waitFor([&values] { return values.size() == 5; }, pageWait));
    EXPECT_EQ(values[0], QVariant(true));
    EXPECT_EQ(values[1].toInt(), 1);
    EXPECT_EQ(values[2].toString(), QStringLiteral("first,second"));
    EXPECT_EQ(values[3], QVariant(true));
    EXPECT_EQ(values[4], QVariant(false));

    // Once ready, calls go straight to the page.
    EXPECT_EQ(call(QStringLiteral("window.order.push('third'); window.order.join(',')")).value.toString(),
              QStringLiteral("first,second,third"));
}

TEST_F(CodeEditorView, TextTravelsAsHexOfItsUtf8BytesAndComesBackWhole)
{
    struct Case
    {
        QString text;
        QString hex;
        QString held; // as the page reports it
    };
    const Case cases[] = {
            {QStringLiteral("abc"), QStringLiteral("616263"), QStringLiteral("abc")},
            // Two-, three- and four-byte characters, and a line break.
            {QStringLiteral("é€\n😀"), QStringLiteral("c3a9e282ac0af09f9880"), QStringLiteral("é€\n😀")},
            {QString(), QString(), QString()},
            // The editor keeps lines, not their ends, and its decoder drops a leading byte order mark:
            // the text comes back in that form, and clean.
            {QStringLiteral("a\r\nb\rc"), QStringLiteral("610d0a620d63"), QStringLiteral("a\nb\nc")},
            {QStringLiteral("\ufeffx"), QStringLiteral("efbbbf78"), QStringLiteral("x")},
    };
    waitReady();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex.toStdString());
        EXPECT_EQ(CodeMirrorWebView::setContentCall(c.text),
                  QStringLiteral("var content = \"%1\"; SetContent(content);").arg(c.hex));
        // The page reports every SetContent, even one that leaves the text as it was.
        expectReport([&] { view->setContent(c.text, false); });
        EXPECT_FALSE(view->awaitsContent());
        EXPECT_EQ(view->content(), c.held);
        EXPECT_EQ(call(QStringLiteral("DocumentText()")).value.toString(), c.held);
        EXPECT_FALSE(view->isDirty());
        EXPECT_EQ(call(QStringLiteral("content")).value.toString(), c.hex);
    }
}

TEST_F(CodeEditorView, DirtyStaysFromTheFirstEditUntilTheOwnerGivesAText)
{
    waitReady();
    expectReport([&] { view->setContent(QStringLiteral("let a = 1;"), false); });
    EXPECT_FALSE(view->isDirty());

    // An edit in the page: another text than held.
    expectReport([&] { view->callJavascript(CodeMirrorWebView::setContentCall(QStringLiteral("let a = 2;"))); });
    EXPECT_TRUE(view->isDirty());
    EXPECT_EQ(view->content(), QStringLiteral("let a = 2;"));

    // A report equal to the text held (a key typed over a bracket the editor closed by itself)
    // leaves an edited text edited; without an edit it stays clean.
    expectReport([&] { view->callJavascript(CodeMirrorWebView::setContentCall(QStringLiteral("let a = 2;"))); });
    EXPECT_TRUE(view->isDirty());
    expectReport([&] { view->setContent(QStringLiteral("let a = 2;"), false); });
    expectReport([&] { view->callJavascript(CodeMirrorWebView::setContentCall(QStringLiteral("let a = 2;"))); });
    EXPECT_FALSE(view->isDirty());

    // The owner's flag holds until the next report.
    view->setContent(QStringLiteral("x"), true);
    EXPECT_TRUE(view->isDirty());
}

// The user's keys reach the page by another way than the view's calls, and may reach it first: the
// page then reports edits of the text it showed before the one last given. Those reports, and the
// reports of texts a later one replaced, are not taken; the report of the last text is.
TEST_F(CodeEditorView, ReportsOfTextsTheLastOneReplacedAreNotTaken)
{
    waitReady();
    expectReport([&] { view->setContent(QStringLiteral("first"), false); });
    QSignalSpy reports(view.get(), &CodeMirrorWebView::codeMirrorTextDidChange);
    // An edit of "first" that the page makes before the next texts reach it.
    view->callJavascript(CodeMirrorWebView::setContentCall(QStringLiteral("first, edited")));
    view->setContent(QStringLiteral("second"), false);
    view->setContent(QStringLiteral("third"), false);
    EXPECT_TRUE(view->awaitsContent());
    ASSERT_TRUE(waitFor([this] { return !view->awaitsContent(); }, pageWait));
    EXPECT_EQ(reports.size(), 1);
    EXPECT_EQ(view->content(), QStringLiteral("third"));
    EXPECT_FALSE(view->isDirty());

    // Edits of the last text count again, as before.
    expectReport([&] { view->callJavascript(CodeMirrorWebView::setContentCall(QStringLiteral("third!"))); });
    EXPECT_EQ(view->content(), QStringLiteral("third!"));
    EXPECT_TRUE(view->isDirty());

    // A text the page did not take (its SetContent threw) is awaited no more: later edits count.
    call(QStringLiteral("window.keptSetContent = SetContent; SetContent = () => { throw new Error('refused'); }"));
    view->setContent(QStringLiteral("refused"), false);
    ASSERT_TRUE(waitFor([this] { return !view->awaitsContent(); }, pageWait));
    call(QStringLiteral("SetContent = keptSetContent"));
    expectReport([&] { view->callJavascript(CodeMirrorWebView::setContentCall(QStringLiteral("typed"))); });
    EXPECT_EQ(view->content(), QStringLiteral("typed"));
    EXPECT_TRUE(view->isDirty());
}

TEST_F(CodeEditorView, MessageBodiesThatAreNotTextCountAsEmpty)
{
    waitReady();
    const QString bodies[] = {QStringLiteral("42"), QStringLiteral("null"), QStringLiteral("{text: 'abc'}"),
                              QStringLiteral("['abc']"), QStringLiteral("true")};
    for (const QString &body : bodies) {
        SCOPED_TRACE(body.toStdString());
        expectReport([&] { view->setContent(QStringLiteral("held"), false); });
        expectReport([&] {
            view->callJavascript(
                    QStringLiteral("codeEditorBridge.postMessage('codeMirrorTextContentDidChange', %1)").arg(body));
        });
        EXPECT_EQ(view->content(), QString());
        EXPECT_TRUE(view->isDirty());
    }
    // A text body is taken as it is.
    expectReport([&] {
        view->callJavascript(QStringLiteral("codeEditorBridge.postMessage('codeMirrorTextContentDidChange', 'ünï')"));
    });
    EXPECT_EQ(view->content(), QStringLiteral("ünï"));
}

TEST_F(CodeEditorView, ThemeFollowsThePaletteWithTheStoredNumber)
{
    defaults().setObject(QStringLiteral("theme"), 3);
    waitReady();
    const auto themeIs = [this](const QString &name) {
        return waitFor([&] { return call(QStringLiteral("CurrentTheme()")).value.toString() == name; }, pageWait);
    };
    // The first drawing applies the theme for the palette the view starts with.
    const QString startPrefix = view->effectiveAppearance() == CodeMirrorWebView::Appearance::Light
                                        ? QStringLiteral("light-")
                                        : QStringLiteral("dark-");
    EXPECT_TRUE(themeIs(startPrefix + QStringLiteral("3")));

    QPalette light = view->palette();
    light.setColor(QPalette::Window, QColor(236, 236, 236));
    view->setPalette(light);
    EXPECT_TRUE(themeIs(QStringLiteral("light-3")));
    EXPECT_EQ(view->theme(), CodeMirrorWebView::Appearance::Light);

    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(40, 40, 44));
    view->setPalette(dark);
    EXPECT_TRUE(themeIs(QStringLiteral("dark-3")));
    EXPECT_EQ(view->theme(), CodeMirrorWebView::Appearance::Dark);

    // Another number alone changes nothing until the cached appearance is cleared and the view
    // drawn again.
    defaults().setObject(QStringLiteral("theme"), 1);
    view->applyTheme();
    EXPECT_TRUE(themeIs(QStringLiteral("dark-1"))) << "applyTheme reads the setting when it runs";
    defaults().setObject(QStringLiteral("theme"), 4);
    view->clearTheme();
    view->update();
    EXPECT_TRUE(themeIs(QStringLiteral("dark-4")));
    defaults().removeObject(QStringLiteral("theme"));
}

TEST_F(CodeEditorView, EveryThemeNameAppliesATheme)
{
    waitReady();
    // Each name gives the editor its own theme classes, with light text on the dark ones; an unknown
    // name leaves the theme as it was.
    const QString query = QStringLiteral(
            "SetTheme(%1); (() => { const editor = document.querySelector('.cm-editor');"
            " const [r, g, b] = "
            "getComputedStyle(document.querySelector('.cm-content')).color.match(/\\d+/g).map(Number);"
            " return [editor.className, (0.299 * r + 0.587 * g + 0.114 * b) / 255 > 0.5 ? 'light text' : 'dark text',"
            " CurrentTheme()].join('|'); })()");
    QStringList seen;
    for (const char *variant : {"light", "dark"}) {
        for (int number = 0; number < 5; ++number) {
            const QString name = QStringLiteral("%1-%2").arg(QLatin1String(variant)).arg(number);
            SCOPED_TRACE(name.toStdString());
            const auto result = call(query.arg(QStringLiteral("'%1'").arg(name)));
            ASSERT_TRUE(result.ok) << result.error.toStdString();
            const QStringList parts = result.value.toString().split(QLatin1Char('|'));
            ASSERT_EQ(parts.size(), 3);
            EXPECT_FALSE(seen.contains(parts[0])) << "the same classes as another theme: " << parts[0].toStdString();
            seen << parts[0];
            EXPECT_EQ(parts[1], QLatin1String(variant) == QLatin1String("dark") ? QStringLiteral("light text")
                                                                                : QStringLiteral("dark text"));
            EXPECT_EQ(parts[2], name);
        }
    }
    const auto unknown = call(query.arg(QStringLiteral("'dark-5'")));
    ASSERT_TRUE(unknown.ok) << unknown.error.toStdString();
    EXPECT_EQ(unknown.value.toString().split(QLatin1Char('|')).value(0), seen.last());
    EXPECT_EQ(unknown.value.toString().split(QLatin1Char('|')).value(2), QStringLiteral("dark-4"));
}

TEST_F(CodeEditorView, OptionsAndFontSizeReachTheEditor)
{
    waitReady();
    expectReport([&] { view->setContent(QStringLiteral("let a = ;\nlet b = 2;\n"), false); });
    const auto pageSays = [this](const QString &query, const QVariant &expected) {
        return waitFor([&] { return call(query).value == expected; }, pageWait);
    };
    const QString numbers = QStringLiteral("document.querySelector('.cm-lineNumbers') !== null");
    const QString wrapping = QStringLiteral("document.querySelector('.cm-content.cm-lineWrapping') !== null");
    // Lint marks the broken first line.
    const QString linted = QStringLiteral("document.querySelector('.cm-lintRange-error') !== null");

    view->setOptions(false, true, true);
    EXPECT_TRUE(pageSays(numbers, false));
    EXPECT_TRUE(pageSays(wrapping, true));
    EXPECT_TRUE(pageSays(linted, true));

    view->setOptions(true, false, false);
    EXPECT_TRUE(pageSays(numbers, true));
    EXPECT_TRUE(pageSays(wrapping, false));
    EXPECT_TRUE(pageSays(linted, false));

    // 12 points are 16 CSS pixels.
    view->setFontSize(12);
    EXPECT_TRUE(pageSays(QStringLiteral("getComputedStyle(document.querySelector('.cm-content')).fontSize"),
                         QStringLiteral("16px")));
}

TEST_F(CodeEditorView, LintSwitchedOnBeforeReadyMarksTheText)
{
    // The linter is compiled on its first use, which here comes as early as it can: queued with the
    // text before the page is ready.
    view->setContent(QStringLiteral("let a = 1;\nlet b = ;\n"), false);
    view->setOptions(true, false, true);
    waitReady();
    EXPECT_TRUE(waitFor(
            [this] {
                return call(QStringLiteral("[...document.querySelectorAll('.cm-lintRange-error')]"
                                           ".map((mark) => mark.closest('.cm-line').textContent).join('|')"))
                               .value.toString() == QStringLiteral("let b = ;");
            },
            pageWait));
    // Once loaded it serves every later run.
    expectReport([&] { view->setContent(QStringLiteral("let c = 3;\n"), false); });
    EXPECT_TRUE(waitFor(
            [this] {
                return call(QStringLiteral("document.querySelector('.cm-lintRange-error') === null")).value ==
                       QVariant(true);
            },
            pageWait));
    expectReport([&] { view->setContent(QStringLiteral("let d = (;\n"), false); });
    EXPECT_TRUE(waitFor(
            [this] {
                return call(QStringLiteral("document.querySelector('.cm-lintRange-error') !== null")).value ==
                       QVariant(true);
            },
            pageWait));
}

TEST_F(CodeEditorView, EvaluatedSourceReachesThePageUnchanged)
{
    // Each text goes inside a raw template literal, and the page answers with its UTF-16 code units:
    // quotes, backslashes, control characters, line and paragraph separators and surrogates, a lone
    // one included, must all arrive as sent.
    const QString texts[] = {
            QStringLiteral("say \"hi\" and 'bye'"),
            QStringLiteral("back\\slash \\n \\u0041 end"),
            QStringLiteral("line\nbreak\ttab") + QChar(1) + QChar(0x1f),
            QStringLiteral("sep") + QChar(0x2028) + QStringLiteral("para") + QChar(0x2029) + QStringLiteral("end"),
            QStringLiteral("é€😀"),
            QStringLiteral("lone ") + QChar(0xd83d) + QStringLiteral(" and ") + QChar(0xde00),
    };
    waitReady();
    for (const QString &text : texts) {
        QStringList units;
        for (const QChar c : text)
            units << QString::number(c.unicode());
        SCOPED_TRACE(units.join(QLatin1Char(',')).toStdString());
        const auto result =
                call(QStringLiteral("[...String.raw`%1`].join('').split('').map((c) => c.charCodeAt(0)).join(',')")
                             .arg(text));
        ASSERT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(result.value.toString(), units.join(QLatin1Char(',')));
    }
}

TEST_F(CodeEditorView, NavigationsAwayFromTheBundledPageAreRefused)
{
    waitReady();
    expectReport([&] { view->setContent(QStringLiteral("kept"), false); });
    QSignalSpy refused(view.get(), &CodeMirrorWebView::navigationRefused);
    QSignalSpy failed(view.get(), &CodeMirrorWebView::codeMirrorDidFail);

    const auto refusedUrl = [&refused](const QUrl &url) {
        return waitFor(
                [&] {
                    return std::any_of(refused.cbegin(), refused.cend(),
                                       [&url](const QList<QVariant> &args) { return args.at(0).toUrl() == url; });
                },
                pageWait);
    };
    // One from the page's own script, one from the application side.
    const QUrl fromPage(QStringLiteral("http://127.0.0.1:9/elsewhere.html"));
    view->callJavascript(QStringLiteral("location.href = '%1'").arg(fromPage.toString()));
    EXPECT_TRUE(refusedUrl(fromPage));
    const QUrl fromApplication(QStringLiteral("qrc:/CodeMirrorView/other.html"));
    view->webView()->load(fromApplication);
    EXPECT_TRUE(refusedUrl(fromApplication));

    // The editor page is still the document shown, with its text.
    const QUrl shown(call(QStringLiteral("location.href")).value.toString());
    EXPECT_EQ(shown.scheme(), QStringLiteral("qrc"));
    EXPECT_EQ(shown.path(), QStringLiteral("/CodeMirrorView/index.html"));
    EXPECT_EQ(call(QStringLiteral("content")).value.toString(), QStringLiteral("6b657074"));
    EXPECT_EQ(call(QStringLiteral("typeof SetContent")).value.toString(), QStringLiteral("function"));
}

TEST_F(CodeEditorView, AnEvaluationErrorReachesOnlyItsCallback)
{
    waitReady();
    expectReport([&] { view->setContent(QStringLiteral("abc"), false); });
    QSignalSpy reports(view.get(), &CodeMirrorWebView::codeMirrorTextDidChange);

    struct Case
    {
        QString source;
        QString error;
    };
    const Case cases[] = {
            {QStringLiteral("throw new Error('boom')"), QStringLiteral("Error: boom")},
            {QStringLiteral("SetContent("), QStringLiteral("SyntaxError")},
            {QStringLiteral("NoSuchFunction();"), QStringLiteral("ReferenceError")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        const auto result = call(c.source);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.error.contains(c.error)) << result.error.toStdString();
        // The same call without a callback goes by without a trace.
        view->callJavascript(c.source);
    }
    // A value and an empty value both reach their callbacks as successes.
    const auto value = call(QStringLiteral("6 * 7"));
    EXPECT_TRUE(value.ok);
    EXPECT_EQ(value.value.toInt(), 42);
    const auto empty = call(QStringLiteral("ClearError();"));
    EXPECT_TRUE(empty.ok);
    EXPECT_FALSE(empty.value.isValid());

    EXPECT_TRUE(reports.isEmpty());
    EXPECT_EQ(view->content(), QStringLiteral("abc"));
    EXPECT_FALSE(view->isDirty());
}

TEST_F(CodeEditorView, ErrorMarksLandOnTheirLinesAndClear)
{
    waitReady();
    expectReport([&] { view->setContent(QStringLiteral("let a = 1;\nlet b = ;\nlet c = 3;\n"), false); });
    view->showError(1);
    view->showError(3);  // the empty last line
    view->showError(4);  // beyond the end: ignored
    view->showError(-1); // ignored
    EXPECT_EQ(call(QStringLiteral("ErrorLines().join(',')")).value.toString(), QStringLiteral("1,3"));
    EXPECT_EQ(call(QStringLiteral("document.querySelectorAll('.cm-errorLine').length")).value.toInt(), 2);

    view->clearError();
    EXPECT_EQ(call(QStringLiteral("ErrorLines().length")).value.toInt(), 0);

    // New text takes the marks away.
    view->showError(0);
    expectReport([&] { view->setContent(QStringLiteral("other"), false); });
    EXPECT_EQ(call(QStringLiteral("ErrorLines().length")).value.toInt(), 0);
}

} // namespace

// Outside the unnamed namespace: the resource clean-up names a function of the global one.
TEST(CodeEditorViewDeathTest, MissingPageEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                Q_CLEANUP_RESOURCE(codemirror_page);
                CodeMirrorWebView view;
            },
            "CodeMirrorBundle is missing");
}
