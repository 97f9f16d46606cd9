// The script editor on a started bus with the real scripting agent (loaded by the panel) and its
// real editor page: the outline, the enable scheme, the refusal of another row while the editor
// holds unsent text, the sends of every action, files, options, and the error marks.

#include "tests/panels/scripting/ScriptEditorFixture.h"

#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNORDelegate.h"
#include "contract/ScriptingNames.h"
#include "panels/scripting/CodeMirrorWebView.h"
#include "panels/scripting/ScriptOutline.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <velnor.h>

namespace contract = velnor::contract;

using namespace scriptpaneltest;

namespace {

const QString scriptProperty = QString::fromLatin1(contract::kScriptingScriptPrefix);

class ScriptEditorPanel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &scriptSession();
        p = s->panel;
        ASSERT_TRUE(p->editorView->isPageLoaded());
        startClean();
    }

    // The controls of the enable scheme, as one line.
    struct Controls
    {
        bool setReset;
        bool executeDelete;
        bool flagsAndFiles;
        bool readOnly;
    };
    Controls controls() const
    {
        const auto both = [](QAbstractButton *a, QAbstractButton *b) {
            EXPECT_EQ(a->isEnabled(), b->isEnabled()) << a->objectName().toStdString();
            return a->isEnabled();
        };
        const bool files = both(p->saveButton, p->loadButton);
        EXPECT_EQ(both(p->onLoadButton, p->onUnloadButton), files);
        return {both(p->setButton, p->resetButton), both(p->executeButton, p->deleteButton), files,
                pageValue(QStringLiteral("IsReadOnly()")).toBool()};
    }
    static std::string describe(const Controls &c)
    {
        return QStringLiteral("set/reset %1, execute/delete %2, flags/files %3, read-only %4")
                .arg(c.setReset)
                .arg(c.executeDelete)
                .arg(c.flagsAndFiles)
                .arg(c.readOnly)
                .toStdString();
    }

    std::shared_ptr<Property> agentProperty(const QString &name) const { return property(localAgent, name); }

    ScriptSession *s = nullptr;
    ScriptEditorController *p = nullptr;
};

TEST_F(ScriptEditorPanel, EachAgentHasItsAddRowThenItsScriptsAndOnlyPropertyRowsSelect)
{
    const QString local = addScriptOnAgent(QStringLiteral("Outline"), QStringLiteral("log(1);"));
    ASSERT_FALSE(local.isEmpty());
    const QString remote = scriptedAgent();
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"define": {"name": "AGENT_SCRIPTING_SCRIPT_4", "type": "text",
            "label": "Remote script", "items": [{"name": "NAME", "value": "Remote script"},
            {"name": "SCRIPT", "value": "log(2);"}]}})")));
    ASSERT_TRUE(waitFor([&] { return rowOf(remote, QStringLiteral("AGENT_SCRIPTING_SCRIPT_4")).isValid(); }));

    ScriptOutlineModel *model = p->outlineModel();
    QTreeView *view = p->propertiesOutlineView;
    EXPECT_EQ(model->rowCount(), 2);
    for (const auto &[device, known] :
         {std::pair{localAgent, local}, std::pair{remote, QStringLiteral("AGENT_SCRIPTING_SCRIPT_4")}}) {
        SCOPED_TRACE(device.toStdString());
        const QModelIndex a = rowOf(device, known).parent();
        int scripts = 0;
        for (const QString &name : s->bus->devices.value(device)->properties.keys())
            scripts += name.startsWith(scriptProperty);
        EXPECT_EQ(model->rowCount(a), scripts + 1);
        EXPECT_TRUE(view->isExpanded(a));
        EXPECT_FALSE(model->flags(a) & Qt::ItemIsSelectable);
        for (int row = 1; row < model->rowCount(a); ++row)
            EXPECT_TRUE(model->propertyAt(model->index(row, 0, a))->name.startsWith(scriptProperty));
    }

    // The local agent's first row is its add-script property; the scripted agent has none, so its
    // first row is an empty placeholder that cannot be selected, and its script is row 1.
    const QModelIndex add = rowOf(localAgent, addScript);
    EXPECT_EQ(add.row(), 0);
    EXPECT_FALSE(model->flags(add) & Qt::ItemIsEditable);
    EXPECT_TRUE(model->flags(rowOf(localAgent, local)) & Qt::ItemIsEditable);
    const QModelIndex remoteScript = rowOf(remote, QStringLiteral("AGENT_SCRIPTING_SCRIPT_4"));
    EXPECT_EQ(remoteScript.row(), 1);
    const QModelIndex placeholder = model->index(0, 0, remoteScript.parent());
    EXPECT_EQ(model->flags(placeholder) & (Qt::ItemIsSelectable | Qt::ItemIsEnabled), Qt::NoItemFlags);
    EXPECT_FALSE(model->data(placeholder).isValid());
    EXPECT_EQ(model->data(remoteScript).toString(), QStringLiteral("Remote script"));

    // Clicking the placeholder or an agent selects nothing.
    for (const QModelIndex &index : {placeholder, remoteScript.parent()}) {
        clickRow(index);
        EXPECT_FALSE(view->selectionModel()->hasSelection());
        EXPECT_FALSE(p->selected);
    }
    // The add row loads its text, enables flags and files, and leaves execute and delete off.
    ASSERT_TRUE(selectRow(localAgent, addScript));
    const Controls c = controls();
    EXPECT_TRUE(c.flagsAndFiles && !c.executeDelete && !c.readOnly) << describe(c);
}

