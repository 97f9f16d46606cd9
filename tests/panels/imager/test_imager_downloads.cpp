// The download cycle of the files a remote imager agent keeps: the real agent on a velnor-host
// (fetch, save renumbered, delete each after its write; automatic download at the end of a batch),
// and a scripted "Imager Agent" on a second server for what no real agent does on demand (a
// hostile file name, a replayed delivery, a failed save, an agent change mid-cycle).

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "panels/imager/ImageDownloads.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/imager/YQAgentController.h"
#include "tests/panels/imager/PanelFixture.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

const QString downloadAgent = QStringLiteral("Imager Agent");

QStringList downloadedFiles(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// Binds the panel to the agent device of that name through the agent pop-up.
void downloadBind(YQAgentController *panel, const QString &device)
{
    const auto index = [panel, &device] {
        for (int i = 0; i < panel->agentPopUp->count(); ++i)
            if (panel->agentItemName(i) == device)
                return i;
        return -1;
    };
    ASSERT_TRUE(waitFor([&index] { return index() >= 0; })) << device.toStdString();
    choose(panel->agentPopUp, panel->agentPopUp->itemText(index()));
    ASSERT_TRUE(waitFor([panel, &device] { return panel->agent && panel->agent->name == device; }));
}

int downloadLogCount(const QString &line)
{
    int count = 0;
    for (const LogLine &entry : logLines())
        if (entry.text == line)
            ++count;
    return count;
}

// The files an agent lists (its first item is not a file).
QStringList downloadListed(const QString &device)
{
    const std::shared_ptr<Property> files = property(device, QString::fromLatin1(contract::kImagerDownloadFiles));
    return files ? files->itemNames.mid(1) : QStringList();
}

// --- the real agent on another server ---------------------------------------------------------------

class RemoteDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session = &startSession({});
        panel = session->panel;
        // Display pictures on the CPU: the OpenCL stretch compiles its kernel on a pool thread, and a
        // test process that ends meanwhile crashes in the compiler's teardown.
        defaults().setObject(QStringLiteral("useGPU"), false);
        host = connectHost({QStringLiteral("velnor_ccd_simulator"), QStringLiteral("velnor_agent_imager")});
        agentName = downloadAgent + host.suffix;
        downloadBind(panel, agentName);
        const QString camera = QStringLiteral("Camera Simulator") + host.suffix;
        ASSERT_TRUE(waitForProperty(camera, QStringLiteral("SIMULATOR_CHIP")));
        ASSERT_TRUE(shrinkChip(camera, 32, 32));
        ASSERT_TRUE(waitFor([this] {
            for (int i = 0; i < panel->cameraPopUp->count(); ++i)
                if (panel->cameraPopUp->itemText(i).startsWith(QStringLiteral("Camera Simulator")))
                    return true;
            return false;
        }));
        for (int i = 0; i < panel->cameraPopUp->count(); ++i)
            if (panel->cameraPopUp->itemText(i).startsWith(QStringLiteral("Camera Simulator"))) {
                choose(panel->cameraPopUp, panel->cameraPopUp->itemText(i));
                break;
            }
        ASSERT_TRUE(waitFor(
                [this] { return panel->agentProperty(QString::fromLatin1(contract::kImagerBatch)) != nullptr; }));
        ASSERT_TRUE(folder.isValid());
    }

    // A batch on the remote agent, its files left there.
    void runBatch(int count)
    {
        panel->exposureCombo->setEditText(QStringLiteral("0.01"));
        panel->numberFieldAction(panel->exposureCombo);
        panel->delayCombo->setEditText(QStringLiteral("0"));
        panel->numberFieldAction(panel->delayCombo);
        panel->countCombo->setEditText(QString::number(count));
        panel->numberFieldAction(panel->countCombo);
        ASSERT_TRUE(waitFor([this, count] {
            return number(agentName, QString::fromLatin1(contract::kImagerBatch), QStringLiteral("COUNT")) == count;
        }));
        panel->startExposureAction();
        ASSERT_TRUE(waitFor([this] {
            return switchOn(agentName, QString::fromLatin1(contract::kStartProcess), QStringLiteral("EXPOSURE"));
        }));
        ASSERT_TRUE(waitFor(
                [this] {
                    const std::shared_ptr<Property> start =
                            property(agentName, QString::fromLatin1(contract::kStartProcess));
                    return start && start->state() != VELNOR_STATE_BUSY && !panel->processInProgress;
                },
                std::chrono::seconds(60)));
    }

    PanelSession *session = nullptr;
    YQAgentController *panel = nullptr;
    RemoteHost host;
    QString agentName;
    QTemporaryDir folder;
};

