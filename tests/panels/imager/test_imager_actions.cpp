// The imager panel's actions against scripted test devices playing a local and a remote imager agent: every
// pop-up and device switch, the log line of a device switch without an agent, the prefix kept per agent, the
// synchronisation sheet's writes in order, the setup sheet (folder chooser, dithering only for an agent with batches),
// the bulb test, and an agent change that must start nothing on the new agent.
#include "tests/panels/imager/PanelFixture.h"
#include "tests/panels/imager/ScriptedAgent.h"

#include "bus/Device.h"
#include "bus/Settings.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "panels/imager/ImagerDispatch.h"
#include "panels/imager/YQAgentController.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QTableWidget>
#include <QTemporaryDir>

namespace contract = velnor::contract;

using namespace imagertest;
using namespace scriptedagent;

namespace {

// Chooses the entry of the agent pop-up that stands for `device` (none: "No agent") and runs the agent action.
bool bindAgent(YQAgentController *panel, const std::optional<QString> &device)
{
    for (int i = 0; i < panel->agentPopUp->count(); ++i)
        if (panel->agentItemName(i) == device) {
            panel->agentPopUp->setCurrentIndex(i);
            panel->agentAction(panel->agentPopUp);
            return device ? panel->agent && panel->agent->name == *device : !panel->agent;
        }
    return false;
}

} // namespace

class ImagerActionsTest : public ScriptedPanelTest
{
protected:
    // The remote scripted agent, started once per program.
    QString remoteAgent()
    {
        static std::optional<RemoteHost> host;
        if (!host)
            host = connectHost({QStringLiteral("imager_test_device")});
        const QString name = localAgent + host->suffix;
        EXPECT_TRUE(waitFor([&] {
            for (int i = 0; i < panel->agentPopUp->count(); ++i)
                if (panel->agentItemName(i) == name)
                    return true;
            return false;
        }));
        EXPECT_TRUE(defineMarker(name));
        return name;
    }
};

// Every pop-up action switches on the item its selected entry names, in the property of its row; an entry without
// a name sends nothing. The device switches also log "'<title>' selected".
TEST_F(ImagerActionsTest, PopUpsSwitchTheirItems)
{
    struct Case
    {
        const char *property;
        QComboBox *popUp;
        std::function<void()> action;
        bool logs;
    };
    const Case cases[] = {
            {contract::kCcdList, panel->cameraPopUp, [this] { panel->cameraAction(panel->cameraPopUp); }, true},
            {contract::kWheelList, panel->wheelPopUp, [this] { panel->wheelAction(panel->wheelPopUp); }, true},
            {contract::kFocuserList, panel->focuserPopUp, [this] { panel->focuserAction(panel->focuserPopUp); }, true},
            {"FILTER_AUX_1_LIST", panel->auxShutterPopUp, [this] { panel->auxShutterAction(panel->auxShutterPopUp); },
             true},
            {contract::kImagerFocusEstimator, panel->estimatorPopUp,
             [this] { panel->estimatorAction(panel->estimatorPopUp); }, true},
            {"CCD_FRAME_TYPE", panel->frameTypePopUp, [this] { panel->frameTypeAction(panel->frameTypePopUp); }, false},
            {"CCD_MODE", panel->modePopUp, [this] { panel->modeAction(panel->modePopUp); }, false},
            {contract::kWheelFilter, panel->filterPopUp, [this] { panel->filterAction(panel->filterPopUp); }, false},
            {"DSLR_PROGRAM", panel->programPopUp, [this] { panel->programmAction(panel->programPopUp); }, false},
            {"DSLR_COMPRESSION", panel->compressionPopUp, [this] { panel->compressionAction(panel->compressionPopUp); },
             false},
            {"DSLR_ISO", panel->isoPopUp, [this] { panel->isoAction(panel->isoPopUp); }, false},
            {"DSLR_APERTURE", panel->aperturePopUp, [this] { panel->apertureAction(panel->aperturePopUp); }, false},
            {"DSLR_SHUTTER", panel->shutterPopUp, [this] { panel->shutterAction(panel->shutterPopUp); }, false},
            {"DSLR_EXPOSURE_COMPENSATION", panel->exposureCompensationPopUp,
             [this] { panel->exposureCompensationAction(panel->exposureCompensationPopUp); }, false},
            {"DSLR_WHITE_BALANCE", panel->whiteBalancePopUp,
             [this] { panel->whiteBalanceAction(panel->whiteBalancePopUp); }, false},
    };
    for (const Case &c : cases) {
        const QString name = QLatin1String(c.property);
        SCOPED_TRACE(c.property);
        ASSERT_TRUE(defineProperties(localAgent,
                                     QStringLiteral(R"({"define": {"name": "%1", "type": "switch",
          "perm": "rw", "rule": "one", "items": [{"name": "FIRST", "label": "First", "on": true},
                                                  {"name": "SECOND", "label": "Second Choice", "on": false}]}})")
                                             .arg(name),
                                     {name}));
        QComboBox *popUp = c.popUp;
        ASSERT_TRUE(popUp);
        // The entries as the dispatcher makes them: the label shown, the item name carried.
        popUp->clear();
        popUp->addItem(QStringLiteral("No device"));
        popUp->addItem(QStringLiteral("Second Choice"), QStringLiteral("SECOND"));
        popUp->setCurrentIndex(1);
        clearLog();
        qsizetype from = writeCount(localAgent);
        c.action();
        EXPECT_EQ(settledWrites(localAgent, from), QStringList({name + QStringLiteral(" SECOND=On")}));
        EXPECT_EQ(logged(QStringLiteral("'Second Choice' selected")), c.logs);

        // Once the agent has answered (the dispatcher refills some pop-ups then), an entry without a name.
        ASSERT_TRUE(waitFor([&] { return switchOn(localAgent, name, QStringLiteral("SECOND")); }));
        settle();
        popUp->clear();
        popUp->addItem(QStringLiteral("No device"));
        popUp->setCurrentIndex(0);
        from = writeCount(localAgent);
        c.action();
        const QStringList none = settledWrites(localAgent, from);
        EXPECT_TRUE(none.isEmpty()) << none.join(u'|').toStdString();
        ASSERT_TRUE(deleteProperty(localAgent, name));
    }
}