TEST_F(ScriptEditorPanel, AgentsAreLabelledByTheirServer)
{
    const QString remote = scriptedAgent();
    const QString host = remote.section(QStringLiteral(" @ "), 1);
    struct Case
    {
        QString device;
        QString label;
    };
    serverAliases().insert(QStringLiteral("Silvaro"), QStringLiteral("Aliased"));
    const Case cases[] = {
            {localAgent, defaultServiceName()},
            {localAgent + QStringLiteral(" @ Quenlor"), QStringLiteral("Quenlor")},
            {localAgent + QStringLiteral(" @ Dravmel"), QStringLiteral("Dravmel")},
            // The five appliance servers keep their names whatever the aliases say.
            {localAgent + QStringLiteral(" @ Silvaro"), QStringLiteral("Silvaro")},
            {localAgent + QStringLiteral(" @ Morvane"), QStringLiteral("Morvane")},
            {localAgent + QStringLiteral(" @ Zentharo"), QStringLiteral("Zentharo")},
            {remote, host},
    };
    for (const Case &c : cases)
        EXPECT_EQ(p->agentLabel(c.device), c.label) << c.device.toStdString();
    serverAliases().remove(QStringLiteral("Silvaro"));

    // Any other server through the configured aliases, in the outline too.
    serverAliases().insert(host, QStringLiteral("Dome PC"));
    p->outlineModel()->reload();
    EXPECT_EQ(p->agentLabel(remote), QStringLiteral("Dome PC"));
    const QModelIndex agent = rowOf(remote, QStringLiteral("AGENT_SCRIPTING_SCRIPT_4")).parent();
    if (agent.isValid()) {
        EXPECT_EQ(p->outlineModel()->data(agent).toString(), QStringLiteral("Dome PC"));
    }
    serverAliases().remove(host);
}