// The download button fetches every file, saves it renumbered from 001, deletes it on the agent
// after the write, and ends with "Download finished".
TEST_F(RemoteDownloadTest, DownloadFetchesSavesAndDeletesEachFile)
{
    runBatch(3);
    EXPECT_TRUE(panel->downloadImages);
    ASSERT_TRUE(waitFor([this] { return downloadListed(agentName).size() == 3; }));
    const QStringList kept = downloadListed(agentName);

    // A file of the same name in the folder: the download takes the next number.
    QFile taken(folder.filePath(kept.first()));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.close();

    answerDialogs({confirmFolder(folder.path())});
    panel->downloadAction();
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("Download finished")); }, std::chrono::seconds(60)));
    panel->downloads().waitForFiles();
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel->downloading.has_value());
    EXPECT_TRUE(downloadListed(agentName).isEmpty());
    const QStringList files = downloadedFiles(folder.path());
    EXPECT_EQ(files.size(), 4) << files.join(u' ').toStdString();
    for (const QString &name : kept) {
        EXPECT_TRUE(logged(name + QStringLiteral(" downloaded"))) << name.toStdString();
    }
    int fits = 0;
    for (const QString &name : files) {
        QFile file(folder.filePath(name));
        if (file.size() == 0)
            continue;
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.read(6) == "SIMPLE") << name.toStdString();
        ++fits;
    }
    EXPECT_EQ(fits, 3);
    // The first agent name was taken in the folder: every file took the first free number from 001.
    const QString stem = kept.first().left(kept.first().lastIndexOf(QLatin1Char('_')));
    EXPECT_EQ(files, (QStringList{stem + QStringLiteral("_001.fits"), stem + QStringLiteral("_002.fits"),
                                  stem + QStringLiteral("_003.fits"), stem + QStringLiteral("_004.fits")}));
}

// "autodownload" fetches the files when a remote batch ends, and not when the process that ended
// was an autofocus.
TEST_F(RemoteDownloadTest, AutodownloadAfterBatchNotAfterAutofocus)
{
    defaults().setObject(QStringLiteral("autodownload"), true);
    answerDialogs({confirmFolder(folder.path())});
    runBatch(2);
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("Download finished")); }, std::chrono::seconds(60)));
    panel->downloads().waitForFiles();
    QCoreApplication::processEvents();
    EXPECT_EQ(downloadedFiles(folder.path()).size(), 2);
    EXPECT_TRUE(downloadListed(agentName).isEmpty());

    // The panel takes the next process for its autofocus: its end starts no download.
    const size_t sheets = dialogsSeen().size();
    panel->autofocusInProgress = true;
    runBatch(1);
    ASSERT_TRUE(waitFor([this] { return downloadListed(agentName).size() == 1; }));
    EXPECT_FALSE(panel->autofocusInProgress);
    EXPECT_EQ(dialogsSeen().size(), sheets);
    EXPECT_FALSE(panel->downloading.has_value());
    EXPECT_EQ(downloadLogCount(QStringLiteral("Download finished")), 1);
    defaults().setObject(QStringLiteral("autodownload"), false);
}

