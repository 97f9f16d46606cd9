// The question about stored alignment points after a mount choice and their removal: against the
// real agent and mount simulator (points made by syncs, removed one per report through the
// deletion and definition pairs the library delivers at each shrink), and against the scripted
// "Mount Agent" for an agent that refuses, so that the removal always ends.

#include "tests/panels/mount/MountPanelFixture.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "bus/VELNORDelegate.h"
#include "contract/AgentNames.h"
#include "panels/mount/AlignmentPoints.h"

#include <QComboBox>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

namespace contract = velnor::contract;

using namespace mountpaneltest;

namespace {

const QString pointsName = QStringLiteral("MOUNT_ALIGNMENT_DELETE_POINTS");
const QString questionText = QStringLiteral("There are alignment points defined\nDo you want to use them?");
const QString removingText = QStringLiteral("Removing saved alignment points");

// What the bus delivered of the local agent's points, in order: "define <items>", "update <items>"
// (with " alert" when in ALERT) and "delete".
class PointReports : public VELNORDelegate
{
public:
    void propertyDefined(const std::shared_ptr<Property> &property) override { note(property, "define"); }
    void propertyChanged(const std::shared_ptr<Property> &property) override { note(property, "update"); }
    void propertyDeleted(const std::shared_ptr<Property> &property) override
    {
        if (property->name == pointsName && property->device->name == localAgent)
            lines.append(QStringLiteral("delete"));
    }

    QStringList lines;

private:
    void note(const std::shared_ptr<Property> &property, const char *kind)
    {
        if (property->name != pointsName || property->device->name != localAgent)
            return;
        QString line = QStringLiteral("%1 %2").arg(QLatin1String(kind)).arg(property->itemNames.size());
        if (property->state() == VELNOR_STATE_ALERT)
            line += QStringLiteral(" alert");
        lines.append(line);
    }
};

PointReports &pointReports()
{
    // A delegate stays with the bus for the process.
    static PointReports *reports = [] {
        auto *made = new PointReports;
        mountSession().bus->addDelegate(made);
        return made;
    }();
    return *reports;
}

int localPointCount()
{
    const std::shared_ptr<Property> points = property(localAgent, pointsName);
    return points ? int(points->itemNames.size()) : -1;
}

int seenCount(const QString &text)
{
    int count = 0;
    for (const QString &seen : dialogsSeen())
        if (seen == text)
            ++count;
    return count;
}

class MountAlignment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &mountSession();
        panel = s->panel;
        ASSERT_TRUE(waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60)));
        pointReports();
    }

    // Chooses the local agent's mount (or its entry 0, no mount) as a user would.
    void chooseLocalMount(bool none = false)
    {
        ASSERT_TRUE(chooseAgent(serverTitle));
        ASSERT_TRUE(
                waitFor([this] { return panel->mountPopUp->findText(mountSimulator) > 0; }, std::chrono::seconds(60)));
        choose(panel->mountPopUp, none ? panel->mountPopUp->itemText(0) : mountSimulator);
    }

    // Syncs the simulator through the agent on a place near the pole (a sync needs no horizon),
    // which the agent stores as one more point.
    void syncOnce(double ra)
    {
        const int before = localPointCount();
        const qsizetype start = pointReports().lines.size();
        ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("MOUNT_ON_COORDINATES_SET"), QStringLiteral("SYNC")));
        const std::shared_ptr<Property> coordinates =
                property(localAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"));
        ASSERT_TRUE(coordinates);
        s->bus->changeNumbers(coordinates, {{QStringLiteral("RA"), ra}, {QStringLiteral("DEC"), 80}});
        // The sync's whole report (deletion, definition, update) has reached the panel.
        const QString last = QStringLiteral("update %1").arg(before + 1);
        ASSERT_TRUE(waitFor([&last, start] { return pointReports().lines.mid(start).contains(last); },
                            std::chrono::seconds(60)));
    }

    MountSession *s = nullptr;
    MountAgentController *panel = nullptr;
};