// The enable scheme, event by event from the set-up on.
TEST_F(ScriptEditorPanel, ControlsFollowTheEnableSchemeEventByEvent)
{
    const QString script = addScriptOnAgent(QStringLiteral("Scheme"), QStringLiteral("log('scheme');"));
    ASSERT_FALSE(script.isEmpty());
    {
        SCOPED_TRACE("set-up (a fresh panel)");
        ScriptEditorController fresh;
        EXPECT_FALSE(fresh.setButton->isEnabled() || fresh.resetButton->isEnabled() ||
                     fresh.executeButton->isEnabled() || fresh.deleteButton->isEnabled() ||
                     fresh.onLoadButton->isEnabled() || fresh.onUnloadButton->isEnabled() ||
                     fresh.saveButton->isEnabled() || fresh.loadButton->isEnabled());
        EXPECT_EQ(fresh.fontSize, 8);
    }
    struct Step
    {
        const char *event;
        std::function<bool()> act;
        Controls expected;
    };
    const Step steps[] = {
            {"a script row selected", [&] { return selectRow(localAgent, script); }, {false, true, true, false}},
            {"a change: dirty", [&] { return typeText(QStringLiteral("log('edited');")); }, {true, false, true, false}},
            {"reset: clean with a script",
             [&] { return expectReport([&] { p->resetButton->click(); }); },
             {false, true, true, false}},
            {"the add row selected", [&] { return selectRow(localAgent, addScript); }, {false, false, true, false}},
            {"a change on the add row", [&] { return typeText(QStringLiteral("x")); }, {true, false, true, false}},
            // Typing over a bracket the editor closed by itself reports the text held again: the
            // edit still stands.
            {"the same text again: still changed on the add row",
             [&] { return typeText(QStringLiteral("x")); },
             {true, false, true, false}},
            {"selection emptied",
             [&] {
                 p->propertiesOutlineView->selectionModel()->clearSelection();
                 return !p->selected && waitFor([&] { return !p->editorView->awaitsContent(); });
             },
             {false, false, false, true}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.event);
        ASSERT_TRUE(step.act());
        const Controls c = controls();
        EXPECT_EQ(describe(c), describe(step.expected));
    }

    // The selected property deleted by the bus: the editor empties, save and load go off, the rest
    // stays as it was. The buttons are read in the same turn as the panel's own handling, by a
    // delegate registered after the panel's: the page's report of the emptied text comes on a
    // later turn, and then the button rule runs with nothing selected.
    const QString doomed = addScriptOnAgent(QStringLiteral("Doomed"), QStringLiteral("log('doomed');"));
    ASSERT_TRUE(selectRow(localAgent, doomed));
    const Controls before = controls();
    struct AtDeletion : VELNORDelegate
    {
        ScriptEditorController *panel = nullptr;
        QString name;
        std::optional<Controls> seen;
        bool editorEmpty = false;
        void propertyDeleted(const std::shared_ptr<Property> &property) override
        {
            if (!panel || property->name != name || seen)
                return;
            seen = Controls{panel->setButton->isEnabled(), panel->executeButton->isEnabled(),
                            panel->saveButton->isEnabled() || panel->loadButton->isEnabled(), false};
            editorEmpty = panel->editorView->content().isEmpty() && !panel->selected;
        }
    };
    // Delegates stay registered for the process; this one outlives the test.
    static AtDeletion watch;
    watch.panel = p;
    watch.name = doomed;
    s->bus->addDelegate(&watch);
    ASSERT_TRUE(expectReport([&] { s->bus->changeSwitchByName(localAgent, deleteScript, doomed, true); }));
    ASSERT_TRUE(waitFor([&] { return watch.seen.has_value(); }));
    watch.panel = nullptr;
    EXPECT_TRUE(watch.editorEmpty);
    EXPECT_FALSE(watch.seen->flagsAndFiles);
    EXPECT_EQ(watch.seen->executeDelete, before.executeDelete);
    EXPECT_EQ(watch.seen->setReset, before.setReset);
    // The report of the emptied text, clean with nothing selected: set, reset, execute and delete off.
    ASSERT_TRUE(waitFor([&] { return !p->selected; }));
    EXPECT_FALSE(p->executeButton->isEnabled() || p->deleteButton->isEnabled());
    EXPECT_FALSE(p->setButton->isEnabled() || p->resetButton->isEnabled());
    EXPECT_FALSE(rowOf(localAgent, doomed).isValid());
}