// Without an agent a device switch still logs its choice and sends nothing; with the agent but without the property
// nothing is sent either.
TEST_F(ImagerActionsTest, DeviceSwitchLogsWithoutAnAgent)
{
    ASSERT_TRUE(bindAgent(panel, std::nullopt));
    panel->cameraPopUp->addItem(QStringLiteral("Lonely Camera"), QStringLiteral("Lonely Camera"));
    panel->cameraPopUp->setCurrentIndex(panel->cameraPopUp->count() - 1);
    const qsizetype from = writeCount(localAgent);
    panel->cameraAction(panel->cameraPopUp);
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("'Lonely Camera' selected")); }));
    ASSERT_TRUE(bindAgent(panel, localAgent));
    EXPECT_TRUE(settledWrites(localAgent, from).isEmpty());
}

// Each agent has its own stored prefix ("imagePrefix (" and the device name, "-" without an agent, "IMG" when none
// is stored); an agent of the same kind on another server does not show the local agent's prefix.
TEST_F(ImagerActionsTest, PrefixIsKeptPerAgent)
{
    const QString remote = remoteAgent();
    for (const QString &key : {QStringLiteral("imagePrefix (") + localAgent, QStringLiteral("imagePrefix (") + remote,
                               QStringLiteral("imagePrefix (-")})
        defaults().removeObject(key);
    ASSERT_TRUE(bindAgent(panel, localAgent));
    EXPECT_EQ(panel->imagePrefixField->text(), QStringLiteral("IMG"));
    panel->imagePrefixField->setText(QStringLiteral("M31"));
    panel->imagePrefixAction(panel->imagePrefixField);
    EXPECT_EQ(defaults().stringDefault(QStringLiteral("imagePrefix (Imager Agent"), {}), QStringLiteral("M31"));

    ASSERT_TRUE(bindAgent(panel, remote));
    EXPECT_EQ(panel->imagePrefixField->text(), QStringLiteral("IMG"));
    panel->imagePrefixField->setText(QStringLiteral("NGC7000"));
    panel->imagePrefixAction(panel->imagePrefixField);

    ASSERT_TRUE(bindAgent(panel, std::nullopt));
    EXPECT_EQ(panel->imagePrefixField->text(), QStringLiteral("IMG"));
    panel->imagePrefixField->setText(QStringLiteral("Flat"));
    panel->imagePrefixAction(panel->imagePrefixField);
    EXPECT_EQ(defaults().stringDefault(QStringLiteral("imagePrefix (-"), {}), QStringLiteral("Flat"));

    ASSERT_TRUE(bindAgent(panel, localAgent));
    EXPECT_EQ(panel->imagePrefixField->text(), QStringLiteral("M31"));
    ASSERT_TRUE(bindAgent(panel, remote));
    EXPECT_EQ(panel->imagePrefixField->text(), QStringLiteral("NGC7000"));
    ASSERT_TRUE(bindAgent(panel, localAgent));
}

