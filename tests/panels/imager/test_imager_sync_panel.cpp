// The imager panel's synchronisation sheet between the real local imager agent and the imager agent of a
// velnor-host: the box ticked for the remote agent turns the local agent into the controller of a synchronised
// capture (the relation, the barrier and the breakpoints at every capture), and a batch started on the local agent
// then runs on both agents.
#include "tests/panels/imager/PanelFixture.h"

#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "bus/VELNORDelegate.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "panels/imager/YQAgentController.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QTableWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <mutex>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

const QString agentDevice = QStringLiteral("Imager Agent");
const QString cameraDevice = QStringLiteral("Camera Simulator");

// Every state a device's "AGENT_START_PROCESS" was delivered in, in order (a short run may be busy for less than
// one turn of a waiting loop).
class SyncProcessStates : public VELNORDelegate
{
public:
    explicit SyncProcessStates(QString device)
        : m_device(std::move(device))
    {}
    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        if (property->device->name != m_device || property->name != QLatin1String(contract::kStartProcess))
            return;
        std::lock_guard lock(m_mutex);
        m_states.push_back(property->state());
    }
    std::vector<int> states()
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

private:
    const QString m_device;
    std::mutex m_mutex;
    std::vector<int> m_states;
};

// A 64 × 64 subframe in FITS, stored by the agent itself.
void prepareAgent(VELNOR *bus, const QString &agent)
{
    bus->changeNumbers(property(agent, QStringLiteral("CCD_FRAME")), {{QStringLiteral("LEFT"), 512},
                                                                      {QStringLiteral("TOP"), 512},
                                                                      {QStringLiteral("WIDTH"), 64},
                                                                      {QStringLiteral("HEIGHT"), 64}});
    bus->changeSwitch(property(agent, QStringLiteral("CCD_IMAGE_FORMAT")), QStringLiteral("FITS"), true);
    bus->changeSwitch(property(agent, QStringLiteral("CCD_UPLOAD_MODE")), QStringLiteral("LOCAL"), true);
}

} // namespace

TEST(ImagerSyncPanel, TickedAgentFollowsABatchOfTheBoundAgent)
{
    PanelSession &session =
            startSession({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator")});
    YQAgentController *panel = session.panel;
    VELNOR *bus = session.bus;
    ASSERT_TRUE(waitFor([&] { return panel->agent && panel->agent->name == agentDevice; }, std::chrono::seconds(60)));
    RemoteHost host = connectHost({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator")});
    ASSERT_FALSE(host.suffix.isEmpty());
    const QString remote = agentDevice + host.suffix;
    auto *remoteStates = new SyncProcessStates(remote);
    bus->addDelegate(remoteStates);

    // The remote agent with its own camera.
    ASSERT_TRUE(waitForProperty(remote, QString::fromLatin1(contract::kCcdList)));
    ASSERT_TRUE(waitFor([&] {
        const std::shared_ptr<Property> list = property(remote, QString::fromLatin1(contract::kCcdList));
        return list && list->itemNames.contains(cameraDevice);
    }));
    bus->changeSwitch(property(remote, QString::fromLatin1(contract::kCcdList)), cameraDevice, true);
    ASSERT_TRUE(waitForProperty(remote, QStringLiteral("CCD_FRAME")));
    ASSERT_TRUE(waitForProperty(remote, QString::fromLatin1(contract::kStartProcess)));
    prepareAgent(bus, remote);

    // The local agent's camera chosen in the panel.
    ASSERT_TRUE(waitFor([&] { return panel->cameraPopUp->findText(cameraDevice) >= 0; }));
    panel->cameraPopUp->setCurrentIndex(panel->cameraPopUp->findText(cameraDevice));
    panel->cameraAction(panel->cameraPopUp);
    ASSERT_TRUE(waitForProperty(agentDevice, QStringLiteral("CCD_FRAME")));
    prepareAgent(bus, agentDevice);
    QTemporaryDir folder;
    bus->changeTexts(property(agentDevice, QStringLiteral("CCD_LOCAL_MODE")),
                     {{QStringLiteral("DIR"), folder.path()}, {QStringLiteral("PREFIX"), QStringLiteral("Local_XXX")}});

    // The sheet lists the remote agent; its box ticked and confirmed.
    ASSERT_TRUE(waitFor([&] {
        for (const std::shared_ptr<SwitchItem> &item : std::as_const(panel->relatedImagerAgents))
            if (item && item->name == remote)
                return true;
        return false;
    }));
    answerDialogs({});
    panel->showSyncPanel(panel->syncButton);
    QTableWidget *table = panel->relatedImagerAgentsTableView;
    QCheckBox *ticked = nullptr;
    for (int row = 0; row < table->rowCount(); ++row)
        if (QCheckBox *box = table->cellWidget(row, 0) ? table->cellWidget(row, 0)->findChild<QCheckBox *>() : nullptr;
            box && box->text() == remote)
            ticked = box;
    ASSERT_TRUE(ticked);
    ticked->click();
    panel->syncOKAction(nullptr);
    ASSERT_TRUE(waitFor([&] {
        return switchOn(agentDevice, QString::fromLatin1(contract::kRelatedAgentList), remote) &&
               switchOn(agentDevice, QString::fromLatin1(contract::kImagerResumeCondition),
                        QStringLiteral("BARRIER")) &&
               switchOn(agentDevice, QString::fromLatin1(contract::kImagerBreakpoint), QStringLiteral("PRE_CAPTURE")) &&
               switchOn(agentDevice, QString::fromLatin1(contract::kImagerBreakpoint), QStringLiteral("POST_CAPTURE"));
    }));
    EXPECT_FALSE(switchOn(agentDevice, QString::fromLatin1(contract::kImagerBreakpoint), QStringLiteral("PRE_BATCH")));

    // A batch of two frames on the local agent runs on both.
    ASSERT_TRUE(setNumbers(
            agentDevice, QString::fromLatin1(contract::kImagerBatch),
            {{QStringLiteral("EXPOSURE"), 0.01}, {QStringLiteral("DELAY"), 0}, {QStringLiteral("COUNT"), 2}}));
    const std::shared_ptr<Property> process = property(agentDevice, QString::fromLatin1(contract::kStartProcess));
    ASSERT_TRUE(process);
    bus->changeSwitch(process, QStringLiteral("EXPOSURE"), true);
    ASSERT_TRUE(waitFor([&] { return process->state() == VELNOR_STATE_BUSY; }));
    ASSERT_TRUE(waitFor([&] { return process->state() != VELNOR_STATE_BUSY; }, std::chrono::seconds(120)));
    EXPECT_EQ(process->state(), VELNOR_STATE_OK);
    ASSERT_TRUE(waitFor(
            [&] {
                const std::vector<int> states = remoteStates->states();
                return std::find(states.begin(), states.end(), VELNOR_STATE_BUSY) != states.end() &&
                       property(remote, QString::fromLatin1(contract::kStartProcess))->state() != VELNOR_STATE_BUSY;
            },
            std::chrono::seconds(60)));
    EXPECT_EQ(property(remote, QString::fromLatin1(contract::kStartProcess))->state(), VELNOR_STATE_OK);
    EXPECT_EQ(QDir(folder.path()).entryList({QStringLiteral("Local_*.fits")}, QDir::Files).size(), 2);
}