// Typed as a user types, on the add row and on a script: set and reset come on with the first key
// and stay on while typing goes on. Undoing back to the stored text is one more change (each
// report counts against the text before it); reset makes the editor clean again.
TEST_F(ScriptEditorPanel, SetAndResetFollowTheKeysFromTheFirstOn)
{
    const QString script = addScriptOnAgent(QStringLiteral("Typed"), QStringLiteral("log(1);"));
    struct Case
    {
        QString row;
        QString stored;
        bool runs; // execute and delete once clean
    };
    const Case cases[] = {{addScript, QString(), false}, {script, QStringLiteral("log(1);"), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row.toStdString());
        ASSERT_TRUE(selectRow(localAgent, c.row));
        ASSERT_FALSE(p->setButton->isEnabled());
        clickIntoEditor();
        pressKeys(QStringLiteral("v"));
        ASSERT_TRUE(waitFor([&] { return p->editorView->content() == c.stored + QStringLiteral("v"); }))
                << p->editorView->content().toStdString();
        EXPECT_TRUE(p->setButton->isEnabled() && p->resetButton->isEnabled()) << "after the first key";
        EXPECT_FALSE(p->executeButton->isEnabled() || p->deleteButton->isEnabled());

        pressKeys(QStringLiteral("ar x;"));
        ASSERT_TRUE(waitFor([&] { return p->editorView->content() == c.stored + QStringLiteral("var x;"); }));
        EXPECT_TRUE(p->setButton->isEnabled());

        for (int presses = 0; presses < 20 && p->editorView->content() != c.stored; ++presses) {
            pressKey(Qt::Key_Z, Qt::ControlModifier);
            editorQuiet();
        }
        ASSERT_EQ(p->editorView->content(), c.stored);
        EXPECT_TRUE(p->setButton->isEnabled() && p->resetButton->isEnabled()) << "undone to the stored text";

        ASSERT_TRUE(expectReport([&] { p->resetButton->click(); }));
        EXPECT_FALSE(p->setButton->isEnabled() || p->resetButton->isEnabled());
        EXPECT_EQ(p->executeButton->isEnabled(), c.runs);
    }
}

// A user who picks another row and types at once: the keys and the panel's calls reach the page by
// different ways, so on a loaded machine the keys may land in the text shown before, in the row's
// text, or (clicked before the editor was writable) nowhere. Whichever it was, the editor holds
// what the page shows, set and reset are on exactly when that differs from the stored text, and
// the keys typed next go into the text.
TEST_F(ScriptEditorPanel, KeysTypedRightAfterPickingARowLeaveTheButtonsAsTheEditorShows)
{
    const QString script = addScriptOnAgent(QStringLiteral("Quick"), QStringLiteral("log('quick');"));
    struct Case
    {
        const char *from;
        QString start; // the row selected first ("" for none)
        QString row;   // the row picked, then typed into
        QString stored;
    };
    const Case cases[] = {
            {"a script, then the add row", script, addScript, QString()},
            {"nothing, then the add row", QString(), addScript, QString()},
            {"the add row, then a script", addScript, script, QStringLiteral("log('quick');")},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(QStringLiteral("%1, round %2").arg(QLatin1String(c.from)).arg(round).toStdString());
            startClean();
            if (!c.start.isEmpty()) {
                ASSERT_TRUE(selectRow(localAgent, c.start));
                clickIntoEditor();
            }
            clickRow(rowOf(localAgent, c.row));
            clickIntoEditor();
            pressKeys(QStringLiteral("a"));
            ASSERT_TRUE(editorQuiet());
            const QString shown = pageText();
            EXPECT_EQ(p->editorView->content(), shown);
            EXPECT_EQ(p->setButton->isEnabled(), shown != c.stored) << shown.toStdString();
            EXPECT_EQ(p->resetButton->isEnabled(), shown != c.stored);

            // Where the cursor is depends on whether the click came before or after the row's text.
            pressKeys(QStringLiteral("b"));
            EXPECT_TRUE(waitFor([&] {
                const QString now = pageText();
                return p->editorView->content() == now && now.size() == shown.size() + 1 &&
                       now.count('b') == shown.count('b') + 1;
            })) << "the next key went into the text: "
                << pageText().toStdString();
            EXPECT_TRUE(p->setButton->isEnabled());
            ASSERT_TRUE(expectReport([&] { p->resetButton->click(); }));
        }
    }
}

