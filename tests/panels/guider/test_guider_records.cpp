// The guiding record as the panel runs it: the folder asked for in a sheet, the file named by the
// panel's clock and its header, rows from the panel and from the agent's statistics each on disk when
// written, a second record in the same second that asks before it replaces anything, and the record
// closing when the agent can no longer feed it. The scripted test device plays "Guider Agent".

#include "bus/Colors.h"
#include "bus/Property.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuidingRecord.h"
#include "tests/panels/guider/GuiderPanelFixture.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

namespace contract = velnor::contract;

using namespace guidertest;

namespace {

const QString recordsAgent = QStringLiteral("Guider Agent");
const QString recordsHeader =
        QStringLiteral("Timestamp,X Dif,Y Dif,RA Dif,Dec Dif,Ra Correction,Dec Correction,Dithering\n");
// The panel's clock in these tests: every record and row is stamped with it.
const QDateTime recordsTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
const QString recordsFileName = QStringLiteral("/20260304_050607.csv");
const QString recordsStamp = QStringLiteral("2026-03-04 05:06:07.089");

QString recordsContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("(no file)");
}

int recordsCreatedLines()
{
    int count = 0;
    for (const LogLine &line : logLines())
        if (line.text.endsWith(QLatin1String(" created")))
            ++count;
    return count;
}

// Every line logged so far has reached the log: one logged after them arrives after them.
void recordsLogBarrier()
{
    static int serial = 0;
    const QString line = QStringLiteral("records log barrier %1").arg(++serial);
    session().bus->logMessage(line);
    ASSERT_TRUE(waitFor([&line] { return logged(line); }));
}

class GuiderRecords : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The record's texts follow the locale the panel was made in: English, "," between fields.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        session = &startSession({QStringLiteral("imager_test_device")},
                                {QStringLiteral("VELNOR_TEST_DEVICE=") + recordsAgent});
        panel = session->panel;
        panel->clock = [] {
            return recordsTime;
        };
        ASSERT_TRUE(waitFor([this] { return panel->agent && panel->agent->name == recordsAgent; },
                            std::chrono::seconds(60)));
        ASSERT_TRUE(waitForProperty(recordsAgent, QStringLiteral("TEST_CONTROL")));
        ASSERT_TRUE(folder.isValid());
        clearLog();
        clearDialogsSeen();
    }

    void TearDown() override
    {
        if (panel)
            panel->closeRecord();
    }

    // Starts a record in `where` through the folder sheet.
    bool startRecord(const QString &where)
    {
        answerDialogs({confirmFolder(where)});
        panel->recordAction();
        return waitFor([this] { return panel->recording(); });
    }

    GuiderSession *session = nullptr;
    GuiderAgentController *panel = nullptr;
    QTemporaryDir folder;
};