// The synchronisation sheet's OK: "TRIGGER", the breakpoints off, the changed relations, "BARRIER", the breakpoints
// at every capture, in this order; unchanged boxes add no relation write. Cancel sends nothing.
TEST_F(ImagerActionsTest, SyncSheetWritesInOrder)
{
    const QString remote = remoteAgent();
    ASSERT_TRUE(bindAgent(panel, localAgent));
    ASSERT_TRUE(defineProperties(localAgent,
                                 QStringLiteral(R"([
      {"define": {"name": "AGENT_IMAGER_RESUME_CONDITION", "type": "switch", "perm": "rw", "rule": "one",
                  "items": [{"name": "MANUAL", "on": true}, {"name": "TRIGGER", "on": false},
                            {"name": "BARRIER", "on": false}]}},
      {"define": {"name": "AGENT_IMAGER_BREAKPOINT", "type": "switch", "perm": "rw", "rule": "any",
                  "items": [{"name": "PRE_BATCH", "on": false}, {"name": "PRE_CAPTURE", "on": false},
                            {"name": "POST_CAPTURE", "on": false}, {"name": "PRE_DELAY", "on": false},
                            {"name": "POST_DELAY", "on": false}, {"name": "POST_BATCH", "on": false}]}},
      {"define": {"name": "FILTER_RELATED_AGENT_LIST", "type": "switch", "perm": "rw", "rule": "any",
                  "items": [{"name": "%1", "on": false}]}}])")
                                         .arg(remote),
                                 {QString::fromLatin1(contract::kImagerResumeCondition),
                                  QString::fromLatin1(contract::kImagerBreakpoint),
                                  QString::fromLatin1(contract::kRelatedAgentList)}));
    // The dispatcher lists the related imager agents as the sheet's rows.
    ASSERT_TRUE(waitFor([&] { return panel->relatedImagerAgents.size() == 1; }));
    const QString trigger = QStringLiteral("AGENT_IMAGER_RESUME_CONDITION TRIGGER=On");
    const QString barrier = QStringLiteral("AGENT_IMAGER_RESUME_CONDITION BARRIER=On");
    const QString off = QStringLiteral("AGENT_IMAGER_BREAKPOINT PRE_BATCH=Off PRE_CAPTURE=Off POST_CAPTURE=Off "
                                       "PRE_DELAY=Off POST_DELAY=Off POST_BATCH=Off");
    const QString on = QStringLiteral("AGENT_IMAGER_BREAKPOINT PRE_BATCH=Off PRE_CAPTURE=On POST_CAPTURE=On "
                                      "PRE_DELAY=Off POST_DELAY=Off POST_BATCH=Off");

    answerDialogs({});
    panel->showSyncPanel(panel->syncButton);
    EXPECT_TRUE(panel->syncPanel->isVisible());
    QTableWidget *table = panel->relatedImagerAgentsTableView;
    ASSERT_EQ(table->rowCount(), 1);
    QCheckBox *box = table->cellWidget(0, 0)->findChild<QCheckBox *>();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), remote);
    EXPECT_FALSE(box->isChecked());
    qsizetype from = writeCount(localAgent);
    panel->syncOKAction(nullptr);
    EXPECT_FALSE(panel->syncPanel->isVisible());
    EXPECT_EQ(settledWrites(localAgent, from), QStringList({trigger, off, barrier, on}));

    // Ticked, then cancelled: nothing is sent.
    panel->showSyncPanel(panel->syncButton);
    box = table->cellWidget(0, 0)->findChild<QCheckBox *>();
    box->click();
    from = writeCount(localAgent);
    panel->syncCancelAction(nullptr);
    EXPECT_TRUE(settledWrites(localAgent, from).isEmpty());

    // Ticked and confirmed: the relation write comes between the two halves.
    panel->showSyncPanel(panel->syncButton);
    box = table->cellWidget(0, 0)->findChild<QCheckBox *>();
    if (!box->isChecked())
        box->click();
    ASSERT_TRUE(panel->relatedImagerAgents.front()->proposedValue);
    from = writeCount(localAgent);
    panel->syncOKAction(nullptr);
    EXPECT_EQ(settledWrites(localAgent, from),
              QStringList({trigger, off, QStringLiteral("FILTER_RELATED_AGENT_LIST %1=On").arg(remote), barrier, on}));
}

