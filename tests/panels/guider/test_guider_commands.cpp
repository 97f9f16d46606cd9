// The guider panel's commands against a scripted "Guider Agent" on the local server: the exact
// writes, their order and their values (calibrate, guide, preview, subframe, one exposure, abort,
// the multi-star and subframe options), the star position from the shown image's height also with
// the view turned, the binding of an agent (what it stops, closes and keeps), and the graphs' mode,
// type, reset and zoom and the two tool panels.

#include "tests/image/Fixtures.h"
#include "tests/image/StarField.h"
#include "tests/panels/guider/GuiderPanelFixture.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/GuiderNames.h"
#include "image/Image.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuiderMoveButton.h"
#include "panels/guider/GuiderMoveButtonWindow.h"
#include "panels/guider/GuiderWindow.h"
#include "ui/Controls.h"
#include "ui/GraphView.h"
#include "ui/HideOnDeactivate.h"
#include "ui/PanelWindow.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>

namespace contract = velnor::contract;

using namespace guidertest;

namespace {

const QString guiderAgent = QStringLiteral("Guider Agent");
const QString markerProperty = QStringLiteral("TEST_MARKER");

// What the commands write to, as the guider agent defines it, and the marker the tests write to
// know that the panel's writes before it have arrived.
const char *const scriptedGuider = R"(
 {"echo": false},
 {"define": {"name": "CCD_EXPOSURE", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600, "step": 0}]}},
 {"define": {"name": "CCD_FRAME", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "LEFT", "value": 0, "min": 0, "max": 4000, "step": 1},
             {"name": "TOP", "value": 0, "min": 0, "max": 4000, "step": 1},
             {"name": "WIDTH", "value": 1280, "min": 0, "max": 4000, "step": 1},
             {"name": "HEIGHT", "value": 1024, "min": 0, "max": 4000, "step": 1}]}},
 {"define": {"name": "CCD_ABORT_EXPOSURE", "type": "switch", "perm": "rw", "state": "ok", "rule": "any",
   "items": [{"name": "ABORT_EXPOSURE", "on": false}]}},
 {"define": {"name": "CCD_IMAGE", "type": "blob", "perm": "ro", "state": "idle",
   "items": [{"name": "CCD1", "format": ".fits"}]}},
 {"define": {"name": "AGENT_START_PROCESS", "type": "switch", "perm": "rw", "state": "idle", "rule": "atmost",
   "items": [{"name": "PREVIEW", "on": false}, {"name": "CALIBRATION", "on": false},
             {"name": "CALIBRATION_AND_GUIDING", "on": false}, {"name": "GUIDING", "on": false}]}},
 {"define": {"name": "AGENT_ABORT_PROCESS", "type": "switch", "perm": "rw", "state": "idle", "rule": "any",
   "items": [{"name": "ABORT", "on": false}]}},
 {"define": {"name": "AGENT_GUIDER_SETTINGS", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "STEP0", "value": 0.5, "min": 0.05, "max": 10, "step": 0.05},
             {"name": "MAX_BL_STEPS", "value": 10, "min": 0, "max": 100, "step": 1},
             {"name": "MIN_BL_DRIFT", "value": 3, "min": 0, "max": 100, "step": 1},
             {"name": "MAX_CALIBRATION_STEPS", "value": 20, "min": 1, "max": 100, "step": 1},
             {"name": "MIN_CALIBRATION_DRIFT", "value": 5, "min": 1, "max": 100, "step": 1},
             {"name": "DITHERING_LIMIT", "value": 5, "min": 1, "max": 100, "step": 1}]}},
 {"define": {"name": "AGENT_GUIDER_DETECTION_MODE", "type": "switch", "perm": "rw", "state": "ok", "rule": "one",
   "items": [{"name": "SELECTION", "on": true}, {"name": "WEIGHTED_SELECTION", "on": false},
             {"name": "CENTROID", "on": false}]}},
 {"define": {"name": "AGENT_GUIDER_SELECTION", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "X", "value": 0, "max": 100000}, {"name": "Y", "value": 0, "max": 100000},
             {"name": "RADIUS", "value": 8, "min": 1, "max": 50, "step": 1},
             {"name": "COUNT", "value": 1, "min": 1, "max": 100, "step": 1},
             {"name": "SUBFRAME", "value": 0, "min": 0, "max": 10, "step": 1},
             {"name": "X_2", "max": 100000}, {"name": "Y_2", "max": 100000},
             {"name": "X_3", "max": 100000}, {"name": "Y_3", "max": 100000},
             {"name": "X_4", "max": 100000}, {"name": "Y_4", "max": 100000},
             {"name": "X_5", "max": 100000}, {"name": "Y_5", "max": 100000},
             {"name": "X_6", "max": 100000}, {"name": "Y_6", "max": 100000},
             {"name": "X_7", "max": 100000}, {"name": "Y_7", "max": 100000},
             {"name": "X_8", "max": 100000}, {"name": "Y_8", "max": 100000},
             {"name": "X_9", "max": 100000}, {"name": "Y_9", "max": 100000},
             {"name": "X_10", "max": 100000}, {"name": "Y_10", "max": 100000},
             {"name": "X_11", "max": 100000}, {"name": "Y_11", "max": 100000}]}},
 {"define": {"name": "GUIDER_GUIDE_RA", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "TIMED_GUIDE_E", "max": 10000}, {"name": "TIMED_GUIDE_W", "max": 10000}]}},
 {"define": {"name": "GUIDER_GUIDE_DEC", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "TIMED_GUIDE_N", "max": 10000}, {"name": "TIMED_GUIDE_S", "max": 10000}]}},
 {"define": {"name": "TEST_MARKER", "type": "number", "perm": "rw",
   "items": [{"name": "VALUE", "min": -1e9, "max": 1e9}]}}
)";