// The folder sheet, the file named by the clock with its header, the log line, the buttons; rows
// from the panel and from the agent's complete statistics, each on disk as soon as it is written
// (drifts in RA and Dec scaled to arcseconds, numbers never grouped); an incomplete sample writes
// nothing; the stop button ends the record.
TEST_F(GuiderRecords, RecordTakesRowsFromThePanelAndTheStatistics)
{
    ASSERT_TRUE(script(recordsAgent, QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_STATS", "type": "number",
        "perm": "ro", "state": "ok", "items": [{"name": "FRAME", "value": 5}, {"name": "DRIFT_X"}, {"name": "DRIFT_Y"},
        {"name": "DRIFT_RA"}, {"name": "DRIFT_DEC"}, {"name": "CORR_RA", "min": -10000, "max": 10000},
        {"name": "CORR_DEC", "min": -10000, "max": 10000}, {"name": "RMSE_RA"}, {"name": "RMSE_DEC"},
        {"name": "SNR"}, {"name": "DELAY"}, {"name": "DITHERING"}]}})")));
    ASSERT_TRUE(
            waitFor([this] { return panel->agentProperty(QString::fromLatin1(contract::kGuiderStats)) != nullptr; }));
    panel->scale = 2;

    ASSERT_TRUE(startRecord(folder.path()));
    EXPECT_EQ(dialogsSeen(), std::vector<QString>{QStringLiteral("Select directory")});
    const QString path = folder.path() + recordsFileName;
    EXPECT_TRUE(waitFor([&path] { return logged(path + QStringLiteral(" created")); }));
    EXPECT_FALSE(panel->recordButton->isEnabled());
    EXPECT_TRUE(panel->stopButton->isEnabled());
    EXPECT_EQ(recordsContents(path), recordsHeader);

    QString expected = recordsHeader;
    panel->writeRecordRow({0.5, -0.25, 3, -5, 120, -80, 0});
    expected += recordsStamp + QStringLiteral(",0.5,-0.25,3,-5,120,-80,0\n");
    EXPECT_EQ(recordsContents(path), expected);

    struct Update
    {
        const char *items;
        const char *row; // none: the sample is incomplete
    };
    const Update updates[] = {
            {R"([{"name": "DRIFT_X", "value": 1234.5}, {"name": "DRIFT_Y", "value": 0.123455},
                 {"name": "DRIFT_RA", "value": 1.5}, {"name": "DRIFT_DEC", "value": -0.000015},
                 {"name": "CORR_RA", "value": 250}, {"name": "CORR_DEC", "value": -40},
                 {"name": "DITHERING", "value": 2.5}, {"name": "RMSE_RA", "value": 1}])",
             ",1234.5,0.12345,3,-0.00003,250,-40,2.5\n"},
            {R"([{"name": "DRIFT_X", "value": -1}, {"name": "DRIFT_Y", "value": 2}, {"name": "DRIFT_RA", "value": 0},
                 {"name": "DRIFT_DEC", "value": 0.25}, {"name": "CORR_RA", "value": 0}, {"name": "CORR_DEC", "value": 0},
                 {"name": "DITHERING", "value": 0}, {"name": "RMSE_RA", "value": 2}])",
             ",-1,2,0,0.5,0,0,0\n"},
    };
    for (const Update &update : updates) {
        SCOPED_TRACE(update.row);
        ASSERT_TRUE(script(recordsAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_STATS", "items": %1}})")
                                                 .arg(QString::fromLatin1(update.items))));
        expected += recordsStamp + QString::fromLatin1(update.row);
        ASSERT_TRUE(waitFor([&] { return recordsContents(path) == expected; })) << recordsContents(path).toStdString();
    }

    // A sample without its dithering is shown (the RMSE) but not recorded.
    ASSERT_TRUE(script(recordsAgent, QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_STATS", "type": "number",
        "perm": "ro", "state": "ok", "items": [{"name": "DRIFT_X", "value": 7}, {"name": "DRIFT_Y", "value": 7},
        {"name": "DRIFT_RA", "value": 7}, {"name": "DRIFT_DEC", "value": 7}, {"name": "CORR_RA", "value": 7},
        {"name": "CORR_DEC", "value": 7}, {"name": "RMSE_RA", "value": 4.5}]}})")));
    ASSERT_TRUE(waitFor([this] { return panel->rmseRAField->text() == QStringLiteral("9.00\u2033"); }))
            << panel->rmseRAField->text().toStdString();
    EXPECT_EQ(recordsContents(path), expected);

    panel->recordAction();
    EXPECT_FALSE(panel->recording());
    EXPECT_TRUE(panel->recordButton->isEnabled());
    EXPECT_FALSE(panel->stopButton->isEnabled());
    panel->writeRecordRow({1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(recordsContents(path), expected) << "nothing after the stop";
    EXPECT_EQ(dialogsSeen().size(), 1u) << "stopping asks nothing";
}

// A second record started in the same second finds its name taken and asks: "Cancel" keeps the
// first file whole and starts nothing, "Replace" starts the record over it.
TEST_F(GuiderRecords, ASecondRecordInTheSameSecondAsksBeforeReplacing)
{
    struct Case
    {
        const char *answer;
        bool replaced;
    };
    for (const Case &c : {Case{"Cancel", false}, Case{"Replace", true}}) {
        SCOPED_TRACE(c.answer);
        QTemporaryDir where;
        ASSERT_TRUE(where.isValid());
        const QString path = where.path() + recordsFileName;
        ASSERT_TRUE(startRecord(where.path()));
        panel->writeRecordRow({1, 2, 3, 4, 5, 6, 0});
        panel->recordAction();
        ASSERT_FALSE(panel->recording());
        const QString first = recordsContents(path);
        ASSERT_EQ(first, recordsHeader + recordsStamp + QStringLiteral(",1,2,3,4,5,6,0\n"));

        recordsLogBarrier();
        clearLog();
        clearDialogsSeen();
        answerDialogs({confirmFolder(where.path()), alertButton(QString::fromLatin1(c.answer))});
        panel->recordAction();
        ASSERT_TRUE(waitFor([] { return dialogsSeen().size() == 2; }));
        EXPECT_EQ(dialogsSeen()[0], QStringLiteral("Select directory"));
        EXPECT_TRUE(dialogsSeen()[1].contains(QStringLiteral("\"20260304_050607.csv\" already exists")))
                << dialogsSeen()[1].toStdString();
        if (c.replaced) {
            ASSERT_TRUE(waitFor([this] { return panel->recording(); }));
            EXPECT_EQ(recordsContents(path), recordsHeader);
            EXPECT_TRUE(waitFor([&path] { return logged(path + QStringLiteral(" created")); }));
            EXPECT_TRUE(panel->stopButton->isEnabled());
            panel->recordAction();
        } else {
            recordsLogBarrier();
            EXPECT_FALSE(panel->recording());
            EXPECT_EQ(recordsContents(path), first);
            EXPECT_EQ(recordsCreatedLines(), 0);
            EXPECT_TRUE(panel->recordButton->isEnabled());
            EXPECT_FALSE(panel->stopButton->isEnabled());
        }
    }
}

// The record closes, keeping what it holds, when the agent's process property goes, when the
// agent is unbound by the user and when the agent leaves the bus.
TEST_F(GuiderRecords, TheRecordClosesWhenTheAgentCanNoLongerFeedIt)
{
    const QString infoJson = QStringLiteral(
            R"({"define": {"name": "INFO", "type": "text", "perm": "ro", "state": "ok", "items": [
                {"name": "DEVICE_NAME", "value": "Guider Agent"}, {"name": "DEVICE_VERSION", "value": "2.0"},
                {"name": "DEVICE_INTERFACE", "value": "0"}]}})");
    struct Case
    {
        const char *name;
        std::function<void()> end;
        std::function<void()> restore;
    };
    const Case cases[] = {
            {"process property deleted",
             [] { ASSERT_TRUE(script(recordsAgent, QStringLiteral(R"({"delete": "AGENT_START_PROCESS"})"))); },
             [] {
             }},
            {"no agent chosen", [this] { choose(panel->agentPopUp, QStringLiteral("No agent")); },
             [this] {
                 choose(panel->agentPopUp, GuiderAgentController::localServerTitle);
             }},
            {"agent left the bus", [] { ASSERT_TRUE(script(recordsAgent, QStringLiteral(R"({"delete": "INFO"})"))); },
             [&infoJson] {
                 ASSERT_TRUE(script(recordsAgent, infoJson));
             }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(script(recordsAgent, QStringLiteral(R"({"define": {"name": "AGENT_START_PROCESS",
            "type": "switch", "state": "idle", "rule": "atmost", "items": [{"name": "GUIDING", "on": false}]}})")));
        ASSERT_TRUE(waitFor(
                [this] { return panel->agentProperty(QString::fromLatin1(contract::kStartProcess)) != nullptr; }));
        QTemporaryDir where;
        ASSERT_TRUE(where.isValid());
        const QString path = where.path() + recordsFileName;
        ASSERT_TRUE(startRecord(where.path()));
        panel->writeRecordRow({1, 2, 3, 4, 5, 6, 0});

        c.end();
        ASSERT_TRUE(waitFor([this] { return !panel->recording(); }));
        EXPECT_FALSE(panel->stopButton->isEnabled());
        panel->writeRecordRow({9, 9, 9, 9, 9, 9, 9});
        EXPECT_EQ(recordsContents(path), recordsHeader + recordsStamp + QStringLiteral(",1,2,3,4,5,6,0\n"));

        c.restore();
        ASSERT_TRUE(waitFor([this] { return panel->agent && panel->agent->name == recordsAgent; }));
    }
}