// The real agent: a mount without points asks nothing and spends the question, so that the syncs
// after it ask nothing either. Choosing the mount again arms the question (the agent reports
// nothing for a choice it already has, and a mount reconnected starts without points): the third
// sync's report asks once, and "Remove" deletes the three points one per report, through a
// deletion and a definition at each shrink, until the report without items.
TEST_F(MountAlignment, RealAgentAsksOnceAndRemovesEveryPointOnePerReport)
{
    clearDialogsSeen();
    chooseLocalMount();
    ASSERT_TRUE(waitForProperty(localAgent, pointsName, std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([this] { return !panel->checkAlignmentPoints; }, std::chrono::seconds(60)))
            << "the first report spends it";
    EXPECT_EQ(localPointCount(), 0);
    for (double ra : {1.0, 2.0})
        syncOnce(ra);
    EXPECT_TRUE(dialogsSeen().empty()) << "reports without a mount choice ask nothing";
    EXPECT_FALSE(panel->removeAlignmentPoints);

    clearLog();
    pointReports().lines.clear();
    answerDialogs({alertButton(QStringLiteral("Remove"))});
    chooseLocalMount();
    ASSERT_TRUE(panel->checkAlignmentPoints);
    syncOnce(3.0);
    ASSERT_TRUE(waitFor([] { return logged(removingText); }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([this] { return localPointCount() == 0 && !panel->removeAlignmentPoints; },
                        std::chrono::seconds(60)))
            << pointReports().lines.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(seenCount(questionText), 1);
    EXPECT_EQ(dialogsSeen().size(), 1u);
    logBarrier();
    EXPECT_EQ(loggedCount(removingText), 1);
    for (const LogLine &line : logLines())
        if (line.text == removingText) {
            EXPECT_EQ(line.color, systemRedColor());
            EXPECT_TRUE(line.speak);
        }

    // Each point went with a shrink of its own: 3, 2, 1, 0 items, each defined after a deletion;
    // none refused.
    const QStringList &lines = pointReports().lines;
    QStringList definitions;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].startsWith(QLatin1String("define"))) {
            definitions.append(lines[i]);
            ASSERT_GT(i, 0);
            EXPECT_EQ(lines[i - 1], QStringLiteral("delete")) << lines.join(QStringLiteral(", ")).toStdString();
        }
    EXPECT_EQ(definitions, (QStringList{"define 3", "define 2", "define 1", "define 0"}))
            << lines.join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(lines.join(QLatin1Char(',')).contains(QLatin1String("alert")));
}