// The settings the commands read, left unset before each test (their defaults then apply).
const QStringList commandSettings = {QStringLiteral("maxClearBacklashSteps"),
                                     QStringLiteral("minClearBacklashDrift"),
                                     QStringLiteral("maxCalibrationSteps"),
                                     QStringLiteral("minCalibrationDrift"),
                                     QStringLiteral("settlingLimit"),
                                     QStringLiteral("detectionRadius"),
                                     QStringLiteral("starCount"),
                                     QStringLiteral("autoSubframe"),
                                     QStringLiteral("hidePanels")};

// The items of one received write ("PROPERTY ITEM=value ..."), by name.
QMap<QString, double> writtenNumbers(const QString &line)
{
    QMap<QString, double> values;
    const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < words.size(); ++i) {
        const qsizetype equals = words[i].indexOf(u'=');
        values.insert(words[i].left(equals), words[i].mid(equals + 1).toDouble());
    }
    return values;
}

// What the bus has handed its delegates of the scripted agent's properties. The bus tells its
// delegates in turn on the main thread, so a definition, update or deletion seen here has reached
// the panel too. (The model holds a property before its delegates hear of it, and properties are
// handed over independently of each other: the model alone says nothing of what the panel saw.)
class HandedProperties : public VELNORDelegate
{
public:
    void propertyDefined(const std::shared_ptr<Property> &property) override
    {
        if (property->device->name == guiderAgent && scripted(property->name))
            m_handed[property->name] = {property, 0};
    }

    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        if (const auto it = m_handed.find(property->name); it != m_handed.end() && it->second.object.lock() == property)
            ++it->second.changes;
    }

    void propertyDeleted(const std::shared_ptr<Property> &property) override
    {
        if (const auto it = m_handed.find(property->name); it != m_handed.end() && it->second.object.lock() == property)
            m_handed.erase(it);
    }

    // Every scripted property of the agent's model has been handed over as it is now (with at
    // least one update of each of `updated`), and every deleted one as deleted.
    bool holds(VELNOR *bus, const QStringList &updated) const
    {
        const std::shared_ptr<Device> device = bus->devices.value(guiderAgent);
        if (!device)
            return false;
        qsizetype count = 0;
        for (auto it = device->properties.cbegin(); it != device->properties.cend(); ++it) {
            if (!scripted(it.key()))
                continue;
            ++count;
            const auto handed = m_handed.find(it.key());
            if (handed == m_handed.end() || handed->second.object.lock() != it.value())
                return waiting(it.key() + QStringLiteral(" not defined"));
            if (updated.contains(it.key()) && handed->second.changes == 0)
                return waiting(it.key() + QStringLiteral(" not updated"));
        }
        if (qsizetype(m_handed.size()) != count) {
            QStringList names;
            for (const auto &[name, handed] : m_handed)
                names.append(name);
            return waiting(QStringLiteral("a deletion not handed over: ") + names.join(u' '));
        }
        return true;
    }

    // What the last check still waited for.
    QString waitingFor() const { return m_waiting; }

private:
    // The properties the tests script: the device's own are there from the start.
    static bool scripted(const QString &name)
    {
        return name != QLatin1String("INFO") && name != QLatin1String("TEST_CONTROL") &&
               name != QLatin1String("TEST_RECEIVED");
    }

    bool waiting(const QString &what) const
    {
        m_waiting = what;
        return false;
    }

    mutable QString m_waiting;
    struct Handed
    {
        std::weak_ptr<Property> object;
        int changes = 0;
    };
    std::map<QString, Handed> m_handed;
};

class GuiderCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session = &startSession({QStringLiteral("imager_test_device")},
                                {QStringLiteral("VELNOR_TEST_DEVICE=") + guiderAgent});
        panel = session->panel;
        if (!handedInstalled) {
            session->bus->addDelegate(&handed);
            handedInstalled = true;
        }
        // Pictures are converted on the CPU: the GPU kernel has tests of its own.
        defaults().setObject(QStringLiteral("useGPU"), false);
        for (const QString &key : commandSettings)
            defaults().removeObject(key);
        ASSERT_TRUE(waitFor([this] { return panel->agent && panel->agent->name == guiderAgent; },
                            std::chrono::seconds(60)));
        ASSERT_TRUE(waitForProperty(guiderAgent, QStringLiteral("TEST_CONTROL")));
        ASSERT_TRUE(defineAgent());
        if (ClickableView *canvas = session->viewer->clickableView()) {
            canvas->frameMarker.reset();
            canvas->pointMarker.reset();
        }
        session->viewer->clearSelection();
        newWrites();
    }

    // Defines the agent's properties, then `extra` (commands that change them), and waits until the
    // panel has been handed all of it.
    bool defineAgent(const QString &extra = {})
    {
        QStringList updated;
        static const QRegularExpression updateCommand(QStringLiteral(R"re("update":\s*\{\s*"name":\s*"(\w+)")re"));
        for (const QRegularExpressionMatch &match : updateCommand.globalMatch(extra))
            updated.append(match.captured(1));
        QString commands = QStringLiteral("[") + QString::fromLatin1(scriptedGuider);
        if (!extra.isEmpty())
            commands += QStringLiteral(",") + extra;
        commands += QStringLiteral("]");
        if (!script(guiderAgent, commands))
            return false;
        const bool held = waitFor([this, &updated] { return handed.holds(session->bus, updated); });
        EXPECT_TRUE(held) << "still waiting: " << handed.waitingFor().toStdString();
        return held;
    }

    // Every write the panel made so far has reached the device: a marker sent after them through
    // the same queue arrives after them.
    void flushWrites()
    {
        const int marker = ++markers;
        session->bus->changeNumbersByName(guiderAgent, markerProperty, {{QStringLiteral("VALUE"), -double(marker)}});
        const QString line = QStringLiteral("TEST_MARKER VALUE=-%1").arg(marker);
        ASSERT_TRUE(waitFor([&line] { return received(guiderAgent).contains(line); }));
    }

    // The device's writes since the last call, the markers left out.
    QStringList newWrites()
    {
        const QStringList all = received(guiderAgent);
        QStringList fresh = all.mid(seen);
        seen = all.size();
        fresh.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("TEST_MARKER ")); });
        return fresh;
    }

    // Runs `command` and returns what it wrote (what the panel wrote before has arrived and is left
    // out).
    template<typename Command>
    QStringList writesOf(Command command)
    {
        flushWrites();
        newWrites();
        command();
        flushWrites();
        return newWrites();
    }

    // Chooses the agent pop-up's entry that carries `device` (none: "No agent"), as the user does.
    bool chooseAgent(const std::optional<QString> &device)
    {
        for (int i = 0; i < panel->agentPopUp->count(); ++i) {
            const QVariant name = panel->agentPopUp->itemData(i);
            if (device ? name.toString() == *device : !name.isValid() || name.toString().isEmpty()) {
                choose(panel->agentPopUp, panel->agentPopUp->itemText(i));
                return device ? panel->agent && panel->agent->name == *device : !panel->agent;
            }
        }
        return false;
    }

    // A 320 x 480 guide frame with one star at (120.5, 40), y counted from the bottom, shown in the
    // viewer.
    void showStarFrame()
    {
        ImageController *viewer = session->viewer;
        const QByteArray bytes = fixtures::raw(
                "RAW2", 320, 480, fixtures::u16le(starfield::samples(320, 480, {{120.5, 40, 1.5, 20000}})));
        viewer->setCurrent(std::make_shared<Image>(bytes, QStringLiteral(".raw")));
        ASSERT_TRUE(waitFor([viewer] { return !viewer->isBusy(); }));
    }

    // Selects the star as the viewer does for a click on it.
    std::optional<QPointF> selectStar()
    {
        ImageController *viewer = session->viewer;
        viewer->selectStar(QPointF(120.5, 40) / viewer->zoom());
        return viewer->selectedStar();
    }

    // Every line logged so far has reached the log: one logged after them arrives after them.
    void logBarrier()
    {
        const QString line = QStringLiteral("log barrier %1").arg(++markers);
        session->bus->logMessage(line);
        ASSERT_TRUE(waitFor([&line] { return logged(line); }));
    }

    QAbstractButton *viewerButton(const char *name) const
    {
        return session->viewer->window()->findChild<QAbstractButton *>(QString::fromLatin1(name));
    }

    GuiderSession *session = nullptr;
    GuiderAgentController *panel = nullptr;
    // Process-wide: the bus, the device and its log outlive each test of a program run as a whole.
    static inline HandedProperties handed;
    static inline bool handedInstalled = false;
    static inline int markers = 0;
    qsizetype seen = 0;
};

