#include "tests/panels/scripting/ScriptEditorFixture.h"

#include "panels/scripting/CodeMirrorWebView.h"
#include "panels/scripting/ScriptOutline.h"
#include "ui/PanelWindow.h"

#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <QWebEngineView>

#include <chrono>
#include <memory>

#include <optional>
#include <velnor.h>

namespace scriptpaneltest {

namespace {

ScriptSession theSession;

// Web engine start-up on a loaded machine takes seconds.
constexpr std::chrono::seconds pageLimit(120);

} // namespace

ScriptSession &scriptSession()
{
    startBus({QStringLiteral("velnor_agent_scripting")}, {}, QStringLiteral("script-editor-test"), [](VELNOR *bus) {
        // Lives as long as the process, as in the application.
        theSession.bus = bus;
        theSession.panel = new ScriptEditorController;
        theSession.panel->setVelnor(bus);
        ScriptEditorController::dialogShown = dialogHook();
    });
    static const bool ready = [] {
        ScriptEditorController *panel = theSession.panel;
        panel->panel->show();
        return waitFor([panel] { return panel->editorView->isPageLoaded(); }, pageLimit) &&
               waitFor([] { return rowOf(localAgent, addScript).isValid(); }, std::chrono::seconds(60));
    }();
    Q_UNUSED(ready);
    return theSession;
}

const QString &scriptedAgent()
{
    static std::unique_ptr<RemoteHost> host;
    static QString device;
    if (!host) {
        scriptSession();
        host = std::make_unique<RemoteHost>(connectScriptedDevice(localAgent));
        device = localAgent + host->suffix;
        defineMarker(device);
    }
    return device;
}

void startClean()
{
    ScriptEditorController *panel = scriptSession().panel;
    answerDialogs({});
    panel->editorView->setDirty(false);
    panel->justLoaded = false;
    panel->propertiesOutlineView->selectionModel()->clearSelection();
    // A selection already empty gives no change: the emptied state all the same.
    if (panel->selected)
        panel->outlineViewSelectionDidChange();
    // The emptied text has come back from the page: no report of it is still on its way.
    waitFor([panel] { return !panel->editorView->awaitsContent(); }, pageLimit);
    clearDialogsSeen();
}

QString addScriptOnAgent(const QString &name, const QString &text)
{
    VELNOR *bus = scriptSession().bus;
    const QStringList before = bus->devices.value(localAgent)->properties.keys();
    bus->changeTextsByName(localAgent, addScript, {{QStringLiteral("NAME"), name}, {QStringLiteral("SCRIPT"), text}});
    QString added;
    waitFor([&] {
        for (const QString &property : bus->devices.value(localAgent)->properties.keys())
            if (property.startsWith(ScriptOutlineModel::scriptPrefix) && !before.contains(property) &&
                rowOf(localAgent, property).isValid()) {
                added = property;
                return true;
            }
        return false;
    });
    // The agent's answer on the add property comes last; once told, no reload of the outline is
    // still on its way.
    waitFor([bus] {
        const std::shared_ptr<Property> add = bus->devices.value(localAgent)->properties.value(addScript);
        return add && add->state() == VELNOR_STATE_OK && !bus->deliveriesPending(localAgent);
    });
    return added;
}

QModelIndex rowOf(const QString &device, const QString &property)
{
    // Also while the session starts (no scriptSession() here).
    return theSession.panel ? theSession.panel->outlineModel()->indexOf(device, property) : QModelIndex();
}

void clickRow(const QModelIndex &index)
{
    QTreeView *view = scriptSession().panel->propertiesOutlineView;
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}

bool selectRow(const QString &device, const QString &property)
{
    const QModelIndex index = rowOf(device, property);
    if (!index.isValid())
        return false;
    ScriptEditorController *panel = scriptSession().panel;
    clickRow(index);
    return waitFor(
                   [&] {
                       return panel->selected && panel->selected->name == property &&
                              !panel->editorView->awaitsContent();
                   },
                   pageLimit) &&
           // The page runs the calls in the order made: the one that makes the editor writable too.
           pageValue(QStringLiteral("IsReadOnly()")) == QVariant(false);
}

bool expectReport(const std::function<void()> &change)
{
    CodeMirrorWebView *editor = scriptSession().panel->editorView;
    QSignalSpy reports(editor, &CodeMirrorWebView::codeMirrorTextDidChange);
    change();
    // The report of the last text the change gave the editor, when it gave one.
    return waitFor([&] { return !reports.isEmpty() && !editor->awaitsContent(); }, pageLimit);
}

bool typeText(const QString &text)
{
    CodeMirrorWebView *editor = scriptSession().panel->editorView;
    return expectReport([&] { editor->callJavascript(CodeMirrorWebView::setContentCall(text)); }) &&
           editor->content() == text;
}

void clickIntoEditor()
{
    QWidget *keys = scriptSession().panel->editorView->webView()->focusProxy();
    QTest::mouseClick(keys, Qt::LeftButton, {}, keys->rect().center());
}

void pressKeys(const QString &keys)
{
    QTest::keyClicks(scriptSession().panel->editorView->webView()->focusProxy(), keys);
}

void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(scriptSession().panel->editorView->webView()->focusProxy(), key, modifiers);
}

QString pageText()
{
    return pageValue(QStringLiteral("DocumentText()")).toString();
}

bool editorQuiet()
{
    CodeMirrorWebView *editor = scriptSession().panel->editorView;
    const auto agrees = [editor] {
        return !editor->awaitsContent() && editor->content() == pageText();
    };
    // Twice, a moment apart: keys may still be on their way to the page.
    return waitFor([&] { return agrees() && (settle(300), agrees()); }, pageLimit);
}

QVariant pageValue(const QString &source)
{
    std::optional<QVariant> value;
    scriptSession().panel->editorView->callJavascript(
            source, [&value](const CodeMirrorWebView::JavaScriptResult &r) { value = r.ok ? r.value : QVariant(); });
    waitFor([&value] { return value.has_value(); }, pageLimit);
    return value.value_or(QVariant());
}

} // namespace scriptpaneltest