// A prefix whose names the agent's file list could not hold whole: the agent refuses it when the batch starts,
// the log says why, and the batch is stored under the prefix the agent kept, each file listed by its own name and
// downloaded.
TEST_F(RemoteDownloadTest, APrefixTheAgentCannotListIsRefusedAndTheLogSaysWhy)
{
    const QString kept = text(agentName, QStringLiteral("CCD_LOCAL_MODE"), QStringLiteral("PREFIX"));
    panel->imagePrefixField->setText(QString(150, QLatin1Char('M')));
    panel->imagePrefixAction(panel->imagePrefixField);
    runBatch(1);
    const QString refused = agentName + QStringLiteral(": PREFIX refused: its file names would be up to ");
    ASSERT_TRUE(waitFor([&refused] {
        for (const LogLine &line : logLines())
            if (line.text.startsWith(refused) && line.text.contains(QStringLiteral("127")))
                return true;
        return false;
    })) << refused.toStdString();
    EXPECT_EQ(text(agentName, QStringLiteral("CCD_LOCAL_MODE"), QStringLiteral("PREFIX")), kept);
    ASSERT_TRUE(waitFor([this] { return downloadListed(agentName).size() == 1; }));
    const QString name = downloadListed(agentName).first();
    EXPECT_LE(name.toUtf8().size(), 127);

    answerDialogs({confirmFolder(folder.path())});
    panel->downloadAction();
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("Download finished")); }, std::chrono::seconds(60)));
    panel->downloads().waitForFiles();
    QCoreApplication::processEvents();
    EXPECT_TRUE(logged(name + QStringLiteral(" downloaded"))) << name.toStdString();
    EXPECT_EQ(downloadedFiles(folder.path()).size(), 1);
    EXPECT_TRUE(downloadListed(agentName).isEmpty());
}

// --- a scripted agent on another server -----------------------------------------------------------------

const char *const downloadScript = R"([
 {"echo": false},
 {"define": {"name": "AGENT_IMAGER_DOWNLOAD_FILES", "type": "switch", "perm": "rw", "state": "ok", "rule": "any",
   "items": [{"name": "REFRESH", "on": false}, {"name": "../x.fits", "on": false}, {"name": "ok.fits", "on": false}]}},
 {"define": {"name": "AGENT_IMAGER_DOWNLOAD_FILE", "type": "text", "perm": "rw", "state": "idle",
   "items": [{"name": "FILE", "value": ""}]}},
 {"define": {"name": "AGENT_IMAGER_DOWNLOAD_IMAGE", "type": "blob", "perm": "ro", "state": "idle",
   "items": [{"name": "IMAGE", "format": ".fits", "base64": ""}]}},
 {"define": {"name": "AGENT_IMAGER_DELETE_FILE", "type": "text", "perm": "rw", "state": "idle",
   "items": [{"name": "FILE", "value": ""}]}},
 {"define": {"name": "CCD_EXPOSURE", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600, "step": 0}]}}
])";

// "fresh" in base64: what the scripted agent delivers.
const QString deliveredBase64 = QStringLiteral("ZnJlc2g=");

class ScriptedDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Listed so that the velnor-host finds the module in the bundle (only simulators load here).
        session = &startSession({QStringLiteral("imager_test_device")});
        panel = session->panel;
        // Display pictures on the CPU: the OpenCL stretch compiles its kernel on a pool thread, and a
        // test process that ends meanwhile crashes in the compiler's teardown.
        defaults().setObject(QStringLiteral("useGPU"), false);
        host = connectHost({QStringLiteral("imager_test_device")});
        agentName = downloadAgent + host.suffix;
        ASSERT_TRUE(waitForProperty(agentName, QStringLiteral("TEST_CONTROL")));
        ASSERT_TRUE(script(agentName, QString::fromLatin1(downloadScript)));
        ASSERT_TRUE(waitFor(
                [this] { return property(agentName, QString::fromLatin1(contract::kImagerDeleteFile)) != nullptr; }));
        downloadBind(panel, agentName);
        ASSERT_TRUE(folder.isValid());
    }

    // Starts the cycle and waits for the panel's request of ok.fits.
    void startCycle(const QString &path)
    {
        answerDialogs({confirmFolder(path)});
        panel->downloadAction();
        ASSERT_TRUE(waitFor([this] {
            return received(agentName).contains(QStringLiteral("AGENT_IMAGER_DOWNLOAD_FILE FILE=ok.fits"));
        }));
        EXPECT_EQ(panel->downloading, QStringLiteral("ok.fits"));
    }

    // The agent names the file, then delivers it.
    void deliver(bool announce)
    {
        if (announce) {
            ASSERT_TRUE(script(agentName,
                               QStringLiteral(R"({"update": {"name": "AGENT_IMAGER_DOWNLOAD_FILE", "state": "busy",
                     "items": [{"name": "FILE", "value": "ok.fits"}]}})")));
        }
        ASSERT_TRUE(
                script(agentName, QStringLiteral(R"({"update": {"name": "AGENT_IMAGER_DOWNLOAD_IMAGE", "state": "ok",
                 "items": [{"name": "IMAGE", "format": ".fits", "base64": "%1"}]}})")
                                          .arg(deliveredBase64)));
    }

    // Every update scripted so far reached the panel: one sent after them did.
    void flushScript()
    {
        ++marks;
        ASSERT_TRUE(script(agentName, QStringLiteral(R"({"define": {"name": "MARK_%1", "type": "number", "perm": "ro",
                 "state": "ok", "items": [{"name": "N", "value": 1}]}})")
                                              .arg(marks)));
        const QString mark = QStringLiteral("MARK_%1").arg(marks);
        ASSERT_TRUE(waitFor([this, &mark] { return property(agentName, mark) != nullptr; }));
        panel->downloads().waitForFiles();
        QCoreApplication::processEvents();
    }

    PanelSession *session = nullptr;
    YQAgentController *panel = nullptr;
    RemoteHost host;
    QString agentName;
    QTemporaryDir folder;
    int marks = 0;
};