// Calibrating and guiding: the settings first, then the selection as the detection mode and the
// star count want it, then the start; each step left out when its property is missing.
TEST_F(GuiderCommandsTest, CalibrateAndGuideWriteSettingsSelectionThenStart)
{
    const QString settingsDefault =
            QStringLiteral("AGENT_GUIDER_SETTINGS STEP0=0.75 MAX_BL_STEPS=10 MIN_BL_DRIFT=3 MAX_CALIBRATION_STEPS=20 "
                           "MIN_CALIBRATION_DRIFT=5");
    const QString zeroSelection = QStringLiteral("AGENT_GUIDER_SELECTION X=0 Y=0");
    struct Case
    {
        const char *name;
        bool guide;
        QString extra; // script commands after the base definitions
        QList<QPair<QString, double>> settings;
        QStringList writes;
    };
    const Case cases[] = {
            {"calibrate: settings, selection, calibration and guiding",
             false,
             {},
             {},
             {settingsDefault, zeroSelection, QStringLiteral("AGENT_START_PROCESS CALIBRATION_AND_GUIDING=On")}},
            {"calibrate with the user's settings",
             false,
             {},
             {{QStringLiteral("maxClearBacklashSteps"), 12},
              {QStringLiteral("minClearBacklashDrift"), 2.5},
              {QStringLiteral("maxCalibrationSteps"), 40},
              {QStringLiteral("minCalibrationDrift"), 7}},
             {QStringLiteral("AGENT_GUIDER_SETTINGS STEP0=0.75 MAX_BL_STEPS=12 MIN_BL_DRIFT=2.5 "
                             "MAX_CALIBRATION_STEPS=40 MIN_CALIBRATION_DRIFT=7"),
              zeroSelection, QStringLiteral("AGENT_START_PROCESS CALIBRATION_AND_GUIDING=On")}},
            {"calibrate without a calibration and guiding item",
             false,
             QStringLiteral(R"({"define": {"name": "AGENT_START_PROCESS", "type": "switch", "rule": "atmost",
                "items": [{"name": "PREVIEW"}, {"name": "CALIBRATION"}, {"name": "GUIDING"}]}})"),
             {},
             {settingsDefault, zeroSelection, QStringLiteral("AGENT_START_PROCESS CALIBRATION=On")}},
            {"calibrate with three stars: six zeros, no radius",
             false,
             QStringLiteral(
                     R"({"update": {"name": "AGENT_GUIDER_SELECTION", "items": [{"name": "COUNT", "value": 3}]}})"),
             {},
             {settingsDefault, QStringLiteral("AGENT_GUIDER_SELECTION X=0 Y=0 X_2=0 Y_2=0 X_3=0 Y_3=0"),
              QStringLiteral("AGENT_START_PROCESS CALIBRATION_AND_GUIDING=On")}},
            {"guide with more stars than a selection names",
             true,
             QStringLiteral(
                     R"({"update": {"name": "AGENT_GUIDER_SELECTION", "items": [{"name": "COUNT", "value": 11.9}]}})"),
             {},
             {QStringLiteral("AGENT_GUIDER_SETTINGS DITHERING_LIMIT=5"),
              QStringLiteral("AGENT_GUIDER_SELECTION X=0 Y=0 X_2=0 Y_2=0 X_3=0 Y_3=0 X_4=0 Y_4=0 X_5=0 Y_5=0 "
                             "X_6=0 Y_6=0 X_7=0 Y_7=0 X_8=0 Y_8=0 X_9=0 Y_9=0 X_10=0 Y_10=0"),
              QStringLiteral("AGENT_START_PROCESS GUIDING=On")}},
            {"guide in centroid mode: no selection at all",
             true,
             QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_DETECTION_MODE",
                "items": [{"name": "SELECTION", "on": false}, {"name": "CENTROID", "on": true}]}})"),
             {{QStringLiteral("settlingLimit"), 2}},
             {QStringLiteral("AGENT_GUIDER_SETTINGS DITHERING_LIMIT=2"),
              QStringLiteral("AGENT_START_PROCESS GUIDING=On")}},
            {"guide in weighted selection mode",
             true,
             QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_DETECTION_MODE",
                "items": [{"name": "SELECTION", "on": false}, {"name": "WEIGHTED_SELECTION", "on": true}]}})"),
             {},
             {QStringLiteral("AGENT_GUIDER_SETTINGS DITHERING_LIMIT=5"), zeroSelection,
              QStringLiteral("AGENT_START_PROCESS GUIDING=On")}},
            {"calibrate without a start: the settings only",
             false,
             QStringLiteral(R"({"delete": "AGENT_START_PROCESS"})"),
             {},
             {settingsDefault}},
            {"guide without a start: the settling limit only",
             true,
             QStringLiteral(R"({"delete": "AGENT_START_PROCESS"})"),
             {},
             {QStringLiteral("AGENT_GUIDER_SETTINGS DITHERING_LIMIT=5")}},
            {"guide without settings",
             true,
             QStringLiteral(R"({"delete": "AGENT_GUIDER_SETTINGS"})"),
             {},
             {zeroSelection, QStringLiteral("AGENT_START_PROCESS GUIDING=On")}},
            {"calibrate without a detection mode: no selection",
             false,
             QStringLiteral(R"({"delete": "AGENT_GUIDER_DETECTION_MODE"})"),
             {},
             {settingsDefault, QStringLiteral("AGENT_START_PROCESS CALIBRATION_AND_GUIDING=On")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(defineAgent(c.extra));
        for (const QString &key : commandSettings)
            defaults().removeObject(key);
        for (const auto &[key, value] : c.settings)
            defaults().setObject(key, value);
        panel->calibrationStepField->setText(QStringLiteral("0.75"));
        const QStringList writes = writesOf([&] { c.guide ? panel->guideAction() : panel->calibrateAction(); });
        EXPECT_EQ(writes, c.writes);
    }
}

// A step field that holds no number leaves the agent's step alone; the rest is still written.
TEST_F(GuiderCommandsTest, CalibrateWithoutAStepLeavesItOut)
{
    for (const QString &typed : {QString(), QStringLiteral("fast"), QStringLiteral("nan")}) {
        SCOPED_TRACE(typed.toStdString());
        panel->calibrationStepField->setText(typed);
        EXPECT_EQ(writesOf([this] { panel->calibrateAction(); }),
                  (QStringList{QStringLiteral("AGENT_GUIDER_SETTINGS MAX_BL_STEPS=10 MIN_BL_DRIFT=3 "
                                              "MAX_CALIBRATION_STEPS=20 MIN_CALIBRATION_DRIFT=5"),
                               QStringLiteral("AGENT_GUIDER_SELECTION X=0 Y=0"),
                               QStringLiteral("AGENT_START_PROCESS CALIBRATION_AND_GUIDING=On")}));
    }
}