TEST_F(ScriptEditorPanel, UnsentTextRefusesAnotherRowWithTheAlertAndKeepsTheRow)
{
    const QString first = addScriptOnAgent(QStringLiteral("First"), QStringLiteral("log(1);"));
    const QString second = addScriptOnAgent(QStringLiteral("Second"), QStringLiteral("log(2);"));
    ASSERT_TRUE(selectRow(localAgent, first));
    ASSERT_TRUE(typeText(QStringLiteral("log('unsent');")));
    ASSERT_TRUE(p->editorView->isDirty());

    // A click on another row (press and release, one alert) and a rename started there leave the
    // script and its text where they are.
    QTreeView *view = p->propertiesOutlineView;
    const QModelIndex other = rowOf(localAgent, second);
    answerDialogs({alertButton(QStringLiteral("OK"))});
    clickRow(other);
    view->edit(other);
    ASSERT_TRUE(waitFor([] { return dialogsSeen().size() == 1; }));
    settle();
    EXPECT_EQ(dialogsSeen().size(), 1u);
    for (const QString &seen : dialogsSeen())
        EXPECT_EQ(seen, QStringLiteral("Changes are not saved\nPlease set or reset script code first"));
    EXPECT_EQ(p->selected->name, first);
    EXPECT_EQ(view->selectionModel()->selectedRows(), QModelIndexList{rowOf(localAgent, first)});
    EXPECT_EQ(p->editorView->content(), QStringLiteral("log('unsent');"));
    EXPECT_EQ(view->viewport()->findChild<QLineEdit *>(), nullptr) << "no rename started on the refused row";

    // Once reset, the other row selects.
    ASSERT_TRUE(expectReport([&] { p->resetButton->click(); }));
    ASSERT_TRUE(selectRow(localAgent, second));
    EXPECT_EQ(p->editorView->content(), QStringLiteral("log(2);"));
}

TEST_F(ScriptEditorPanel, ALoadedFileCountsAsUnsentUntilSetAndADeleteLeavesNothingToSet)
{
    const QString script = addScriptOnAgent(QStringLiteral("Loaded"), QStringLiteral("log('stored');"));
    const QString other = addScriptOnAgent(QStringLiteral("Other"), QStringLiteral("log('other');"));
    ASSERT_TRUE(selectRow(localAgent, script));
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("dawn.js"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("velnor.log('from the file');\n");
    }
    answerDialogs({confirmFolder(path)});
    ASSERT_TRUE(expectReport([&] { p->loadButton->click(); }));
    EXPECT_EQ(dialogsSeen().front(), QStringLiteral("Load script"));
    EXPECT_EQ(p->editorView->content(), QStringLiteral("velnor.log('from the file');\n"));
    // The page reported the text it was sent, yet set and reset are on and another row asks first.
    EXPECT_TRUE(p->setButton->isEnabled() && p->resetButton->isEnabled());
    EXPECT_FALSE(p->executeButton->isEnabled());
    answerDialogs({alertButton(QStringLiteral("OK"))});
    clickRow(rowOf(localAgent, other));
    ASSERT_TRUE(waitFor([] { return dialogsSeen().size() == 2; }));
    EXPECT_EQ(p->selected->name, script);

    // Set stores it on the agent.
    p->setButton->click();
    ASSERT_TRUE(waitFor([&] {
        return text(localAgent, script, QStringLiteral("SCRIPT")) == QStringLiteral("velnor.log('from the file');\n");
    }));
    EXPECT_FALSE(p->setButton->isEnabled());

    // After a delete nothing can be loaded or set until another row is chosen.
    ASSERT_TRUE(waitFor([&] { return p->deleteButton->isEnabled(); }));
    p->deleteButton->click();
    EXPECT_FALSE(p->selected);
    const Controls c = controls();
    EXPECT_EQ(describe(c), describe({false, false, false, true}));
    EXPECT_TRUE(waitFor([&] { return !agentProperty(script); }));
}

TEST_F(ScriptEditorPanel, SetOnTheAddRowMakesANewScriptAndEmptiesTheEditor)
{
    ASSERT_TRUE(selectRow(localAgent, addScript));
    ASSERT_TRUE(typeText(QStringLiteral("velnor.log('new');")));
    const QStringList before = s->bus->devices.value(localAgent)->properties.keys();
    ASSERT_TRUE(expectReport([&] { p->setButton->click(); }));
    EXPECT_TRUE(p->editorView->content().isEmpty());
    EXPECT_EQ(p->selected->name, addScript) << "the add row stays selected";
    QString added;
    ASSERT_TRUE(waitFor([&] {
        for (const QString &name : s->bus->devices.value(localAgent)->properties.keys())
            if (name.startsWith(scriptProperty) && !before.contains(name))
                added = name;
        return !added.isEmpty() && rowOf(localAgent, added).isValid();
    }));
    EXPECT_EQ(p->outlineModel()->data(rowOf(localAgent, added)).toString(), QStringLiteral("New script"));
    EXPECT_EQ(text(localAgent, added, QStringLiteral("SCRIPT")), QStringLiteral("velnor.log('new');"));
    EXPECT_EQ(p->propertiesOutlineView->selectionModel()->selectedRows(),
              QModelIndexList{rowOf(localAgent, addScript)});
}

