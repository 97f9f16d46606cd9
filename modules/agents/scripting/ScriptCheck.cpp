/*
 * Compiles script text by evaluating it as a function expression, which parses the whole body and
 * runs none of it, and turns the engine's error lines into lines of the script. checkSyntax()
 * wraps the text and evaluates it in an engine of its own under a watchdog thread, then names the
 * line through scriptLine(). That subtracts the offset measureOffset() finds with a deliberately
 * broken script.
 */
#include "modules/agents/scripting/ScriptCheck.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QJSValue>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velnor::agents::scripting {

namespace {

constexpr const char *kHead = "(function () {";
// The newline ends a `//` comment on the script's last line, which would otherwise swallow the
// closing brace.
constexpr const char *kTail = "\n})";

// The error's message without the "SyntaxError: " its toString() begins with.
QString syntaxMessage(const QJSValue &error)
{
    const QString message = error.property("message").toString();
    return message.isEmpty() ? error.toString() : message;
}

int measureOffset()
{
    ensureCoreApplication();
    QJSEngine engine;
    // A script whose third line cannot be parsed.
    const QJSValue error = engine.evaluate(wrapped("var a = 1;\nvar b = 2;\n)"), QStringLiteral("probe"), 1);
    const QJSValue line = error.property("lineNumber");
    return error.isError() && line.isNumber() ? line.toInt() - 3 : 0;
}

} // namespace

void ensureCoreApplication()
{
    if (QCoreApplication::instance())
        return;
    // Both must outlive the application object, which stays for the rest of the process.
    static int argc = 1;
    static char name[] = "velnor-host";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

QString wrapped(const std::string &text)
{
    return QLatin1String(kHead) + QString::fromStdString(text) + QLatin1String(kTail);
}

int wrappedLineOffset()
{
    static const int offset = measureOffset();
    return offset;
}

std::optional<int> scriptLine(const QJSValue &error)
{
    const QJSValue line = error.property("lineNumber");
    if (!line.isNumber() || line.toInt() <= 0)
        return std::nullopt;
    const int n = line.toInt() - wrappedLineOffset();
    if (n < 1)
        return std::nullopt;
    return n;
}

std::string checkSyntax(const std::string &text, double limitSeconds)
{
    wrappedLineOffset(); // measured before this engine exists
    QJSEngine engine;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        // Returns false only when the time ran out with `finished` still unset, so a compile that
        // ends in time is not interrupted.
        if (!done.wait_for(guard, std::chrono::duration<double>(limitSeconds), [&] { return finished; }))
            engine.setInterrupted(true);
    });
    const QJSValue result = engine.evaluate(wrapped(text), QStringLiteral("script"), 1);
    {
        // Set under the lock, so the change cannot fall between the watchdog's test of `finished`
        // and its going to sleep, where the notification would be lost.
        std::lock_guard guard(lock);
        finished = true;
    }
    done.notify_all();
    // The watchdog holds references to the engine and to these locals, so it must end before they
    // go, and before the interrupt flag is read.
    watchdog.join();
    if (engine.isInterrupted())
        return "SyntaxError: the script closes its function early and runs when compiled";
    if (!result.isError()) {
        if (result.isCallable())
            return {};
        // "}, 5, {" for instance parses, as a comma expression whose value is a plain object
        // instead of the function.
        return "SyntaxError: the script closes its function early";
    }
    if (result.errorType() != QJSValue::SyntaxError) {
        // Code after an early close ran and threw: not a script this agent takes as one body.
        return "SyntaxError: the script closes its function early";
    }
    std::string message = "SyntaxError: " + syntaxMessage(result).toStdString();
    if (const auto line = scriptLine(result))
        message += " (line " + std::to_string(*line) + ")";
    return message;
}

} // namespace velnor::agents::scripting