// The selected star goes to the agent with its row counted from the top of the shown image (480
// rows here), whichever way the view is turned; the radius is "detectionRadius". Preview sends it
// by name, also to an agent that has not defined its selection yet.
TEST_F(GuiderCommandsTest, SelectedStarIsSentFromTheTopOfTheShownImage)
{
    showStarFrame();
    struct Case
    {
        const char *name;
        const char *rotateButton; // none: not turned
        const char *command;
        std::optional<double> radius;
    };
    const Case cases[] = {
            {"calibrate", nullptr, "calibrate", std::nullopt},
            {"guide, turned clockwise", "rotateCWButton", "guide", 5},
            {"preview, turned counter-clockwise", "rotateCCWButton", "preview", std::nullopt},
            {"calibrate, turned counter-clockwise", "rotateCCWButton", "calibrate", 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QAbstractButton *rotate = c.rotateButton ? viewerButton(c.rotateButton) : nullptr;
        if (c.rotateButton) {
            ASSERT_TRUE(rotate);
            rotate->click();
            ASSERT_TRUE(rotate->isChecked());
            ASSERT_TRUE(waitFor([this] { return !session->viewer->isBusy(); }));
        }
        defaults().removeObject(QStringLiteral("detectionRadius"));
        if (c.radius)
            defaults().setObject(QStringLiteral("detectionRadius"), *c.radius);
        const std::optional<QPointF> star = selectStar();
        ASSERT_TRUE(star);
        EXPECT_NEAR(star->x(), 120.5, 0.2);
        EXPECT_NEAR(star->y(), 40, 0.2);

        const QString command = QString::fromLatin1(c.command);
        const QStringList writes = writesOf([&] {
            if (command == QLatin1String("calibrate"))
                panel->calibrateAction();
            else if (command == QLatin1String("guide"))
                panel->guideAction();
            else
                panel->previewAction();
        });
        const QStringList selections = writes.filter(QStringLiteral("AGENT_GUIDER_SELECTION "));
        ASSERT_EQ(selections.size(), 1) << writes.join(u'\n').toStdString();
        const QMap<QString, double> sent = writtenNumbers(selections.first());
        EXPECT_EQ(sent.keys(), (QStringList{QStringLiteral("RADIUS"), QStringLiteral("X"), QStringLiteral("Y")}));
        EXPECT_NEAR(sent.value(QStringLiteral("X")), star->x(), 1e-3);
        EXPECT_NEAR(sent.value(QStringLiteral("Y")), 480 - star->y(), 1e-3);
        EXPECT_EQ(sent.value(QStringLiteral("RADIUS")), c.radius.value_or(8));
        EXPECT_TRUE(writes.last().startsWith(QStringLiteral("AGENT_START_PROCESS ")));
        if (rotate)
            rotate->click();
    }

    // An agent without a selection still gets the star of a preview, addressed by name.
    ASSERT_TRUE(defineAgent(QStringLiteral(R"({"delete": "AGENT_GUIDER_SELECTION"})")));
    ASSERT_FALSE(panel->agentProperty(QString::fromLatin1(contract::kGuiderSelection)));
    const std::optional<QPointF> star = selectStar();
    ASSERT_TRUE(star);
    const QStringList writes = writesOf([this] { panel->previewAction(); });
    ASSERT_EQ(writes.size(), 2) << writes.join(u'\n').toStdString();
    EXPECT_TRUE(writes[0].startsWith(QStringLiteral("AGENT_GUIDER_SELECTION X=")));
    EXPECT_NEAR(writtenNumbers(writes[0]).value(QStringLiteral("Y")), 480 - star->y(), 1e-3);
    EXPECT_EQ(writes[1], QStringLiteral("AGENT_START_PROCESS PREVIEW=On"));
    // Calibrating needs the selection property: the star is not sent then.
    EXPECT_EQ(writesOf([this] { panel->guideAction(); }),
              (QStringList{QStringLiteral("AGENT_GUIDER_SETTINGS DITHERING_LIMIT=5"),
                           QStringLiteral("AGENT_START_PROCESS GUIDING=On")}));
    session->viewer->clearSelection();
}

// Preview without a star only starts the loop; without a start property it writes nothing.
TEST_F(GuiderCommandsTest, PreviewStartsTheLoop)
{
    EXPECT_EQ(writesOf([this] { panel->previewAction(); }),
              QStringList{QStringLiteral("AGENT_START_PROCESS PREVIEW=On")});
    ASSERT_TRUE(defineAgent(QStringLiteral(R"({"delete": "AGENT_START_PROCESS"})")));
    showStarFrame();
    ASSERT_TRUE(selectStar());
    EXPECT_EQ(writesOf([this] { panel->previewAction(); }), QStringList{});
    session->viewer->clearSelection();
}

// The subframe: the drawn rectangle in binned pixels of the current frame (y from its bottom)
// becomes unbinned sensor pixels from the top; no rectangle is the full sensor. The exposure
// follows; a rectangle without a 64-bit frame writes nothing, not even the exposure.
TEST_F(GuiderCommandsTest, FrameWritesTheSubframeThenExposes)
{
    ClickableView *canvas = session->viewer->clickableView();
    ASSERT_TRUE(canvas);
    struct Case
    {
        const char *name;
        std::optional<QRectF> rectangle;
        QString exposure;
        QStringList writes;
    };
    const Case cases[] = {
            {"the worked example",
             QRectF(10.7, 20.2, 30.9, 40.5),
             QStringLiteral("1.5"),
             {QStringLiteral("CCD_FRAME LEFT=120 TOP=890 WIDTH=60 HEIGHT=80"),
              QStringLiteral("CCD_EXPOSURE EXPOSURE=1.5")}},
            {"no rectangle: the full sensor",
             std::nullopt,
             QStringLiteral("2"),
             {QStringLiteral("CCD_FRAME LEFT=0 TOP=0 WIDTH=1280 HEIGHT=1024"),
              QStringLiteral("CCD_EXPOSURE EXPOSURE=2")}},
            {"an exposure that is no number: the frame only",
             std::nullopt,
             QStringLiteral("soon"),
             {QStringLiteral("CCD_FRAME LEFT=0 TOP=0 WIDTH=1280 HEIGHT=1024")}},
            {"a rectangle beyond 64 bits", QRectF(5.0e18, 0, 10, 10), QStringLiteral("1"), {}},
            {"a rectangle without a finite size", QRectF(0, 0, qInf(), 10), QStringLiteral("1"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        panel->horizontalBin = panel->verticalBin = 2;
        panel->frameLeft = 100;
        panel->frameTop = 50;
        panel->frameHeight = 960;
        panel->ccdWidth = 1280;
        panel->ccdHeight = 1024;
        panel->exposureCombo->setEditText(c.exposure);
        canvas->frameMarker = c.rectangle;
        canvas->pointMarker = QPointF(3, 4);
        EXPECT_EQ(writesOf([this] { panel->frameAction(); }), c.writes);
        if (!c.writes.isEmpty()) {
            EXPECT_FALSE(canvas->frameMarker) << "the markers go once the frame is written";
            EXPECT_FALSE(canvas->pointMarker);
        }
    }
    canvas->frameMarker.reset();
    canvas->pointMarker.reset();

    // Without a frame property nothing happens, not even the exposure.
    ASSERT_TRUE(defineAgent(QStringLiteral(R"({"delete": "CCD_FRAME"})")));
    panel->exposureCombo->setEditText(QStringLiteral("1"));
    EXPECT_EQ(writesOf([this] { panel->frameAction(); }), QStringList{});
}

// One exposure writes the combo box's value as typed in the panel's number locale; abort stops
// the exposure and the process; each step needs its property.
TEST_F(GuiderCommandsTest, ExposureAndAbort)
{
    panel->exposureCombo->setEditText(QStringLiteral(" 0.25 "));
    EXPECT_EQ(writesOf([this] { panel->preview1Action(); }), QStringList{QStringLiteral("CCD_EXPOSURE EXPOSURE=0.25")});
    panel->exposureCombo->setEditText(QStringLiteral("inf"));
    EXPECT_EQ(writesOf([this] { panel->preview1Action(); }), QStringList{});
    EXPECT_EQ(writesOf([this] { panel->abortAction(); }),
              (QStringList{QStringLiteral("CCD_ABORT_EXPOSURE ABORT_EXPOSURE=On"),
                           QStringLiteral("AGENT_ABORT_PROCESS ABORT=On")}));

    ASSERT_TRUE(defineAgent(QStringLiteral(R"({"delete": "CCD_EXPOSURE"}, {"delete": "CCD_ABORT_EXPOSURE"})")));
    panel->exposureCombo->setEditText(QStringLiteral("1"));
    EXPECT_EQ(writesOf([this] { panel->preview1Action(); }), QStringList{});
    EXPECT_EQ(writesOf([this] { panel->abortAction(); }), QStringList{QStringLiteral("AGENT_ABORT_PROCESS ABORT=On")});
}

// The multi-star and subframe options: on, the settings' values ("starCount" 3 and
// "autoSubframe" 2 when unset); off, "COUNT" 1 (never 0) and "SUBFRAME" 0.
TEST_F(GuiderCommandsTest, MultiStarAndAutoSubframeOptions)
{
    struct Case
    {
        bool multistar;
        bool on;
        std::optional<double> setting;
        QString write;
    };
    const Case cases[] = {
            {true, true, std::nullopt, QStringLiteral("AGENT_GUIDER_SELECTION COUNT=3")},
            {true, true, 5, QStringLiteral("AGENT_GUIDER_SELECTION COUNT=5")},
            {true, false, 5, QStringLiteral("AGENT_GUIDER_SELECTION COUNT=1")},
            {false, true, std::nullopt, QStringLiteral("AGENT_GUIDER_SELECTION SUBFRAME=2")},
            {false, true, 4, QStringLiteral("AGENT_GUIDER_SELECTION SUBFRAME=4")},
            {false, false, 4, QStringLiteral("AGENT_GUIDER_SELECTION SUBFRAME=0")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.write.toStdString() + (c.on ? " on" : " off"));
        const QString key = c.multistar ? QStringLiteral("starCount") : QStringLiteral("autoSubframe");
        defaults().removeObject(key);
        if (c.setting)
            defaults().setObject(key, *c.setting);
        QAbstractButton *button = c.multistar ? panel->multistarButton : panel->autoSubframeButton;
        button->setChecked(c.on);
        EXPECT_EQ(writesOf([&] { c.multistar ? panel->multistarAction() : panel->autoSubframeAction(); }),
                  QStringList{c.write});
    }
    // Without a selection property neither option writes.
    ASSERT_TRUE(defineAgent(QStringLiteral(R"({"delete": "AGENT_GUIDER_SELECTION"})")));
    EXPECT_EQ(writesOf([this] {
                  panel->multistarAction();
                  panel->autoSubframeAction();
              }),
              QStringList{});
    panel->multistarButton->setChecked(false);
    panel->autoSubframeButton->setChecked(false);
}

// Without an agent no command writes anything; choosing the agent again binds it.
TEST_F(GuiderCommandsTest, NoAgentNoWrites)
{
    showStarFrame();
    ASSERT_TRUE(selectStar());
    session->viewer->clickableView()->frameMarker = QRectF(1, 1, 10, 10);
    ASSERT_TRUE(chooseAgent(std::nullopt));
    panel->exposureCombo->setEditText(QStringLiteral("1"));
    panel->calibrationStepField->setText(QStringLiteral("1"));
    panel->multistarButton->setChecked(true);
    EXPECT_EQ(writesOf([this] {
                  panel->preview1Action();
                  panel->frameAction();
                  panel->previewAction();
                  panel->calibrateAction();
                  panel->guideAction();
                  panel->abortAction();
                  panel->multistarAction();
                  panel->autoSubframeAction();
              }),
              QStringList{});
    EXPECT_TRUE(session->viewer->clickableView()->frameMarker) << "nothing happened: the rectangle stays";
    panel->multistarButton->setChecked(false);
    session->viewer->clearSelection();
    ASSERT_TRUE(chooseAgent(guiderAgent));
}

// Binding: choosing the bound agent again does nothing; unbinding a busy agent with a record open
// and a move button held closes the record, stops the pulses, stops the old agent's frames, leaves
// the idle layout and clears the tracking marks; binding again logs its title.
TEST_F(GuiderCommandsTest, ChoosingTheAgent)
{
    const std::shared_ptr<Property> image = panel->agentProperty(QStringLiteral("CCD_IMAGE"));
    ASSERT_TRUE(image);
    ASSERT_TRUE(waitFor([&image] { return image->blobEnabled.load(); }));

    // The bound agent chosen again: no log line, nothing reloaded or stopped.
    clearLog();
    ASSERT_TRUE(chooseAgent(guiderAgent));
    logBarrier();
    EXPECT_FALSE(logged(QStringLiteral("'%1' selected").arg(GuiderAgentController::localServerTitle)));
    EXPECT_TRUE(image->blobEnabled.load());

    // A busy agent, a record open, a move button held, a star tracked.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    answerDialogs({confirmFolder(folder.path())});
    panel->recordAction();
    ASSERT_TRUE(waitFor([this] { return panel->recording(); }));
    panel->processInProgress = true;
    panel->updateControls();
    panel->fpsField->setText(QStringLiteral("3.2"));
    panel->enableFrame = panel->enableGuideControls = true;
    GuiderMoveButton *up = panel->upButton;
    ASSERT_TRUE(up);
    const QPointF inside(up->width() / 2.0, up->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, inside, up->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(up, &press);
    ASSERT_NE(panel->manualPulses().manualDec(), 0);
    ClickableView *canvas = session->viewer->clickableView();
    canvas->trackingMarker = QPointF(10, 10);
    canvas->additionalTrackingMarkers[2] = QPointF(20, 20);

    clearLog();
    ASSERT_TRUE(chooseAgent(std::nullopt));
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("'No agent' selected")); }));
    EXPECT_FALSE(panel->recording());
    EXPECT_TRUE(panel->recordButton->isEnabled());
    EXPECT_FALSE(panel->stopButton->isEnabled());
    EXPECT_FALSE(panel->processInProgress) << "no running layout without an agent";
    EXPECT_EQ(panel->fpsField->text(), GuiderWindow::numberLocale().toString(0.0, 'f', 1));
    EXPECT_FALSE(panel->enableFrame) << "the next agent starts without the old agent's frame and guide port";
    EXPECT_FALSE(panel->enableGuideControls);
    EXPECT_EQ(panel->manualPulses().manualDec(), 0);
    EXPECT_EQ(panel->manualPulses().manualRA(), 0);
    EXPECT_FALSE(up->isDown());
    EXPECT_TRUE(waitFor([this] { return panel->manualPulses().pendingTurns() == 0; }));
    EXPECT_TRUE(waitFor([&image] { return !image->blobEnabled.load(); })) << "the old agent's frames stop";
    EXPECT_FALSE(canvas->trackingMarker);
    EXPECT_TRUE(canvas->additionalTrackingMarkers.empty());
    for (QWidget *control : std::initializer_list<QWidget *>{
                 panel->cameraPopUp, panel->guiderPopUp, panel->exposureCombo, panel->calibrationStepField,
                 panel->guidingRateSlider, panel->minErrorStepper, panel->compensateBacklashButton,
                 panel->detectionModePopUp, panel->correctionModePopUp, panel->multistarButton,
                 panel->autoSubframeButton, panel->calibrateButton, panel->guideButton, panel->stopCaptureButton})
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    EXPECT_EQ(panel->cameraPopUp->count(), 0);
    EXPECT_EQ(panel->guiderPopUp->count(), 0);

    // Binding again: its title in the log, its frames asked for again.
    clearLog();
    ASSERT_TRUE(chooseAgent(guiderAgent));
    EXPECT_TRUE(waitFor(
            [] { return logged(QStringLiteral("'%1' selected").arg(GuiderAgentController::localServerTitle)); }));
    EXPECT_TRUE(waitFor([&image] { return image->blobEnabled.load(); }));
}