TEST_F(ScriptEditorPanel, RunAndFlagsGoToTheAgentAndTheRowShowsTheRun)
{
    const QString script = addScriptOnAgent(QStringLiteral("Runner"), QStringLiteral("velnor.sleep(1.5);"));
    ASSERT_TRUE(selectRow(localAgent, script));
    ASSERT_TRUE(waitFor([&] { return p->executeButton->isEnabled(); }));
    p->executeButton->click();
    ASSERT_TRUE(waitFor([&] { return agentProperty(executeScript)->state() == VELNOR_STATE_BUSY; }));
    const QModelIndex row = rowOf(localAgent, script);
    EXPECT_EQ(p->rowImage(p->selected), imageForState(VELNOR_STATE_BUSY));
    EXPECT_EQ(p->propertiesOutlineView->selectionModel()->selectedRows(), QModelIndexList{row});
    ASSERT_TRUE(waitFor([&] { return agentProperty(executeScript)->state() == VELNOR_STATE_OK; }));
    EXPECT_EQ(p->rowImage(p->selected), p->selected->stateImage());

    // The flags toggle from what the agent reported, and the buttons follow its answer.
    for (const bool expected : {true, false}) {
        p->onLoadButton->click();
        ASSERT_TRUE(waitFor([&] { return switchOn(localAgent, onLoadScript, script) == expected; }));
        EXPECT_TRUE(waitFor([&] { return p->onLoadButton->isChecked() == expected; }));
    }
    const QString onUnload = QString::fromLatin1(contract::kScriptingOnUnloadScript);
    p->onUnloadButton->click();
    EXPECT_TRUE(waitFor([&] { return switchOn(localAgent, onUnload, script) && p->onUnloadButton->isChecked(); }));
    // Off again: the agent is the process's own and unloads with it.
    p->onUnloadButton->click();
    EXPECT_TRUE(waitFor([&] { return !switchOn(localAgent, onUnload, script); }));
}

TEST_F(ScriptEditorPanel, RenameGoesToTheEditedRowAndOtherClientsRenamesShow)
{
    const QString script = addScriptOnAgent(QStringLiteral("Before"), QStringLiteral("log(0);"));
    ASSERT_TRUE(selectRow(localAgent, script));
    QTreeView *view = p->propertiesOutlineView;
    view->edit(rowOf(localAgent, script));
    auto *field = view->viewport()->findChild<QLineEdit *>();
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral("After"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitFor(
            [&] { return p->outlineModel()->data(rowOf(localAgent, script)).toString() == QStringLiteral("After"); }));
    EXPECT_EQ(text(localAgent, script, QStringLiteral("NAME")), QStringLiteral("After"));
    EXPECT_EQ(p->selected->name, script) << "the row is selected again after the re-definition";

    s->bus->changeTextsByName(localAgent, script, {{QStringLiteral("NAME"), QStringLiteral("Elsewhere")}});
    EXPECT_TRUE(waitFor([&] {
        return p->outlineModel()->data(rowOf(localAgent, script)).toString() == QStringLiteral("Elsewhere");
    }));
    EXPECT_EQ(p->suggestedFileName(), QStringLiteral("Elsewhere.js"));

    // The shell's reset after the preferences leaves the agents open and the row selected.
    view->reset();
    EXPECT_TRUE(view->isExpanded(rowOf(localAgent, script).parent()));
    EXPECT_EQ(view->selectionModel()->selectedRows(), QModelIndexList{rowOf(localAgent, script)});
}