// "Use" sends nothing: the points stay, and a later report (another sync) asks nothing and
// deletes nothing. The choice of no mount asks nothing either, although the agent reports the
// outgoing mount's points once more before it lets them go.
TEST_F(MountAlignment, RealAgentUseKeepsThePoints)
{
    clearDialogsSeen();
    chooseLocalMount();
    ASSERT_TRUE(waitForProperty(localAgent, pointsName, std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([this] { return !panel->checkAlignmentPoints; }, std::chrono::seconds(60)));
    syncOnce(4.0);

    answerDialogs({alertButton(QStringLiteral("Use"))});
    chooseLocalMount();
    syncOnce(5.0);
    ASSERT_TRUE(waitFor([] { return seenCount(questionText) == 1; }, std::chrono::seconds(60)));
    const QStringList kept = property(localAgent, pointsName)->itemNames;
    EXPECT_EQ(kept.size(), 2);
    // A delete sent at the question would have reached the agent before this sync.
    syncOnce(6.0);
    const QStringList after = property(localAgent, pointsName)->itemNames;
    for (const QString &point : kept)
        EXPECT_TRUE(after.contains(point)) << point.toStdString();
    EXPECT_EQ(dialogsSeen().size(), 1u);
    EXPECT_FALSE(panel->removeAlignmentPoints);
    logBarrier();
    EXPECT_FALSE(logged(removingText));

    pointReports().lines.clear();
    chooseLocalMount(true);
    ASSERT_TRUE(waitFor([] { return localPointCount() < 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(dialogsSeen().size(), 1u) << pointReports().lines.join(QStringLiteral(", ")).toStdString();
}

// The scripted agent: a mount list and three points, writes only noted (not applied), so that it
// answers nothing unless the test reports for it.
class RefusingAlignment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &mountSession();
        panel = s->panel;
        ASSERT_TRUE(waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60)));
        const ScriptedMount &scripted = scriptedMount();
        remote = scripted.device;
        ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": false})")));
        ASSERT_TRUE(defineProperties(remote, QStringLiteral(R"({"define": {"name": "FILTER_MOUNT_LIST",
            "type": "switch", "state": "ok", "items": [{"name": "NONE", "label": "No mount", "on": true},
            {"name": "A", "label": "Mount A"}, {"name": "B", "label": "Mount B"}]}})"),
                                     {QString::fromLatin1(contract::kMountList)}));
        ASSERT_TRUE(definePoints(QStringLiteral("P1"), QStringLiteral("ok")));
        ASSERT_TRUE(defineMarker(remote));
        ASSERT_TRUE(chooseAgent(scripted.title));
        ASSERT_TRUE(waitFor([this] { return panel->mountPopUp->findText(QStringLiteral("Mount A")) > 0; }));
        clearDialogsSeen();
        clearLog();
    }

    void TearDown() override
    {
        script(remote, QStringLiteral(R"({"echo": true})"));
        chooseAgent(serverTitle);
    }

    // The points from `first` on ("P1": P1, P2, P3; "P2": P2, P3).
    static QString pointItems(const QString &first)
    {
        QStringList items;
        for (const char *point : {"P1", "P2", "P3"})
            if (QLatin1String(point) >= first)
                items.append(QStringLiteral(R"({"name": "%1", "label": "%1"})").arg(QLatin1String(point)));
        return items.join(QStringLiteral(", "));
    }
    bool definePoints(const QString &first, const QString &state)
    {
        return script(remote, QStringLiteral(R"({"define": {"name": "%1", "type": "switch", "rule": "any",
            "state": "%2", "items": [%3]}})")
                                      .arg(pointsName, state, pointItems(first)));
    }
    // A report of the points as they are, in `state`.
    bool reportPoints(const QString &state)
    {
        return script(remote, QStringLiteral(R"({"update": {"name": "%1", "state": "%2"}})").arg(pointsName, state));
    }
    // A report as above, once the panel has been told of it: the report's delivery counts it in
    // `seq` and holds the property's lock until every delegate has run. (The scripted device's
    // own answer says nothing of when another property's report reaches the panel.)
    bool reportPointsToPanel(const QString &state)
    {
        const std::shared_ptr<Property> points = property(remote, pointsName);
        if (!points)
            return false;
        const qint64 before = points->seq.load();
        if (!reportPoints(state))
            return false;
        return waitFor([&points, before] {
            if (points->seq.load() <= before || !points->tryLock())
                return false;
            points->unlock();
            return true;
        });
    }
    // Chooses "Mount A" and answers the question, asked at the next report, with `answer`.
    void chooseAndAnswer(const QString &answer)
    {
        choose(panel->mountPopUp, QStringLiteral("Mount A"));
        ASSERT_TRUE(panel->checkAlignmentPoints);
        answerDialogs({alertButton(answer)});
        ASSERT_TRUE(reportPoints(QStringLiteral("ok")));
        ASSERT_TRUE(waitFor([] { return seenCount(questionText) == 1; }));
    }
    QStringList deletesSince(qsizetype from)
    {
        QStringList deletes;
        for (const QString &line : settledWrites(remote, from))
            if (line.startsWith(pointsName))
                deletes.append(line);
        return deletes;
    }

    MountSession *s = nullptr;
    MountAgentController *panel = nullptr;
    QString remote;
};