// A listed name that is not a plain file name is refused: never asked for, saved or deleted. A
// delivery before the agent named the file is not saved; the named one is, then deleted.
TEST_F(ScriptedDownloadTest, HostileNameRefusedAndOnlyAnnouncedDeliverySaved)
{
    velnor_set_log_level(0);
    startCycle(folder.path());
    // The refusal was logged before the request went out; its line reaches the log window on a
    // later turn of the event loop, which the request may beat to the agent.
    logBarrier();
    EXPECT_FALSE(logged(QStringLiteral("Download started")));
    EXPECT_TRUE(received(agentName).filter(QStringLiteral("../x.fits")).isEmpty());
    bool refusedInRed = false;
    for (const LogLine &line : logLines())
        refusedInRed =
                refusedInRed || (line.text.contains(QStringLiteral("../x.fits")) && line.color == systemRedColor());
    EXPECT_TRUE(refusedInRed);

    // Delivered before the agent named the file: another client's, or a replay.
    deliver(false);
    flushScript();
    EXPECT_TRUE(downloadedFiles(folder.path()).isEmpty());
    EXPECT_TRUE(received(agentName).filter(QString::fromLatin1(contract::kImagerDeleteFile)).isEmpty());

    deliver(true);
    ASSERT_TRUE(waitFor(
            [this] { return received(agentName).contains(QStringLiteral("AGENT_IMAGER_DELETE_FILE FILE=ok.fits")); }));
    QFile saved(folder.filePath(QStringLiteral("ok.fits")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("fresh"));
    EXPECT_TRUE(logged(QStringLiteral("ok.fits downloaded")));

    // The same delivery again while the deletion runs: nothing more is saved.
    deliver(true);
    flushScript();
    EXPECT_EQ(downloadedFiles(folder.path()), QStringList{QStringLiteral("ok.fits")});

    // The agent deletes it and lists what is left: the refused name only.
    ASSERT_TRUE(script(agentName, QStringLiteral(R"([{"delete": "AGENT_IMAGER_DOWNLOAD_FILES"},
        {"define": {"name": "AGENT_IMAGER_DOWNLOAD_FILES", "type": "switch", "perm": "rw", "state": "ok", "rule": "any",
          "items": [{"name": "REFRESH", "on": false}, {"name": "../x.fits", "on": false}]}},
        {"update": {"name": "AGENT_IMAGER_DELETE_FILE", "state": "ok", "items": [{"name": "FILE", "value": "ok.fits"}]}}])")));
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("Download finished")); }));
    EXPECT_FALSE(panel->downloading.has_value());
    EXPECT_TRUE(received(agentName).filter(QStringLiteral("../x.fits")).isEmpty());
    EXPECT_FALSE(QFile::exists(QFileInfo(folder.path()).dir().filePath(QStringLiteral("x.fits"))));
    EXPECT_EQ(downloadedFiles(folder.path()), QStringList{QStringLiteral("ok.fits")});
}