// The main graph's mode and type with their buttons and tool tips; the reset empties all four
// graphs; the zoom takes 25 to 400 samples and ignores anything else.
TEST_F(GuiderCommandsTest, GraphCommands)
{
    struct ModeCase
    {
        std::function<void()> action;
        int mode;
        QString tip;
    };
    const ModeCase modes[] = {
            {[this] { panel->graphModeEQAction(); }, 1, QStringLiteral("Drift RA/Dec")},
            {[this] { panel->graphModeCorrectionAction(); }, 2, QStringLiteral("Corrections RA/Dec")},
            {[this] { panel->graphModeXYAction(); }, 0, QStringLiteral("Drift X/Y")},
    };
    const int smallModes[] = {panel->xyDriftGraphView->mode, panel->eqDriftGraphView->mode, panel->corrGraphView->mode};
    for (const ModeCase &c : modes) {
        SCOPED_TRACE(c.tip.toStdString());
        c.action();
        EXPECT_EQ(panel->graphView->mode, c.mode);
        EXPECT_EQ(panel->graphView->toolTip(), c.tip);
        EXPECT_EQ(panel->xyGraphModeButton->isChecked(), c.mode == 0);
        EXPECT_EQ(panel->eqGraphModeButton->isChecked(), c.mode == 1);
        EXPECT_EQ(panel->corrGraphModeButton->isChecked(), c.mode == 2);
        EXPECT_EQ(panel->xyDriftGraphView->mode, smallModes[0]) << "the small graphs keep their modes";
        EXPECT_EQ(panel->eqDriftGraphView->mode, smallModes[1]);
        EXPECT_EQ(panel->corrGraphView->mode, smallModes[2]);
    }
    for (const int type : {1, 0}) {
        SCOPED_TRACE(type);
        type ? panel->graphTypeLinearAction() : panel->graphTypeRadialAction();
        EXPECT_EQ(panel->graphView->type, type);
        EXPECT_EQ(panel->radialGraphTypeButton->isChecked(), type == 0);
        EXPECT_EQ(panel->linearGraphTypeButton->isChecked(), type == 1);
    }

    GraphView *const graphs[] = {panel->graphView, panel->xyDriftGraphView, panel->eqDriftGraphView,
                                 panel->corrGraphView};
    for (GraphView *graph : graphs)
        for (int i = 0; i < 3; ++i)
            graph->addGraphSample(0.1 * i, 0.2, 0.3, 0.4, 100, -50, 0);
    panel->graphResetAction();
    for (GraphView *graph : graphs) {
        EXPECT_TRUE(graph->driftsXY.isEmpty()) << graph->objectName().toStdString();
        EXPECT_TRUE(graph->driftsEQ.isEmpty());
        EXPECT_TRUE(graph->corrections.isEmpty());
        EXPECT_TRUE(graph->ditherings.isEmpty());
    }

    // The slider's own range stops at 25 and 400: widened, it can offer what the zoom must refuse.
    Slider *zoom = panel->graphZoom;
    const int minimum = zoom->minimum(), maximum = zoom->maximum();
    zoom->setRange(0, 1000);
    struct ZoomCase
    {
        int value;
        int shown;
    };
    const ZoomCase zooms[] = {{25, 25}, {24, 25}, {400, 400}, {401, 400}, {0, 400}, {137, 137}};
    for (const ZoomCase &c : zooms) {
        SCOPED_TRACE(c.value);
        zoom->setValue(c.value);
        panel->graphZoomAction(zoom);
        for (GraphView *graph : graphs)
            EXPECT_EQ(graph->show, c.shown) << graph->objectName().toStdString();
    }
    zoom->setRange(minimum, maximum);
    zoom->setValue(50);
    panel->graphZoomAction(zoom);
}

// The two tool panels come to the front, hiding with the application as "hidePanels" says.
TEST_F(GuiderCommandsTest, ToolPanelsFollowHidePanels)
{
    for (const bool hides : {true, false}) {
        SCOPED_TRACE(hides);
        defaults().setObject(QStringLiteral("hidePanels"), hides);
        panel->graphsPanelAction();
        panel->manualControlPanelAction();
        for (QWidget *tool : {static_cast<QWidget *>(panel->graphsPanel.data()),
                              static_cast<QWidget *>(panel->manualControlPanel.data())}) {
            EXPECT_TRUE(tool->isVisible()) << tool->objectName().toStdString();
            EXPECT_EQ(hidesOnDeactivate(tool), hides) << tool->objectName().toStdString();
            tool->hide();
        }
    }
    defaults().removeObject(QStringLiteral("hidePanels"));
}

} // namespace