// An agent that keeps the point: the removal ends at the first report that answers the delete
// without fewer items (unchanged, or in ALERT), and at the unchanged report after a shrink's own
// update; later reports send nothing.
TEST_F(RefusingAlignment, RemovalStopsWhenTheAgentKeepsThePoint)
{
    struct Case
    {
        const char *name;
        // Reports after the first delete: "shrink" (deletion and definition without P1), "ok" or
        // "alert" (the points as they are).
        std::vector<const char *> reports;
        QStringList deletes;
    };
    const QString deleteP1 = pointsName + QStringLiteral(" P1=On");
    const QString deleteP2 = pointsName + QStringLiteral(" P2=On");
    const Case cases[] = {
            {"unchanged report", {"ok"}, {deleteP1}},
            {"report in ALERT", {"alert"}, {deleteP1}},
            // The shrink's definition deletes P2; its own update is no answer; the next unchanged
            // report is.
            {"shrink, its update, then unchanged", {"shrink", "ok", "ok"}, {deleteP1, deleteP2}},
            {"shrink, then ALERT", {"shrink", "alert"}, {deleteP1, deleteP2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(definePoints(QStringLiteral("P1"), QStringLiteral("ok")));
        clearDialogsSeen();
        const qsizetype from = writeCount(remote);
        chooseAndAnswer(QStringLiteral("Remove"));
        ASSERT_TRUE(waitFor([] { return logged(removingText); }));
        ASSERT_TRUE(panel->removeAlignmentPoints);
        for (size_t i = 0; i < c.reports.size(); ++i) {
            SCOPED_TRACE(c.reports[i]);
            if (QLatin1String(c.reports[i]) == QLatin1String("shrink")) {
                ASSERT_TRUE(deleteProperty(remote, pointsName));
                ASSERT_TRUE(definePoints(QStringLiteral("P2"), QStringLiteral("ok")));
            } else {
                ASSERT_TRUE(reportPointsToPanel(QLatin1String(c.reports[i])));
            }
            // Only the last report ends the removal.
            EXPECT_EQ(panel->removeAlignmentPoints, i + 1 < c.reports.size());
        }
        EXPECT_FALSE(panel->removeAlignmentPoints);
        // Nothing more, whatever is reported later.
        ASSERT_TRUE(reportPoints(QStringLiteral("ok")));
        QStringList expected = c.deletes;
        EXPECT_EQ(deletesSince(from), expected);
        EXPECT_EQ(dialogsSeen().size(), 1u);
        clearLog();
    }
}

// A new mount choice ends a removal under way, and its points are asked about before any is
// deleted; "Use" then sends nothing.
TEST_F(RefusingAlignment, NewMountChoiceEndsTheRemovalAndAsksAgain)
{
    const qsizetype from = writeCount(remote);
    chooseAndAnswer(QStringLiteral("Remove"));
    ASSERT_TRUE(panel->removeAlignmentPoints);
    choose(panel->mountPopUp, QStringLiteral("Mount B"));
    EXPECT_FALSE(panel->removeAlignmentPoints);
    EXPECT_TRUE(panel->checkAlignmentPoints);

    // The shrink of the old choice's delete arrives: a question, not a delete.
    answerDialogs({alertButton(QStringLiteral("Use"))});
    ASSERT_TRUE(deleteProperty(remote, pointsName));
    ASSERT_TRUE(definePoints(QStringLiteral("P2"), QStringLiteral("ok")));
    ASSERT_TRUE(waitFor([] { return seenCount(questionText) == 2; }));
    ASSERT_TRUE(reportPoints(QStringLiteral("ok")));
    EXPECT_EQ(deletesSince(from), QStringList{pointsName + QStringLiteral(" P1=On")});
    EXPECT_FALSE(panel->removeAlignmentPoints);
}

// The deletion of the points alone (the first half of a shrink) does not end the removal; the
// agent's "INFO" going, or another agent chosen, does.
TEST_F(RefusingAlignment, OnlyTheAgentGoingEndsTheRemoval)
{
    chooseAndAnswer(QStringLiteral("Remove"));
    ASSERT_TRUE(deleteProperty(remote, pointsName));
    EXPECT_TRUE(panel->removeAlignmentPoints) << "a deletion alone";
    ASSERT_TRUE(chooseAgent(serverTitle));
    EXPECT_FALSE(panel->removeAlignmentPoints);
    EXPECT_FALSE(panel->checkAlignmentPoints);
}

} // namespace