// A record on a full disk: the row that does not fit is logged once, in red, with the file and the
// system's reason; the record closes with its buttons reset and the file ends with a whole row. The
// disk is a one-page tmpfs mounted in the test runner's private mount namespace (root only).
TEST_F(GuiderRecords, AFullDiskIsLoggedOnceAndClosesTheRecord)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root (the isolated test runner)";
    QTemporaryDir disk;
    ASSERT_TRUE(disk.isValid());
    const QByteArray mountPoint = QFile::encodeName(disk.path());
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=4k") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted here";
    struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{mountPoint};

    ASSERT_TRUE(startRecord(disk.path()));
    const QString path = disk.path() + recordsFileName;
    int rows = 0;
    while (panel->recording() && rows < 10000) {
        panel->writeRecordRow({1234.5, -0.125, 3.25, -5.5, 120, -80, 2.5});
        ++rows;
    }
    ASSERT_FALSE(panel->recording()) << "the disk never filled";
    EXPECT_TRUE(panel->recordButton->isEnabled());
    EXPECT_FALSE(panel->stopButton->isEnabled());
    const QString failure = QStringLiteral("Can't write ") + path + QStringLiteral(": ");
    ASSERT_TRUE(waitFor([&failure] {
        for (const LogLine &line : logLines())
            if (line.text.startsWith(failure))
                return true;
        return false;
    }));
    panel->writeRecordRow({1, 1, 1, 1, 1, 1, 1});
    recordsLogBarrier();
    std::vector<LogLine> failures;
    for (const LogLine &line : logLines())
        if (line.text.startsWith(QLatin1String("Can't write")))
            failures.push_back(line);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_GT(failures.front().text.size(), failure.size()) << "the system's reason follows";
    EXPECT_EQ(failures.front().color, systemRedColor());
    const QString written = recordsContents(path);
    EXPECT_TRUE(written.startsWith(recordsHeader));
    EXPECT_TRUE(written.endsWith(QStringLiteral(",2.5\n")));
    EXPECT_EQ(written.count(u'\n'), rows) << "the header and every row but the last, whole";
}

} // namespace
