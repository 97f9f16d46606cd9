#pragma once

// What the script editor's tests share: the bus of paneltest (tests/panels/support/PanelSession.h)
// with the real scripting agent, which the panel loads itself through driverAdded, and the panel
// as the application makes it, shown so that its editor page runs; and a scripted "Scripting
// Agent" on a velnor-host, connected, for the shapes the real agent never makes (no add-script
// property, a delete property of the text form).

#include "contract/ScriptingNames.h"
#include "panels/scripting/ScriptEditorController.h"
#include "tests/panels/support/PanelSession.h"

#include <QModelIndex>
#include <QString>

namespace scriptpaneltest {

namespace contract = velnor::contract;

using namespace paneltest;

inline const QString localAgent = QStringLiteral("Scripting Agent");
inline const QString addScript = QLatin1String(contract::kScriptingAddScript);
inline const QString executeScript = QLatin1String(contract::kScriptingExecuteScript);
inline const QString deleteScript = QLatin1String(contract::kScriptingDeleteScript);
inline const QString onLoadScript = QLatin1String(contract::kScriptingOnLoadScript);

struct ScriptSession
{
    VELNOR *bus = nullptr;
    ScriptEditorController *panel = nullptr;
};

// Starts, once per process, the bus and the panel (which loads the agent), shows the panel and
// waits until the agent's add-script property is in the outline and the editor page is ready.
ScriptSession &scriptSession();

// The scripted "Scripting Agent" on a velnor-host, connected once per process: its device name.
const QString &scriptedAgent();

// Brings the panel back to nothing selected with a clean editor, every dialog answered, and waits
// until the page has reported the emptied text.
void startClean();

// Adds a script on the local agent as another client would and waits until the outline shows it:
// its property name.
QString addScriptOnAgent(const QString &name, const QString &text);

// The outline's row of that device's property (invalid when it has none).
QModelIndex rowOf(const QString &device, const QString &property);
// Clicks the row as a user would.
void clickRow(const QModelIndex &index);
// Clicks the row and waits until the editor page has reported the text it was given and is
// writable.
bool selectRow(const QString &device, const QString &property);

// Runs `change` and waits for the page's next text-change report (the panel's button rule has run),
// and for the report of the text the change gave the editor, when it gave one.
bool expectReport(const std::function<void()> &change);
// Replaces the page's text as an edit does (through the page's own SetContent, which the view did
// not send) and waits until the editor holds it.
bool typeText(const QString &text);

// Clicks into the editor's text (the web view gets the keyboard), as a user does before typing.
void clickIntoEditor();
// Key events into the web view, as a user types them.
void pressKeys(const QString &keys);
void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// The document the page shows now.
QString pageText();
// Waits until the page has nothing of the panel's left to report and the editor holds what the
// page shows.
bool editorQuiet();

// Evaluates in the page and waits for the value (invalid on failure).
QVariant pageValue(const QString &source);

} // namespace scriptpaneltest
