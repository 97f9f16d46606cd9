// The star chosen on the guide image as the user clicks it: the canvas tells the panel, the viewer
// selects the star and the panel sends it to the agent's selection with its row counted from the top
// of the shown image, then clears the further stars the selection's count asks for (the agent picks
// them itself). The scripted test device plays "Guider Agent" and records the writes in order.

#include "bus/Property.h"
#include "bus/Settings.h"
#include "contract/GuiderNames.h"
#include "image/Image.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/guider/GuiderAgentController.h"
#include "tests/image/Fixtures.h"
#include "tests/image/StarField.h"
#include "tests/panels/guider/GuiderPanelFixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMap>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <optional>

namespace contract = velnor::contract;

using namespace guidertest;

namespace {

const QString selectionAgent = QStringLiteral("Guider Agent");

// A camera, a guide port and a selection of up to twelve stars; the device keeps what it defined
// (writes are only recorded), so each case starts from the same values.
const char *const selectionProperties = R"([
 {"echo": false},
 {"define": {"name": "CCD_EXPOSURE", "type": "number", "state": "ok",
   "items": [{"name": "EXPOSURE", "value": 0, "max": 3600}]}},
 {"define": {"name": "GUIDER_GUIDE_RA", "type": "number", "state": "ok",
   "items": [{"name": "EAST", "max": 10000}, {"name": "WEST", "max": 10000}]}},
 {"define": {"name": "AGENT_GUIDER_SELECTION", "type": "number", "state": "ok",
   "items": [{"name": "X", "max": 100000}, {"name": "Y", "max": 100000}, {"name": "RADIUS", "value": 8, "max": 50},
             {"name": "COUNT", "value": 1, "max": 100},
             {"name": "X_2", "max": 100000}, {"name": "Y_2", "max": 100000},
             {"name": "X_3", "max": 100000}, {"name": "Y_3", "max": 100000},
             {"name": "X_4", "max": 100000}, {"name": "Y_4", "max": 100000},
             {"name": "X_5", "max": 100000}, {"name": "Y_5", "max": 100000},
             {"name": "X_6", "max": 100000}, {"name": "Y_6", "max": 100000},
             {"name": "X_7", "max": 100000}, {"name": "Y_7", "max": 100000},
             {"name": "X_8", "max": 100000}, {"name": "Y_8", "max": 100000},
             {"name": "X_9", "max": 100000}, {"name": "Y_9", "max": 100000},
             {"name": "X_10", "max": 100000}, {"name": "Y_10", "max": 100000},
             {"name": "X_11", "max": 100000}, {"name": "Y_11", "max": 100000},
             {"name": "X_12", "max": 100000}, {"name": "Y_12", "max": 100000}]}}
])";

// The zeros that clear stars 2 to n, one write each, in rising order.
QStringList clearedStars(int n)
{
    QStringList writes;
    for (int i = 2; i <= n; ++i)
        writes << QStringLiteral("AGENT_GUIDER_SELECTION X_%1=0 Y_%1=0").arg(i);
    return writes;
}