TEST_F(ScriptEditorPanel, DeleteTakesTheFormOfTheAgentsDeleteProperty)
{
    // The real agent: the switch named like the script.
    const QString local = addScriptOnAgent(QStringLiteral("Switch form"), QStringLiteral("log(0);"));
    ASSERT_TRUE(selectRow(localAgent, local));
    ASSERT_TRUE(waitFor([&] { return p->deleteButton->isEnabled(); }));
    p->deleteButton->click();
    EXPECT_TRUE(waitFor([&] { return !agentProperty(local) && !rowOf(localAgent, local).isValid(); }));

    // An agent whose delete property is a text: the script's name.
    const QString remote = scriptedAgent();
    ASSERT_TRUE(script(remote, QStringLiteral(R"([{"define": {"name": "AGENT_SCRIPTING_SCRIPT_9", "type": "text",
            "label": "Text form", "state": "ok", "items": [{"name": "NAME", "value": "Text form"},
            {"name": "SCRIPT", "value": "log(9);"}]}},
            {"define": {"name": "AGENT_SCRIPTING_DELETE_SCRIPT", "type": "text", "items": [{"name": "NAME"}]}}])")));
    ASSERT_TRUE(waitFor([&] { return rowOf(remote, QStringLiteral("AGENT_SCRIPTING_SCRIPT_9")).isValid(); }));
    ASSERT_TRUE(selectRow(remote, QStringLiteral("AGENT_SCRIPTING_SCRIPT_9")));
    ASSERT_TRUE(waitFor([&] { return p->deleteButton->isEnabled(); }));
    const qsizetype from = writeCount(remote);
    p->deleteButton->click();
    EXPECT_EQ(settledWrites(remote, from), QStringList{QStringLiteral("AGENT_SCRIPTING_DELETE_SCRIPT NAME=Text form")});
    ASSERT_TRUE(script(remote, QStringLiteral(R"([{"delete": "AGENT_SCRIPTING_DELETE_SCRIPT"},
            {"delete": "AGENT_SCRIPTING_SCRIPT_9"}])")));
}

TEST_F(ScriptEditorPanel, FontSizeThemeAndOptionsAreStoredAndReachTheEditor)
{
    defaults().removeObject(QStringLiteral("fontSize"));
    p->fontSize = 8;
    p->smallerButton->click();
    EXPECT_EQ(p->fontSize, 8);
    EXPECT_FALSE(defaults().object(QStringLiteral("fontSize")).isValid()) << "nothing stored below 8";
    for (int i = 0; i < 10; ++i)
        p->biggerButton->click();
    EXPECT_EQ(p->fontSize, 16);
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("fontSize"), 0), 16);
    // 16 points are 21⅓ CSS pixels.
    EXPECT_TRUE(waitFor([] {
        const QString size =
                pageValue(QStringLiteral("getComputedStyle(document.querySelector('.cm-content')).fontSize"))
                        .toString();
        return std::abs(size.chopped(2).toDouble() - 64.0 / 3) < 0.01;
    }));
    while (p->fontSize > 8)
        p->smallerButton->click();

    const int start = p->theme;
    QList<int> seen;
    for (int i = 0; i < 5; ++i) {
        p->themeButton->click();
        seen.append(static_cast<int>(defaults().integerDefault(QStringLiteral("theme"), -1)));
    }
    QList<int> expected;
    for (int i = 1; i <= 5; ++i)
        expected.append((start + i) % 5);
    EXPECT_EQ(seen, expected);
    const QString prefix = p->editorView->effectiveAppearance() == CodeMirrorWebView::Appearance::Light
                                   ? QStringLiteral("light-")
                                   : QStringLiteral("dark-");
    EXPECT_TRUE(waitFor([&] {
        return pageValue(QStringLiteral("CurrentTheme()")).toString() == prefix + QString::number(start);
    })) << "the editor shows the stored theme after its next drawing";

    const bool lineNumbers = p->useLineNumbersButton->isChecked();
    p->useLineNumbersButton->click();
    EXPECT_EQ(defaults().boolDefault(QStringLiteral("useLineNumbers"), lineNumbers), !lineNumbers);
    EXPECT_TRUE(waitFor([&] {
        return pageValue(QStringLiteral("document.querySelector('.cm-lineNumbers') !== null")).toBool() == !lineNumbers;
    }));
    p->useLineNumbersButton->click();
}