// Setup OK stores the folder and writes the dithering switch only to an agent that runs batches; the folder button
// leads through the chooser back to the sheet, confirmed or cancelled.
TEST_F(ImagerActionsTest, SetupSheetStoresTheFolderAndDithering)
{
    ASSERT_TRUE(bindAgent(panel, localAgent));
    ASSERT_TRUE(defineProperties(localAgent, QStringLiteral(R"({"define": {"name": "AGENT_PROCESS_FEATURES",
      "type": "switch", "perm": "rw", "rule": "any", "items": [{"name": "ENABLE_DITHERING", "on": false}]}})"),
                                 {QString::fromLatin1(contract::kProcessFeatures)}));
    QTemporaryDir chosen;
    ASSERT_TRUE(chosen.isValid());
    for (const bool batches : {false, true}) {
        SCOPED_TRACE(batches ? "with batches" : "without batches");
        if (batches) {
            ASSERT_TRUE(defineProperties(localAgent, QStringLiteral(R"({"define": {"name": "AGENT_IMAGER_BATCH",
              "type": "number", "perm": "rw", "items": [{"name": "EXPOSURE", "value": 1}]}})"),
                                         {QString::fromLatin1(contract::kImagerBatch)}));
        }
        defaults().setObject(QStringLiteral("downloadFolder"), QStringLiteral("/nonexistent/before"));
        answerDialogs({});
        panel->showSetupPanel(panel->setupButton);
        EXPECT_TRUE(panel->setupPanel->isVisible());
        EXPECT_EQ(panel->downloadFolderField->text(), QStringLiteral("/nonexistent/before"));

        // Cancelled, the chooser leaves the field; confirmed, it shows the folder; the sheet comes back each time.
        answerDialogs({cancelDialog()});
        panel->folderAction(nullptr);
        EXPECT_TRUE(waitFor([&] { return panel->setupPanel->isVisible(); }));
        EXPECT_EQ(panel->downloadFolderField->text(), QStringLiteral("/nonexistent/before"));
        answerDialogs({confirmFolder(chosen.path())});
        panel->folderAction(nullptr);
        EXPECT_TRUE(waitFor([&] { return panel->setupPanel->isVisible(); }));
        EXPECT_EQ(QDir(panel->downloadFolderField->text()), QDir(chosen.path()));

        panel->ditheringButton->setChecked(true);
        const qsizetype from = writeCount(localAgent);
        panel->setupOKAction(nullptr);
        EXPECT_FALSE(panel->setupPanel->isVisible());
        EXPECT_EQ(QDir(defaults().stringDefault(QStringLiteral("downloadFolder"), {})), QDir(chosen.path()));
        EXPECT_EQ(settledWrites(localAgent, from),
                  batches ? QStringList({QStringLiteral("AGENT_PROCESS_FEATURES ENABLE_DITHERING=On")})
                          : QStringList());
    }
    // Cancel stores nothing.
    panel->showSetupPanel(panel->setupButton);
    panel->downloadFolderField->setText(QStringLiteral("/elsewhere"));
    panel->setupCancelAction(nullptr);
    EXPECT_FALSE(panel->setupPanel->isVisible());
    EXPECT_EQ(QDir(defaults().stringDefault(QStringLiteral("downloadFolder"), {})), QDir(chosen.path()));
    ASSERT_TRUE(deleteProperty(localAgent, QString::fromLatin1(contract::kImagerBatch)));
}