class GuiderStarSelection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session = &startSession({QStringLiteral("imager_test_device")},
                                {QStringLiteral("VELNOR_TEST_DEVICE=") + selectionAgent});
        panel = session->panel;
        viewer = session->viewer;
        canvas = viewer->clickableView();
        ASSERT_TRUE(canvas);
        defaults().setObject(QStringLiteral("useGPU"), false);
        defaults().removeObject(QStringLiteral("detectionRadius"));
        ASSERT_TRUE(waitFor([this] { return panel->agent && panel->agent->name == selectionAgent; },
                            std::chrono::seconds(60)));
        ASSERT_TRUE(defineProperties(selectionAgent, QString::fromLatin1(selectionProperties),
                                     {QStringLiteral("CCD_EXPOSURE"), QStringLiteral("GUIDER_GUIDE_RA"),
                                      QString::fromLatin1(contract::kGuiderSelection)}));
        ASSERT_TRUE(defineMarker(selectionAgent));
        ASSERT_TRUE(waitFor([this] { return panel->calibrateButton->isEnabled() && panel->guideButton->isEnabled(); }));

        // A 320 × 480 guide frame with one star at (120.5, 40), y up from the bottom edge.
        const QByteArray bytes = fixtures::raw(
                "RAW2", 320, 480, fixtures::u16le(starfield::samples(320, 480, {{120.5, 40, 1.5, 20000}})));
        viewer->setCurrent(std::make_shared<Image>(bytes, QStringLiteral(".raw")));
        ASSERT_TRUE(waitFor([this] { return !viewer->isBusy() && canvas->imageHeight() == 480; }));
    }

    void TearDown() override
    {
        if (viewer)
            viewer->clearSelection();
    }

    // A click with `button` on the image pixel `at` (y up), wherever the view turns it.
    void click(QPointF at, Qt::MouseButton button)
    {
        const QPointF inWidget = canvas->toWidget(canvas->rotatedPoint(at / viewer->zoom()));
        QMouseEvent press(QEvent::MouseButtonPress, inWidget, canvas->mapToGlobal(inWidget), button, button,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, inWidget, canvas->mapToGlobal(inWidget), button, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &release);
    }

    // Sets the selection's "COUNT" and waits until the panel's model holds it.
    bool setCount(double count)
    {
        script(selectionAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_SELECTION",
                                                  "items": [{"name": "COUNT", "value": %1}]}})")
                                       .arg(count));
        return waitFor([this, count] {
            const std::shared_ptr<Property> selection =
                    panel->agentProperty(QString::fromLatin1(contract::kGuiderSelection));
            const std::shared_ptr<NumberItem> item =
                    selection ? selection->item<NumberItem>(QStringLiteral("COUNT")) : nullptr;
            return item && item->value() == count;
        });
    }

    GuiderSession *session = nullptr;
    GuiderAgentController *panel = nullptr;
    ImageController *viewer = nullptr;
    ClickableView *canvas = nullptr;
};

// A click sends the star (X, its row from the top, the radius) in one write, then one write of
// zeros for each further star up to the count's integer part, at most ten stars in all.
TEST_F(GuiderStarSelection, AClickSendsTheStarThenClearsTheFurtherStars)
{
    struct Case
    {
        double count;
        double radius; // 0: "detectionRadius" unset
        int cleared;   // the last star cleared (1: none)
    };
    const Case cases[] = {{1, 0, 1}, {3, 0, 3}, {3.9, 5, 3}, {0, 0, 1}, {12, 12, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " radius " << c.radius);
        ASSERT_TRUE(setCount(c.count));
        if (c.radius > 0)
            defaults().setObject(QStringLiteral("detectionRadius"), c.radius);
        else
            defaults().removeObject(QStringLiteral("detectionRadius"));
        const qsizetype from = writeCount(selectionAgent);
        click({120.5, 40}, Qt::LeftButton);
        const std::optional<QPointF> star = viewer->selectedStar();
        ASSERT_TRUE(star);
        EXPECT_NEAR(star->x(), 120.5, 0.3);
        EXPECT_NEAR(star->y(), 40, 0.3);

        const QStringList writes = settledWrites(selectionAgent, from);
        ASSERT_EQ(writes.size(), c.cleared) << writes.join(u'\n').toStdString();
        const QString sent = QStringLiteral("AGENT_GUIDER_SELECTION X=%1 Y=%2 RADIUS=%3")
                                     .arg(star->x(), 0, 'g', 6)
                                     .arg(480 - star->y(), 0, 'g', 6)
                                     .arg(c.radius > 0 ? c.radius : 8);
        EXPECT_EQ(writes.first(), sent);
        EXPECT_EQ(writes.mid(1), clearedStars(c.cleared));
    }
    defaults().removeObject(QStringLiteral("detectionRadius"));
}

