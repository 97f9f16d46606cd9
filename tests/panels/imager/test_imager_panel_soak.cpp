// Long runs of the imager panel with the real agents: every frame an agent stores or a camera
// delivers ends up exactly once, byte for byte, in the download folder, and nothing is left behind
// on a remote agent.

#include "bus/Settings.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "panels/imager/ImageDownloads.h"
#include "panels/imager/ImagerAgentController.h"
#include "tests/panels/imager/PanelFixture.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

const QString localAgent = QStringLiteral("Imager Agent");
const QString camera = QStringLiteral("Camera Simulator");
constexpr int frames = 200;

class SoakEnvironment : public ::testing::Environment
{
public:
    // Starts one panel session for the whole program, before the first test. The wait lets the
    // panel bind to the local agent, so the tests begin from a known selection.
    void SetUp() override
    {
        PanelSession &s = startSession({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator")});
        ASSERT_TRUE(waitFor([&] { return s.panel->agent && s.panel->agent->name == localAgent; },
                            std::chrono::seconds(60)));
    }
};

// GoogleTest takes ownership of the environment, so nothing here may delete it. Registering it
// from a static initializer puts it in place before the tests are run.
const auto *environment = ::testing::AddGlobalTestEnvironment(new SoakEnvironment);

YQAgentController &panel()
{
    return *session().panel;
}

// zlib takes the length as a `uInt`, so the cast is exact only for frames below 4 GiB.
quint32 crcOf(const QByteArray &bytes)
{
    return static_cast<quint32>(
            crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), static_cast<uInt>(bytes.size())));
}

// The CRC-32 of every file in `folder`, counted (a file doubled counts twice).
std::map<quint32, int> filesByCrc(const QString &folder, int *count)
{
    // Two files with equal bytes give one key with the value 2 and raise `count` by 2, so a
    // doubled download differs from the journal in both results.
    std::map<quint32, int> crcs;
    *count = 0;
    // Only the folder itself is listed, not its subfolders. Hidden files are included, so a
    // leftover dot file counts as an extra one.
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
        QFile file(info.filePath());
        // A file that can't be opened is missing from both the map and the count, so it surfaces
        // later as a mismatch with the journal.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        ++crcs[crcOf(file.readAll())];
        ++*count;
    }
    return crcs;
}