// The bulb test: a disabled shutter pop-up is bulb; a shown one by its title; a hidden one only through the
// program pop-up; without either pop-up the exposure value times the exposure.
TEST_F(ImagerActionsTest, BulbExposureTruthTable)
{
    struct Case
    {
        const char *name;
        bool shutterEnabled;
        bool shutterHidden;
        const char *shutter; // selected title, or none
        const char *program;
        bool bulb;
    };
    const Case cases[] = {
            {"disabled shutter", false, false, "1/100", "Manual", true},
            {"shown bulb shutter", true, false, "Bulb", "Manual", true},
            {"shown BULB shutter", true, false, "BULB", nullptr, true},
            {"timed shutter", true, false, "1/100", "Manual", false},
            {"timed shutter, bulb program", true, false, "1/100", "bulb", true},
            {"hidden bulb shutter", true, true, "Bulb", "Manual", false},
            {"hidden bulb shutter, bulb program", true, true, "Bulb", "Bulb", true},
            {"nothing selected", true, false, nullptr, nullptr, false},
    };
    const auto fill = [](QComboBox *popUp, const char *title) {
        popUp->clear();
        popUp->addItems({QStringLiteral("Manual"), QStringLiteral("1/100"), QStringLiteral("Bulb"),
                         QStringLiteral("BULB"), QStringLiteral("bulb")});
        popUp->setCurrentIndex(title ? popUp->findText(QLatin1String(title)) : -1);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fill(panel->shutterPopUp, c.shutter);
        fill(panel->programPopUp, c.program);
        panel->shutterPopUp->setEnabled(c.shutterEnabled);
        panel->shutterPopUp->setHidden(c.shutterHidden);
        EXPECT_EQ(panel->isBulbExposure(), c.bulb);
    }
    panel->shutterPopUp->setHidden(false);
    panel->shutterPopUp->setEnabled(true);

    // A panel without the pop-ups counts every exposure as timed by its value.
    QPointer<QComboBox> shutter = panel->shutterPopUp;
    panel->shutterPopUp = nullptr;
    EXPECT_TRUE(panel->isBulbExposure());
    panel->shutterPopUp = shutter;
    panel->shutterPopUp->clear();
    panel->programPopUp->clear();
}