// The row sent is counted from the top of the image as shown, also when the view is turned.
TEST_F(GuiderStarSelection, TheRowIsCountedFromTheTopWhicheverWayTheViewTurns)
{
    ASSERT_TRUE(setCount(1));
    for (const int turns : {0, 1, 2}) {
        SCOPED_TRACE(turns);
        if (turns > 0) {
            viewer->rotateCWAction();
            ASSERT_TRUE(waitFor([this] { return !viewer->isBusy(); }));
        }
        const qsizetype from = writeCount(selectionAgent);
        click({120.5, 40}, Qt::LeftButton);
        ASSERT_TRUE(viewer->selectedStar());
        const QStringList writes = settledWrites(selectionAgent, from);
        ASSERT_EQ(writes.size(), 1) << writes.join(u'\n').toStdString();
        const QStringList words = writes.first().split(u' ');
        ASSERT_EQ(words.size(), 4) << writes.first().toStdString();
        EXPECT_NEAR(words[1].mid(2).toDouble(), 120.5, 0.3);
        EXPECT_NEAR(words[2].mid(2).toDouble(), 480 - 40, 0.3);
        EXPECT_NEAR(words[2].mid(2).toDouble(), 480 - viewer->selectedStar()->y(), 1e-3);
    }
    viewer->rotateCCWAction();
    viewer->rotateCCWAction();
    ASSERT_TRUE(waitFor([this] { return !viewer->isBusy(); }));
}

// While calibrating or guiding cannot be started (no guide port, or the agent busy), or without a
// count in the selection, a click still selects the star in the viewer but sends nothing; a
// deselection then sends nothing either.
TEST_F(GuiderStarSelection, NothingIsSentWhileTheCommandsAreOff)
{
    ASSERT_TRUE(setCount(3));
    struct Case
    {
        const char *name;
        const char *before; // the script that turns the sending off
        const char *after;  // the one that turns it on again
    };
    const Case cases[] = {
            {"no guide port", R"({"delete": "GUIDER_GUIDE_RA"})",
             R"({"define": {"name": "GUIDER_GUIDE_RA", "type": "number", "state": "ok",
                 "items": [{"name": "EAST", "max": 10000}, {"name": "WEST", "max": 10000}]}})"},
            {"agent busy", R"({"define": {"name": "AGENT_START_PROCESS", "type": "switch", "state": "busy",
                 "rule": "atmost", "items": [{"name": "PREVIEW", "on": true}]}})",
             R"({"update": {"name": "AGENT_START_PROCESS", "state": "idle", "items": [{"name": "PREVIEW", "on": false}]}})"},
            {"no count", R"({"define": {"name": "AGENT_GUIDER_SELECTION", "type": "number", "state": "ok",
                 "items": [{"name": "X", "max": 100000}, {"name": "Y", "max": 100000}]}})",
             nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(script(selectionAgent, QString::fromLatin1(c.before)));
        if (QLatin1String(c.name) == QLatin1String("no count"))
            ASSERT_TRUE(waitFor([this] {
                const std::shared_ptr<Property> selection =
                        panel->agentProperty(QString::fromLatin1(contract::kGuiderSelection));
                return selection && !selection->item<NumberItem>(QStringLiteral("COUNT"));
            }));
        else
            ASSERT_TRUE(waitFor([this] { return !panel->calibrateButton->isEnabled(); }));

        const qsizetype from = writeCount(selectionAgent);
        click({120.5, 40}, Qt::LeftButton);
        EXPECT_TRUE(viewer->selectedStar()) << "the viewer selects the star all the same";
        click({120.5, 40}, Qt::RightButton);
        EXPECT_FALSE(viewer->selectedStar());
        EXPECT_EQ(settledWrites(selectionAgent, from), QStringList{});

        if (c.after) {
            ASSERT_TRUE(script(selectionAgent, QString::fromLatin1(c.after)));
            ASSERT_TRUE(waitFor([this] { return panel->calibrateButton->isEnabled(); }));
        }
    }
}

// A deselection (right click) clears the selection in the viewer and sends the star zeroed with the
// radius, then the zeros of the further stars.
TEST_F(GuiderStarSelection, ADeselectionSendsZeros)
{
    ASSERT_TRUE(setCount(3));
    click({120.5, 40}, Qt::LeftButton);
    ASSERT_TRUE(viewer->selectedStar());
    // The click's writes have arrived before the ones counted.
    settledWrites(selectionAgent, 0);
    defaults().setObject(QStringLiteral("detectionRadius"), 6);
    const qsizetype from = writeCount(selectionAgent);
    click({120.5, 40}, Qt::RightButton);
    EXPECT_FALSE(viewer->selectedStar());
    EXPECT_EQ(settledWrites(selectionAgent, from),
              QStringList{QStringLiteral("AGENT_GUIDER_SELECTION X=0 Y=0 RADIUS=6")} + clearedStars(3));
    defaults().removeObject(QStringLiteral("detectionRadius"));
}

} // namespace