// The CRC-32 of every frame the journals under `base` record with `event`.
std::map<quint32, int> journalled(const QString &base, const QString &event, int *count)
{
    std::map<quint32, int> crcs;
    *count = 0;
    QDirIterator it(base, {QStringLiteral("*.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // The piece after a final newline is empty and parses to an empty object. Its event reads
        // as an empty text, so it is skipped like a record of another event.
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            if (record.value(QStringLiteral("event")).toString() != event)
                continue;
            // A double holds every 32-bit value exactly, while `toInt()` would give 0 for a CRC
            // above 2147483647.
            ++crcs[static_cast<quint32>(record.value(QStringLiteral("crc32")).toDouble())];
            ++*count;
        }
    }
    return crcs;
}

// Counts from the last `clearLog()`, so a caller that wants one run's downloads clears the log
// first.
int downloadsFinished()
{
    int count = 0;
    for (const LogLine &line : logLines())
        count += line.text == QStringLiteral("Download finished");
    return count;
}

// True for any state but busy, including before the first start, so callers wait for
// `processRuns()` first. With the property absent both functions return false; they are not
// opposites.
bool processEnded(const QString &agent)
{
    const std::shared_ptr<Property> start = property(agent, QString::fromLatin1(contract::kStartProcess));
    return start && start->state() != VELNOR_STATE_BUSY;
}

bool processRuns(const QString &agent)
{
    const std::shared_ptr<Property> start = property(agent, QString::fromLatin1(contract::kStartProcess));
    return start && start->state() == VELNOR_STATE_BUSY;
}

TEST(ImagerPanelSoak, ARemoteBatchIsDownloadedWholeOnceItEnds)
{
    RemoteHost remote = connectHost({QStringLiteral("velnor_ccd_simulator"), QStringLiteral("velnor_agent_imager")});
    ASSERT_GT(remote.host->port(), 0);
    const QString agent = localAgent + remote.suffix;
    // The entry is found by its data, the full agent name with the host suffix, and then chosen by
    // its visible text.
    ASSERT_TRUE(waitFor([&] { return panel().agentPopUp->findData(agent) >= 0; }, std::chrono::seconds(60)));
    choose(panel().agentPopUp, panel().agentPopUp->itemText(panel().agentPopUp->findData(agent)));
    ASSERT_TRUE(panel().agent && panel().agent->name == agent);
    ASSERT_TRUE(shrinkChip(camera + remote.suffix, 64, 48));
    // The remote agent is given the camera's plain name, although the panel's side reaches the
    // same device with the host suffix.
    ASSERT_TRUE(setSwitch(agent, QString::fromLatin1(contract::kCcdList), camera));
    ASSERT_TRUE(setNumbers(
            agent, QString::fromLatin1(contract::kImagerBatch),
            {{QStringLiteral("EXPOSURE"), 0.01}, {QStringLiteral("DELAY"), 0}, {QStringLiteral("COUNT"), frames}}));
    ASSERT_TRUE(waitFor([] { return panel().recordExposureBatchButton->isEnabled(); }));

    QTemporaryDir folder;
    defaults().setObject(QStringLiteral("autodownload"), true);
    defaults().setObject(QStringLiteral("downloadFolder"), folder.path());
    answerDialogs({confirmFolder(folder.path())});
    clearLog();
    panel().startExposureAction();
    ASSERT_TRUE(waitFor([&] { return processRuns(agent); }));
    ASSERT_TRUE(waitFor([&] { return processEnded(agent); }, std::chrono::seconds(600)));
    ASSERT_TRUE(waitFor([] { return downloadsFinished() > 0; }, std::chrono::seconds(600)));
    // Leaves time for a second "Download finished" or a late file to appear before the exact
    // counts are compared.
    settle(500);
    defaults().removeObject(QStringLiteral("autodownload"));

    int saved = 0, downloaded = 0;
    const std::map<quint32, int> stored = journalled(remote.cache, QStringLiteral("saved"), &saved);
    const std::map<quint32, int> files = filesByCrc(folder.path(), &downloaded);
    // With 200 frames the bound is 180, so at least 181 must be stored. Without it, the equalities
    // below would also hold for two empty sets.
    EXPECT_GT(saved, frames * 9 / 10);
    EXPECT_EQ(downloaded, saved);
    EXPECT_EQ(files, stored) << "each stored frame downloaded once, byte for byte";
    EXPECT_EQ(downloadsFinished(), 1);
    const std::shared_ptr<Property> list = property(agent, QString::fromLatin1(contract::kImagerDownloadFiles));
    ASSERT_TRUE(list);
    // One item stays in the list when no files remain, so the empty state is 1, not 0.
    EXPECT_EQ(list->itemNames.size(), 1) << "nothing is left on the agent";
    EXPECT_FALSE(panel().downloading.has_value());
}

TEST(ImagerPanelSoak, ALocalAgentWithARemoteCameraHasEveryFrameSavedByThePanel)
{
    RemoteHost remote = connectHost({QStringLiteral("velnor_ccd_simulator")});
    ASSERT_GT(remote.host->port(), 0);
    const QString remoteCamera = camera + remote.suffix;
    ASSERT_TRUE(shrinkChip(remoteCamera, 64, 48));
    // The test above leaves the panel on the remote agent, but when this test runs alone the local
    // one is already bound.
    if (!panel().agent || panel().agent->name != localAgent)
        choose(panel().agentPopUp, QStringLiteral("VELNOR Y2"));
    ASSERT_TRUE(panel().agent && panel().agent->name == localAgent);
    // The remote camera has to appear in the local agent's own list before it can be selected
    // there.
    ASSERT_TRUE(waitFor([&] {
        const std::shared_ptr<Property> list = property(localAgent, QString::fromLatin1(contract::kCcdList));
        return list && list->item<SwitchItem>(remoteCamera);
    }));
    ASSERT_TRUE(setSwitch(localAgent, QString::fromLatin1(contract::kCcdList), remoteCamera));
    ASSERT_TRUE(setNumbers(
            localAgent, QString::fromLatin1(contract::kImagerBatch),
            {{QStringLiteral("EXPOSURE"), 0.01}, {QStringLiteral("DELAY"), 0}, {QStringLiteral("COUNT"), frames}}));
    ASSERT_TRUE(waitFor([] { return panel().recordExposureBatchButton->isEnabled(); }));

    QTemporaryDir folder;
    answerDialogs({confirmFolder(folder.path())});
    const QString journalBase = QString::fromLocal8Bit(qgetenv("VELNOR_CACHE_BASE"));
    int publishedBefore = 0;
    // The journals may already hold frames from earlier runs, so they are tallied before the start
    // and subtracted afterwards.
    const std::map<quint32, int> earlier = journalled(journalBase, QStringLiteral("published"), &publishedBefore);
    panel().startExposureAction();
    ASSERT_TRUE(waitFor([] { return processRuns(localAgent); }));
    // Both are checked while the batch runs: the panel is saving the images, and the agent's
    // upload mode hands them to the client.
    EXPECT_TRUE(panel().saveImages);
    EXPECT_TRUE(switchOn(localAgent, QStringLiteral("CCD_UPLOAD_MODE"), QStringLiteral("CLIENT")));
    ASSERT_TRUE(waitFor([] { return processEnded(localAgent); }, std::chrono::seconds(600)));
    // The process can end before the last files are written, so the folder is read only after the
    // panel's file work is done.
    panel().downloads().waitForFiles();
    settle(500);

    int published = 0, saved = 0;
    std::map<quint32, int> delivered = journalled(journalBase, QStringLiteral("published"), &published);
    // A CRC seen 2 times before and 3 times now leaves 1. One seen 2 times in both leaves 0 and is
    // erased, since a key with a zero count would make the map differ from `files`.
    for (const auto &[crc, count] : earlier)
        if ((delivered[crc] -= count) == 0)
            delivered.erase(crc);
    const std::map<quint32, int> files = filesByCrc(folder.path(), &saved);
    EXPECT_GT(published - publishedBefore, frames * 9 / 10);
    EXPECT_EQ(saved, published - publishedBefore);
    EXPECT_EQ(files, delivered) << "each delivered frame saved once, byte for byte";
    // Accepts either name for the first frame, as long as its number is 001.
    EXPECT_TRUE(QFile::exists(folder.filePath(QStringLiteral("IMG_001.fits"))) ||
                !QDir(folder.path()).entryList({QStringLiteral("*_001.fits")}).isEmpty());
}

} // namespace
