// The code editor against the bare web view it is built on, side by side in one run:
//   - start-up: a new editor until its page says "codeMirrorDidReady", against a new web view of the same
//     engine loading an empty page until it has finished (goal <= 1.5x);
//   - text: SetContent of a 200 KB script until the page's change report, against evaluating a call of the
//     same size that does nothing (goal <= 2x).
// Rounds alternate between the two sides; each side's median is compared.
//   bench_code_editor [--rounds N]   (N rounds of each, 15 by default)
#include "bench/libvelnor/BenchSupport.h"
#include "panels/scripting/CodeMirrorWebView.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

// Runs the event loop until `done` says so; a minute at most, so that a broken page ends the run.
bool runUntil(const std::function<bool()> &done)
{
    const double start = seconds();
    while (!done()) {
        if (seconds() - start > 60)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A script of about `bytes` bytes, of lines as a script would have them.
QString script(int bytes)
{
    QString text;
    for (int i = 0; text.size() < bytes; ++i)
        text += QStringLiteral(
                        "velnor.setNumbers(\"Focuser\", \"ABS_FOCUS_POSITION\", {FOCUS_ABSOLUTE_POSITION: %1});\n")
                        .arg(i);
    text.truncate(bytes);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 15;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    // Like the other Qt benchmarks, it needs no display; Chromium refuses its sandbox to root.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    std::vector<double> editorStart, blankStart;
    for (int round = 0; round < rounds; ++round) {
        double start = seconds();
        {
            CodeMirrorWebView editor;
            editor.resize(640, 480);
            editor.show();
            if (!runUntil([&] { return editor.isPageLoaded(); })) {
                std::fprintf(stderr, "the editor page never said it was ready\n");
                return 1;
            }
            editorStart.push_back(seconds() - start);
        }
        start = seconds();
        {
            QWebEngineView blank;
            blank.resize(640, 480);
            blank.show();
            bool finished = false;
            QObject::connect(&blank, &QWebEngineView::loadFinished, [&finished](bool) { finished = true; });
            blank.setHtml(QStringLiteral("<!DOCTYPE html><html><body></body></html>"));
            if (!runUntil([&] { return finished; })) {
                std::fprintf(stderr, "the empty page never finished loading\n");
                return 1;
            }
            blankStart.push_back(seconds() - start);
        }
    }
    printTime("editor page ready", median(editorStart));
    printTime("empty page loaded", median(blankStart));
    printRatio("editor ready / empty page loaded", median(editorStart) / median(blankStart), "<=", 1.5);

    CodeMirrorWebView editor;
    editor.resize(640, 480);
    editor.show();
    if (!runUntil([&] { return editor.isPageLoaded(); }))
        return 1;
    const QString text = script(200 * 1024);
    // The same number of bytes evaluated, doing nothing with them.
    const QString idle =
            QStringLiteral("var idle = \"%1\"; void 0;").arg(QString(text.toUtf8().size() * 2, QLatin1Char('0')));
    std::vector<double> contentRounds, idleRounds;
    for (int round = 0; round < rounds; ++round) {
        int reports = 0;
        const auto connection =
                QObject::connect(&editor, &CodeMirrorWebView::codeMirrorTextDidChange, [&reports] { ++reports; });
        // Every other round the text differs in its first character, so that every round changes the document.
        const QString content = (round % 2 ? QStringLiteral("/") : QStringLiteral("")) + text;
        double start = seconds();
        editor.setContent(content, false);
        if (!runUntil([&] { return reports > 0; }))
            return 1;
        contentRounds.push_back(seconds() - start);
        QObject::disconnect(connection);

        bool answered = false;
        start = seconds();
        editor.callJavascript(idle, [&answered](const CodeMirrorWebView::JavaScriptResult &) { answered = true; });
        if (!runUntil([&] { return answered; }))
            return 1;
        idleRounds.push_back(seconds() - start);
    }
    printTime("SetContent 200 KB until reported", median(contentRounds));
    printTime("no-op call of the same size", median(idleRounds));
    printRatio("SetContent 200 KB / no-op call", median(contentRounds) / median(idleRounds), "<=", 2);
    return 0;
}
