#pragma once

// The script editor: a panel for the bus's scripting agents (devices named "Scripting Agent",
// remote ones "Scripting Agent @ <server>"). Its outline lists every agent with its add-script row
// and its scripts; the selected script's text is in the code editor, from which it is set on the
// agent, reset, run, deleted, saved to or loaded from a ".js" file. The panel never waits for an
// agent: it sends through the wrapper and learns the outcome from later updates.
//
// What the editor holds is never lost by a change of row: while it holds unsent changes (a file
// just loaded counts as such), another row is refused with an alert until the text is set or
// reset.
//
// Threads: everything runs on the GUI thread except driverAdded (the driver-list worker; it only
// loads the agent module).

#include "ui/BaseController.h"
#include "ui/Sheets.h"

#include <QImage>
#include <QModelIndex>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CodeMirrorWebView;
class Driver;
class PanelWindow;
class Property;
class QAbstractButton;
class QDialog;
class QTreeView;
class ScriptOutlineModel;
class ScriptOutlineView;

namespace Ui {
class ScriptEditor;
}

class ScriptEditorController : public VELNORController
{
    Q_OBJECT
public:
    explicit ScriptEditorController(QObject *parent = nullptr);
    ~ScriptEditorController() override;

    // --- outlets -----------------------------------------------------------------------------------------
    // The panel, shown at launch when "ScriptEditorIsVisible" is on, with "ScriptEditorToolbarMode".
    PanelWindow *const panel;
    // The outline of agents and scripts; the shell resets it when the preferences are confirmed.
    QTreeView *propertiesOutlineView = nullptr;
    QPointer<CodeMirrorWebView> editorView;
    QPointer<QAbstractButton> executeButton;
    QPointer<QAbstractButton> saveButton;
    QPointer<QAbstractButton> loadButton;
    QPointer<QAbstractButton> deleteButton;
    QPointer<QAbstractButton> onLoadButton;
    QPointer<QAbstractButton> onUnloadButton;
    QPointer<QAbstractButton> resetButton;
    QPointer<QAbstractButton> setButton;
    QPointer<QAbstractButton> useLineNumbersButton;
    QPointer<QAbstractButton> useWrapButton;
    QPointer<QAbstractButton> useLintButton;
    QPointer<QAbstractButton> smallerButton;
    QPointer<QAbstractButton> biggerButton;
    QPointer<QAbstractButton> themeButton;
    // Brings the log window forward (set by the application): what a run logs, prints and fails
    // with goes there, and a user who runs a script from the editor is shown it.
    std::function<void()> showLog;

    // --- state -------------------------------------------------------------------------------------------
    // Editor font size in points (8 to 16) and theme number (0 to 4).
    int fontSize = 8;
    int theme = 0;
    // The row whose script is in the editor: a script property or an agent's add-script property.
    std::shared_ptr<Property> selected;
    // A file was loaded into the editor and its text-change report has not come yet.
    bool justLoaded = false;

    static const QString agentModule; // "velnor_agent_scripting"
    // Told of every sheet and alert right after it opened (tests answer them).
    static DialogShownHook dialogShown;

    // The text of an agent's row: the default service name for the local agent, the server's
    // name for the five appliance servers, else the device's host label.
    QString agentLabel(const QString &device) const;
    // The image of a property's row: its state's, except that the selected script's row shows its
    // agent's run while that is not OK.
    QImage rowImage(const std::shared_ptr<Property> &property) const;
    // The zero-based lines a log message marks: every piece "line" followed by a piece that reads as
    // a whole number N from 1 to 2^31 − 1 (pieces split at "(", ")", ":" and blanks) marks N − 1, in
    // messages that contain "SyntaxError".
    static QList<int> errorLines(const QString &message);

    // --- actions -------------------------------------------------------------------------------------------
    void show(QObject *sender = nullptr);
    // Renames that device's script (the edited row's).
    void renameAction(const QString &device, const QString &property, const QString &name);
    void executeAction();
    void deleteAction();
    void onLoadAction();
    void onUnloadAction();
    void loadAction();
    void saveAction();
    void setAction();
    void resetAction();
    void useLineNumbersAction();
    void useWrapAction();
    void useLintAction();
    void smallerAction();
    void biggerAction();
    void themeAction();

    // --- outline -------------------------------------------------------------------------------------------
    // Whether the user may select that row (an invalid index: empty the selection); selecting a
    // property loads its text into the editor.
    bool shouldSelectItem(const QModelIndex &index);
    void outlineViewSelectionDidChange();
    ScriptOutlineModel *outlineModel() const { return m_model; }
    // The outline's row of a property, or an invalid index.
    QModelIndex indexOf(const std::shared_ptr<Property> &property) const;
    // Reads a file into the editor, as the load sheet does on OK.
    void loadFile(const QString &path);
    // Writes the editor's text to a file, as the save sheet does on OK.
    void saveFile(const QString &path);
    // The name the save sheet suggests.
    QString suggestedFileName() const;

    // --- bus delegate --------------------------------------------------------------------------------------
    void propertyDefined(const std::shared_ptr<Property> &property) override;
    void propertyChanged(const std::shared_ptr<Property> &property) override;
    void propertyDeleted(const std::shared_ptr<Property> &property) override;
    void driverAdded(const std::shared_ptr<Driver> &driver) override;
    void messageReceived(const QString &text, const QColor &color, bool speak) override;

    // --- editor delegate ------------------------------------------------------------------------------------
    void codeMirrorTextDidChange();
    void codeMirrorDidFail(const QString &error);

    // The largest file Load takes (the agent's limit on a script).
    static constexpr qint64 maxScriptBytes = 1 << 20;

private:
    void buildPanel();
    void awakeFromInterface();
    void connectActions();
    void reloadOutline();
    // Selects the row of `selected` again, without asking (what the program selects).
    void reselect();
    // The selection emptied, and after a delete: nothing selected, the editor empty and read-only,
    // every script button off.
    void clearSelectionState();
    void applyButtonRule();
    void sendOptions();
    void toggleFlag(const QString &flagProperty);
    void showFlag(QAbstractButton *button, const QString &flagProperty);
    std::shared_ptr<Property> agentProperty(const QString &name) const;
    bool isScriptingAgent(const std::shared_ptr<Property> &property) const;

    ScriptOutlineModel *m_model = nullptr;
    ScriptOutlineView *m_outline = nullptr;
    std::unique_ptr<Ui::ScriptEditor> m_ui;
};