// Choosing another agent: the choice is logged, the solver told, the old agent's controls cleared and the new
// agent's replayed. What ran on the old agent (repeated previews, a capture, a process, saving and downloading) does
// not start on the new one: its replayed finished exposure and idle process start nothing. Choosing the same agent
// again changes nothing.
TEST_F(ImagerActionsTest, AgentChangeStartsNothingOnTheNewAgent)
{
    const QString remote = remoteAgent();
    ASSERT_TRUE(defineProperties(remote, QStringLiteral(R"([
      {"define": {"name": "CCD_EXPOSURE", "type": "number", "perm": "rw", "state": "ok",
                  "items": [{"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600, "step": 0}]}},
      {"define": {"name": "AGENT_START_PROCESS", "type": "switch", "perm": "rw", "rule": "any", "state": "idle",
                  "items": [{"name": "EXPOSURE_BATCH", "on": false}]}},
      {"define": {"name": "AGENT_IMAGER_DOWNLOAD_FILE", "type": "text", "perm": "rw",
                  "items": [{"name": "FILE", "value": ""}]}}])"),
                                 {QStringLiteral("CCD_EXPOSURE"), QString::fromLatin1(contract::kStartProcess),
                                  QString::fromLatin1(contract::kImagerDownloadFile)}));
    ASSERT_TRUE(bindAgent(panel, localAgent));
    defaults().setBool(QStringLiteral("autodownload"), true);
    panel->cameraPopUp->addItem(QStringLiteral("Old Camera"), QStringLiteral("Old Camera"));
    panel->repeatCapture = true;
    panel->captureInProgress = true;
    panel->processInProgress = true;
    panel->autofocusInProgress = true;
    panel->saveImages = true;
    panel->downloadImages = true;
    const int changes = session->agentChanges;
    const qsizetype from = writeCount(remote);

    ASSERT_TRUE(bindAgent(panel, remote));
    const QString selected = QStringLiteral("'%1' selected").arg(panel->agentPopUp->currentText());
    EXPECT_TRUE(waitFor([&] { return logged(selected); }));
    EXPECT_EQ(session->agentChanges, changes + 1);
    EXPECT_EQ(panel->cameraPopUp->findText(QStringLiteral("Old Camera")), -1);
    for (const bool flag : {panel->repeatCapture, panel->captureInProgress, panel->autofocusInProgress,
                            panel->saveImages, panel->downloadImages})
        EXPECT_FALSE(flag);
    EXPECT_EQ(settledWrites(remote, from), QStringList());

    // The same agent again: nothing happens, not even the log line or the solver's call.
    ASSERT_TRUE(bindAgent(panel, remote));
    EXPECT_EQ(session->agentChanges, changes + 1);
    defaults().removeObject(QStringLiteral("autodownload"));
    ASSERT_TRUE(bindAgent(panel, localAgent));
}

// The related-agent pop-ups: each writes only its own agents (the chosen one on, the others off), and the user's
// choice stands against the default that relates the agent of the same server, through later updates too.
TEST_F(ImagerActionsTest, RelatedAgentChoiceNamesOnlyItsAgentsAndStands)
{
    ASSERT_TRUE(bindAgent(panel, localAgent));
    ASSERT_TRUE(defineProperties(localAgent, QStringLiteral(R"({"define": {"name": "FILTER_RELATED_AGENT_LIST",
      "type": "switch", "perm": "rw", "rule": "any", "items": [{"name": "Mount Agent", "on": false},
                                                                {"name": "Guider Agent", "on": false}]}})"),
                                 {QString::fromLatin1(contract::kRelatedAgentList)}));
    const QString list = QString::fromLatin1(contract::kRelatedAgentList);
    // The defaults relate both agents of this server.
    ASSERT_TRUE(waitFor([&] {
        return switchOn(localAgent, list, QStringLiteral("Mount Agent")) &&
               switchOn(localAgent, list, QStringLiteral("Guider Agent"));
    }));
    settle();
    EXPECT_FALSE(panel->dispatch().mountDefault.chosenByUser());

    struct Step
    {
        QComboBox *popUp;
        std::optional<QString> chosen; // none: the "No … agent" entry
        QString written;
    };
    const Step steps[] = {
            {panel->relatedMountAgentPopUp, std::nullopt, QStringLiteral("FILTER_RELATED_AGENT_LIST Mount Agent=Off")},
            {panel->relatedGuiderAgentPopUp, std::nullopt,
             QStringLiteral("FILTER_RELATED_AGENT_LIST Guider Agent=Off")},
            {panel->relatedGuiderAgentPopUp, QStringLiteral("Guider Agent"),
             QStringLiteral("FILTER_RELATED_AGENT_LIST Guider Agent=On")},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.written.toStdString());
        const int index = step.chosen ? step.popUp->findData(*step.chosen) : 0;
        ASSERT_GE(index, 0);
        step.popUp->setCurrentIndex(index);
        const qsizetype from = writeCount(localAgent);
        if (step.popUp == panel->relatedMountAgentPopUp)
            panel->mountAgentAction(step.popUp);
        else
            panel->guiderAgentAction(step.popUp);
        EXPECT_EQ(settledWrites(localAgent, from), QStringList({step.written}));
        // The agent's answer refills the pop-ups; the choice stays and nothing more is written.
        ASSERT_TRUE(waitFor([&] {
            const QString item = step.popUp == panel->relatedMountAgentPopUp ? QStringLiteral("Mount Agent")
                                                                             : QStringLiteral("Guider Agent");
            return switchOn(localAgent, list, item) == step.chosen.has_value();
        }));
        settle();
        EXPECT_EQ(step.popUp->currentIndex(), step.chosen ? step.popUp->findData(*step.chosen) : 0);
        EXPECT_TRUE(settledWrites(localAgent, writeCount(localAgent)).isEmpty());
    }
    EXPECT_TRUE(panel->dispatch().mountDefault.chosenByUser());
    EXPECT_TRUE(panel->dispatch().guiderDefault.chosenByUser());
    EXPECT_FALSE(switchOn(localAgent, list, QStringLiteral("Mount Agent")));
}

// The window's load filled the batch combo boxes with the offered values as C-locale texts, and the cooler combo box
// with the Celsius targets; a second load changes nothing.
TEST_F(ImagerActionsTest, WindowLoadFillsTheOfferedValues)
{
    EXPECT_TRUE(panel->initialized);
    const auto entries = [](const QComboBox *combo) {
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    };
    EXPECT_EQ(entries(panel->exposureCombo),
              QStringList({"0.001", "0.01", "0.02", "0.05", "0.1", "0.2", "0.5", "1", "2", "5", "10", "30", "60", "120",
                           "180", "300", "600", "900"}));
    EXPECT_EQ(entries(panel->delayCombo),
              QStringList({"0", "0.5", "1", "2", "5", "10", "30", "60", "120", "180", "300", "600", "900"}));
    EXPECT_EQ(entries(panel->countCombo), QStringList({"1", "5", "10", "15", "20", "30", "50", "100"}));
    EXPECT_EQ(entries(panel->coolerCombo), ImagerAgentController::CELSIUS);
    panel->exposureCombo->setEditText(QStringLiteral("0.25"));
    panel->awakeFromNib();
    EXPECT_EQ(panel->exposureCombo->currentText(), QStringLiteral("0.25"));
    EXPECT_EQ(panel->exposureCombo->count(), 18);
}