// A save that fails ends the cycle: the failure is logged, the file stays on the agent, and the
// download button is enabled again.
TEST_F(ScriptedDownloadTest, FailedSaveEndsCycle)
{
    const QString readOnly = folder.filePath(QStringLiteral("ro"));
    ASSERT_TRUE(QDir().mkpath(readOnly));
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), readOnly, readOnly}) != 0)
        GTEST_SKIP() << "no bind mount here";
    const bool remounted = QProcess::execute(QStringLiteral("mount"),
                                             {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), readOnly}) == 0;
    QFile probe(readOnly + QStringLiteral("/probe"));
    if (!remounted || probe.open(QIODevice::WriteOnly)) {
        QProcess::execute(QStringLiteral("umount"), {readOnly});
        GTEST_SKIP() << "no read-only mount here";
    }

    startCycle(readOnly);
    deliver(true);
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("Download of ok.fits failed")); }));
    bool failureInRed = false, saveFailure = false;
    for (const LogLine &line : logLines()) {
        failureInRed = failureInRed || (line.text == QStringLiteral("Download of ok.fits failed") &&
                                        line.color == systemRedColor() && line.speak);
        saveFailure = saveFailure || line.text.startsWith(QStringLiteral("Failed to save image to ") + readOnly);
    }
    EXPECT_TRUE(failureInRed);
    EXPECT_TRUE(saveFailure);
    flushScript();
    EXPECT_FALSE(panel->downloading.has_value());
    EXPECT_TRUE(panel->imagesToDownload.isEmpty());
    EXPECT_TRUE(received(agentName).filter(QString::fromLatin1(contract::kImagerDeleteFile)).isEmpty());
    EXPECT_TRUE(panel->downloadButton->isEnabled());
    QProcess::execute(QStringLiteral("umount"), {readOnly});
}

// An ALERT on the requested file ends the cycle with the failure logged.
TEST_F(ScriptedDownloadTest, AlertOnRequestEndsCycle)
{
    // At the bus library's log level 1 the start is announced, in orange and spoken.
    velnor_set_log_level(1);
    startCycle(folder.path());
    velnor_set_log_level(0);
    // Log lines reach the log through the event loop: waited for, not read at once.
    EXPECT_TRUE(waitFor([] {
        for (const LogLine &line : logLines())
            if (line.text == QStringLiteral("Download started") && line.color == systemOrangeColor() && line.speak)
                return true;
        return false;
    }));
    ASSERT_TRUE(script(agentName, QStringLiteral(R"({"update": {"name": "AGENT_IMAGER_DOWNLOAD_FILE", "state": "alert",
             "items": [{"name": "FILE", "value": "ok.fits"}]}})")));
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("Download of ok.fits failed")); }));
    EXPECT_FALSE(panel->downloading.has_value());
    deliver(true);
    flushScript();
    EXPECT_TRUE(downloadedFiles(folder.path()).isEmpty());
    EXPECT_TRUE(received(agentName).filter(QString::fromLatin1(contract::kImagerDeleteFile)).isEmpty());
}

// Choosing another agent mid-cycle ends the cycle; the old agent's delivery saves nothing.
TEST_F(ScriptedDownloadTest, AgentChangeEndsCycle)
{
    startCycle(folder.path());
    choose(panel->agentPopUp, panel->agentPopUp->itemText(0));
    ASSERT_TRUE(waitFor([this] { return !panel->agent; }));
    EXPECT_FALSE(panel->downloading.has_value());
    EXPECT_TRUE(panel->imagesToDownload.isEmpty());
    deliver(true);
    flushScript();
    EXPECT_TRUE(downloadedFiles(folder.path()).isEmpty());
    EXPECT_TRUE(received(agentName).filter(QString::fromLatin1(contract::kImagerDeleteFile)).isEmpty());
}

bool fileManagerOnTheSessionBus()
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return false;
    const QString name = QStringLiteral("org.freedesktop.FileManager1");
    const QDBusReply<QStringList> startable = session.interface()->call(QStringLiteral("ListActivatableNames"));
    return session.interface()->isServiceRegistered(name).value() || startable.value().contains(name);
}

// The folder button shows the download folder: through the file manager's D-Bus service when there
// is one, else through the desktop's handler of the folder's URL.
class DownloadFolderOpened : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

TEST_F(ScriptedDownloadTest, OpenFolderFallsBackToTheDesktop)
{
    if (fileManagerOnTheSessionBus())
        GTEST_SKIP() << "a file manager on this session bus would answer";
    DownloadFolderOpened opened;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    defaults().setObject(QStringLiteral("downloadFolder"), folder.path());
    panel->openFolderAction();
    ASSERT_TRUE(waitFor([&opened] { return !opened.urls.isEmpty(); }));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
}

} // namespace

#include "test_imager_downloads.moc"