TEST_F(ScriptEditorPanel, FilesThatCannotBeTakenAreRefusedAndSavesAreWhole)
{
    QTemporaryDir folder;
    const auto write = [&folder](const char *name, const QByteArray &bytes) {
        const QString path = folder.filePath(QLatin1String(name));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return path;
    };
    const QString missing = folder.filePath(QStringLiteral("missing.js"));
    const QString latin1 = write("latin1.js", QByteArray("log('caf\xe9');"));
    const QString huge = write("huge.js", QByteArray(ScriptEditorController::maxScriptBytes + 1, 'a'));
    const QString script = addScriptOnAgent(QStringLiteral("Files"), QStringLiteral("log('kept');"));
    ASSERT_TRUE(selectRow(localAgent, script));
    for (const QString &path : {missing, latin1, huge}) {
        SCOPED_TRACE(path.toStdString());
        p->loadFile(path);
        logBarrier();
        EXPECT_TRUE(logged(QStringLiteral("Failed to load script from ") + path));
        EXPECT_EQ(p->editorView->content(), QStringLiteral("log('kept');"));
        EXPECT_FALSE(p->editorView->isDirty());
    }
    // Exactly the limit is taken.
    const QString limit = write("limit.js", QByteArray(ScriptEditorController::maxScriptBytes, 'b'));
    ASSERT_TRUE(expectReport([&] { p->loadFile(limit); }));
    EXPECT_EQ(p->editorView->content().size(), ScriptEditorController::maxScriptBytes);
    ASSERT_TRUE(expectReport([&] { p->resetButton->click(); }));

    // Save writes the editor's text as UTF-8 under the suggested name; with nothing selected the
    // suggestion is "script.js".
    ASSERT_TRUE(typeText(QStringLiteral("log('é€');")));
    EXPECT_EQ(p->suggestedFileName(), QStringLiteral("Files.js"));
    const QString saved = folder.filePath(QStringLiteral("Files.js"));
    answerDialogs({confirmFolder(saved)});
    p->saveButton->click();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(saved); }));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QStringLiteral("log('é€');").toUtf8());
    p->saveFile(folder.filePath(QStringLiteral("no/such/folder/x.js")));
    logBarrier();
    EXPECT_TRUE(logged(QStringLiteral("Failed to save script to ") +
                       folder.filePath(QStringLiteral("no/such/folder/x.js"))));
    ASSERT_TRUE(expectReport([&] { p->resetButton->click(); }));
    startClean();
    EXPECT_EQ(p->suggestedFileName(), QStringLiteral("script.js"));
}

TEST(ScriptEditorMarks, LinesComeFromSyntaxErrorMessagesOnly)
{
    struct Case
    {
        const char *message;
        QList<int> lines;
    };
    const Case cases[] = {
            {"SyntaxError: Unexpected token (line 12)", {11}},
            {"[Scripting Agent] 'x' failed: SyntaxError: bad (line 1)", {0}},
            {"SyntaxError: line: 12", {}},               // the piece after "line" is empty
            {"SyntaxError: (line 4, end of input)", {}}, // "4," is not a number
            {"SyntaxError: line 3 and line 7", {2, 6}},
            {"SyntaxError: line +5", {4}},
            {"SyntaxError: line 0", {}},
            {"SyntaxError: line -3", {}},
            {"SyntaxError: line 2147483647", {2147483646}},
            {"SyntaxError: line 2147483648", {}},
            {"SyntaxError: line -9223372036854775808", {}},
            {"SyntaxError: line 99999999999999999999999", {}},
            {"TypeError: x is undefined (line 12)", {}},
            {"SyntaxError: line", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ScriptEditorController::errorLines(QString::fromUtf8(c.message)), c.lines) << c.message;
}

TEST_F(ScriptEditorPanel, ASyntaxErrorSetThroughThePanelIsMarkedOnItsLine)
{
    const QString script = addScriptOnAgent(QStringLiteral("Broken"), QStringLiteral("log(1);"));
    ASSERT_TRUE(selectRow(localAgent, script));
    ASSERT_TRUE(typeText(QStringLiteral("let a = 1;\nlet b = 2;\nlet c = 3;\nlet d = 4;\nlet e = ;\n")));
    p->setButton->click();
    EXPECT_TRUE(waitFor([] {
        return pageValue(QStringLiteral("ErrorLines().join(',')")).toString() == QStringLiteral("4");
    })) << pageValue(QStringLiteral("ErrorLines().join(',')")).toString().toStdString();
    // Running clears the marks first.
    ASSERT_TRUE(waitFor([&] { return p->executeButton->isEnabled(); }));
    p->executeButton->click();
    EXPECT_TRUE(waitFor([] { return pageValue(QStringLiteral("ErrorLines().length")).toInt() == 0; }));
}

} // namespace
