#pragma once

// Compiling scripts without running them, and what every script engine of this process needs.
//
// A script is compiled as the body of a function: the text goes between a fixed head and tail
// (wrapped()), so that a script may end with `return` and the engine parses it before any of it
// runs. The line the engine reports for an error in the wrapped text is measured once with a
// probe (an error on a known line) and turned back into a line of the script text, so that
// messages name the line the observer sees in the editor.
//
// QJSEngine refuses to start without a QCoreApplication. The application has one; velnor-host
// has none, so ensureCoreApplication() makes one there (kept for the rest of the process: Qt
// allows one per process and our engines need nothing else of it — no event loop runs).

#include <QString>

#include <optional>
#include <string>

class QJSValue;

namespace velnor::agents::scripting {

// Makes the process's QCoreApplication when there is none. Call before the first engine, from
// one thread at a time (the module's INIT).
void ensureCoreApplication();

// `text` inside the function head and tail. Evaluating it gives the function, unrun.
QString wrapped(const std::string &text);

// How many lines an error in wrapped() text is reported below its line in the script text,
// measured once per process with a probe (the first call measures; any thread).
int wrappedLineOffset();

// The line of the script text an error value points at, or none when it names no line.
std::optional<int> scriptLine(const QJSValue &error);

// Compiles `text` in a throwaway engine without running it. Empty when it compiles, else
// "SyntaxError: <message> (line N)" with N the line of the script text. Text that closes the
// wrapping early would run at once: the check ends it after `limitSeconds` and reports it.
std::string checkSyntax(const std::string &text, double limitSeconds = 1.0);

} // namespace velnor::agents::scripting
