// Solving through the solver agent, with the scripted test device playing "Astrometry Agent": it records
// every write the panel sends (in order) and answers as the test scripts it. The start of a solve (its
// refusals, the order of its sends, the hints, the index sets), the agent's answers (the WCS solution in
// the result fields, the state while waiting and not waiting, the index pop-up, the hint mirror), the
// solves that could send nothing and the wait for an agent that never answers.

#include "tests/panels/solver/SolverPanelFixture.h"

#include "bus/Device.h"
#include "bus/Sexagesimal.h"
#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "image/Image.h"
#include "panels/solver/SolverAgentPath.h"
#include "platform/bonjour/Bonjour.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace contract = velnor::contract;

using namespace solverpaneltest;

namespace {

using AgentPathItems = QList<QPair<QString, bool>>;

// Kept as QString because the recorded writes and the lists of property names are compared as
// QString.
const QString agentPathUseIndex = QString::fromLatin1(contract::kPlatesolverUseIndex);
const QString agentPathWcs = QString::fromLatin1(contract::kPlatesolverWcs);

// The solver agent's properties the agent path uses, as the agent defines them (the index sets under
// `indexRule`, with `onSets` on).
bool defineAgentPathProperties(const char *indexRule = "any", const char *onSets = "")
{
    // A set is on when its name occurs anywhere in `onSets`, so "index-4107 index-4108" turns on
    // both and "" neither. This is a substring test: no set name may be part of another.
    const auto set = [onSets](const char *name) {
        return QStringLiteral(R"({"name": "%1", "on": %2})")
                .arg(QLatin1String(name), QString::fromUtf8(onSets).contains(QLatin1String(name))
                                                  ? QStringLiteral("true")
                                                  : QStringLiteral("false"));
    };
    // The three markers take the rule and the two index sets. No abort property is defined here,
    // and the abort test depends on that. Calling this again with another rule or other sets
    // defines the properties anew, which is how the index pop-up test changes them between its
    // cases.
    const QString json = QStringLiteral(R"([
        {"define": {"name": "AGENT_PLATESOLVER_USE_INDEX", "type": "switch", "rule": "%1", "items": [%2, %3]}},
        {"define": {"name": "AGENT_PLATESOLVER_HINTS", "type": "number", "items": [{"name": "RA"}, {"name": "DEC"},
            {"name": "SCALE"}, {"name": "DEPTH"}, {"name": "PARITY", "min": -1, "max": 1}, {"name": "RADIUS"},
            {"name": "DOWNSAMPLE"}, {"name": "CPULIMIT"}]}},
        {"define": {"name": "AGENT_PLATESOLVER_SYNC", "type": "switch", "rule": "one", "items": [
            {"name": "DISABLED", "on": true}, {"name": "SYNC"}, {"name": "CENTER"}, {"name": "CALCULATE_PA_ERROR"},
            {"name": "RECALCULATE_PA_ERROR"}]}},
        {"define": {"name": "FILTER_RELATED_AGENT_LIST", "type": "switch", "rule": "any", "items": [
            {"name": "Imager Agent", "on": false}, {"name": "Mount Agent", "on": false}]}},
        {"define": {"name": "AGENT_PLATESOLVER_IMAGE", "type": "blob", "items": [{"name": "IMAGE"}]}},
        {"define": {"name": "AGENT_PLATESOLVER_WCS", "type": "number", "perm": "ro", "items": [{"name": "RA"},
            {"name": "DEC"}, {"name": "ANGLE"}, {"name": "SCALE"}, {"name": "PARITY"}, {"name": "INDEX"}]}}])")
                                 .arg(QString::fromUtf8(indexRule), set("index-4107"), set("index-4108"));
    return defineProperties(solverAgent, json,
                            {agentPathUseIndex, QString::fromLatin1(contract::kPlatesolverHints),
                             QString::fromLatin1(contract::kPlatesolverSync),
                             QString::fromLatin1(contract::kRelatedAgentList),
                             QString::fromLatin1(contract::kPlatesolverImage), agentPathWcs});
}

// The imager agent with a camera chosen in the imager panel, the agent service chosen, the hint
// fields set to plain values, the upload of the image on show chosen.
SolverController &agentPathReady(const AgentPathItems &formats = {})
{
    SolverSession &s = solverSession();
    const std::shared_ptr<Device> imager = makeImagerAgent(
            imagerAgentName, {{QStringLiteral("NONE"), false}, {QStringLiteral("CCD Simulator"), true}}, {});
    // Without formats the imager agent gets no CCD_IMAGE_FORMAT property at all, which the "No
    // image format" case needs.
    if (!formats.isEmpty()) {
        velnor_property *record =
                velnor_init_switch_property("Imager Agent", "CCD_IMAGE_FORMAT", "Main", "Format", VELNOR_STATE_OK,
                                            VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, int(formats.size()));
        for (int i = 0; i < formats.size(); ++i) {
            const QByteArray name = formats[i].first.toUtf8();
            velnor_init_switch_item(&record->items[i], name.constData(), name.constData(), formats[i].second);
        }
        imager->addProperty(record);
        // The record is released as soon as the device has been given it. The WCS test does the
        // same and goes on using the property that addProperty returned.
        velnor_release_property(record);
    }
    // Entry 0 stands for no camera and entry 1 is the camera. The refusal test picks 0, or -1 for
    // no entry, to take the choice away again.
    QComboBox *cameras = s.imager->cameraPopUp;
    cameras->clear();
    cameras->addItem(QStringLiteral("No camera"));
    cameras->addItem(QStringLiteral("CCD Simulator"));
    cameras->setCurrentIndex(1);
    SolverController &p = *s.panel;
    // QAbstractButton::click() does nothing on a disabled button, so the button is enabled first.
    p.astrometryAgentButton->setEnabled(true);
    p.astrometryAgentButton->click();
    // Bound with the agent service chosen, so that the panel reads the solver agent's properties.
    bindImagerAgent(imager);
    // The panel is shared by the tests of the session. An earlier solve may have left these flags
    // set, and a new one must start from an idle panel.
    p.waitingForWCS = false;
    p.waitingForPA = false;
    p.running = false;
    p.uploadCurrentImage->setChecked(true);
    p.raRequestText->setText(QStringLiteral("05:30:00"));
    p.decRequestText->setText(QStringLiteral("-20:15:00"));
    p.radiusRequestText->setText(QStringLiteral("10"));
    p.scaleRequestText->setText(QStringLiteral("1.5"));
    p.depthRequestText->setText(QStringLiteral("40"));
    p.downsampleRequestText->setText(QStringLiteral("2"));
    p.cpuRequestText->setText(QStringLiteral("30"));
    p.exposureTimeText->clear();
    // Chosen by its tag, not by its position. The hint cases show what the tags send: 0 gives
    // PARITY=1, 1 gives PARITY=-1 and 2 gives PARITY=0, no parity asked for.
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
    return p;
}

// Answers the panel as the agent does: the WCS property in `state` with the given numbers.
bool agentPathAnswer(const char *state, const QString &items = QString())
{
    // `items` is pasted into the JSON array as it is, so it must be a comma-separated list of
    // objects. Left out, it gives an empty array and the update carries just the state.
    return script(solverAgent, QStringLiteral(R"({"update": {"name": "AGENT_PLATESOLVER_WCS", "state": "%1",
        "items": [%2]}})")
                                       .arg(QLatin1String(state), items));
}

QStringList agentPathWritesOf(const QStringList &writes, const QString &property)
{
    // A recorded write reads "PROPERTY ITEM=value ...". Matching the name together with the blank
    // after it keeps out properties whose names merely begin the same way. The order of the writes
    // is kept.
    QStringList of;
    for (const QString &write : writes)
        if (write.startsWith(property + QLatin1Char(' ')))
            of.append(write);
    return of;
}

} // namespace

// Checks one solve from the first write to the agent's answer. The whole list of writes is
// compared, so an extra, missing or moved write fails the test.
TEST(SolverAgentPath, ASolveSendsTheSetsTheHintsTheModeTheImagerAndThenTheImageInOrder)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    SolverController &p = agentPathReady();
    const std::shared_ptr<Image> shown = showPlainImage(s);
    // The count is taken before the solve, so that settledWrites() leaves out what setting up the
    // panel sent.
    const qsizetype from = writeCount(solverAgent);
    p.startSolve(QStringLiteral("SYNC"));
    // No set was on, so the pop-up stands at "any" and both sets are turned on, in a write of
    // their own each. The hints are converted: 05:30:00 is 5.5 hours, -20:15:00 is -20.25 degrees,
    // and 1.5 arcseconds per pixel is 1.5 / 3600 = 0.000416667 degrees. The imager relation comes
    // before the image, and the image is the last thing sent.
    EXPECT_EQ(settledWrites(solverAgent, from),
              (QStringList{QStringLiteral("AGENT_PLATESOLVER_USE_INDEX index-4107=On"),
                           QStringLiteral("AGENT_PLATESOLVER_USE_INDEX index-4108=On"),
                           QStringLiteral("AGENT_PLATESOLVER_HINTS RA=5.5 DEC=-20.25 SCALE=0.000416667 DEPTH=40 "
                                          "PARITY=0 RADIUS=10 DOWNSAMPLE=2 CPULIMIT=30"),
                           QStringLiteral("AGENT_PLATESOLVER_SYNC SYNC=On"),
                           QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=On"),
                           QStringLiteral("AGENT_PLATESOLVER_IMAGE IMAGE=%1 bytes").arg(shown->data().size())}));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Uploading frame"));
    EXPECT_TRUE(p.running.load());
    EXPECT_TRUE(p.waitingForWCS);
    EXPECT_FALSE(p.waitingForPA);

    // The agent's answer ends the solve and takes the imager agent off the solver agent.
    const qsizetype answered = writeCount(solverAgent);
    // The state "ok" is what ends the solve; the two numbers are only a part of what a full
    // solution holds.
    ASSERT_TRUE(agentPathAnswer("ok", QStringLiteral(R"({"name": "RA", "value": 5.5}, {"name": "DEC", "value": 30})")));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Done"));
    EXPECT_TRUE(p.isSolved);
    EXPECT_FALSE(p.running.load());
    EXPECT_FALSE(p.waitingForWCS);
    EXPECT_EQ(settledWrites(solverAgent, answered),
              QStringList{QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=Off")});
    // The viewer is shared too. An image left on show would be uploaded by later tests that count
    // on there being none.
    s.viewer->setCurrent(nullptr);
}

// A refused solve must be stopped before its first write, so that the agent is not left with half
// of the settings or with the imager still related to it.
TEST(SolverAgentPath, RefusalsSendNothing)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    // The first case has an upload and a camera chosen, so the host alone can be the reason. The
    // other two switch the upload off and differ in the pop-up's index: 0 is the "No camera"
    // entry, -1 is no current entry.
    struct Case
    {
        const char *what;
        QString imagerName;
        bool upload;
        int camera;
        QString reason;
    } cases[] = {
            {"no solver agent on the imager's host", QStringLiteral("Imager Agent @ Elsewhere"), true, 1,
             QStringLiteral("No astrometry agent detected")},
            {"no camera chosen, no upload", imagerAgentName, false, 0, QStringLiteral("No camera selected")},
            {"no camera entry at all, no upload", imagerAgentName, false, -1, QStringLiteral("No camera selected")},
    };
    for (const Case &c : cases) {
        SolverController &p = agentPathReady();
        p.uploadCurrentImage->setChecked(c.upload);
        s.imager->cameraPopUp->setCurrentIndex(c.camera);
        // Replaces the agent that agentPathReady() bound. The name with "@ Elsewhere" puts it on a
        // host for which there is no solver agent.
        bindImagerAgent(makeImagerAgent(c.imagerName, {{QStringLiteral("CCD Simulator"), true}}, {}));
        const qsizetype from = writeCount(solverAgent);
        // Set by hand, since agentPathReady() leaves it false: the check below then proves that
        // the refusal itself clears it.
        p.running = true;
        p.startSolve(QStringLiteral("DISABLED"));
        EXPECT_EQ(p.statusText->text(), c.reason) << c.what;
        EXPECT_FALSE(p.running.load()) << c.what;
        EXPECT_FALSE(p.waitingForWCS) << c.what;
        EXPECT_EQ(settledWrites(solverAgent, from), QStringList()) << c.what;
    }
}

// Compares the full text of the hints write, so the item order and the number format are checked
// along with the conversions.
TEST(SolverAgentPath, HintsAreSentInBusUnits)
{
    solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    // The scale is divided by 3600: 1.5 gives 0.000416667 and 3.6 gives 0.001. A text that is
    // empty or cannot be read counts as 0. RADIUS needs both coordinates: with RA or Dec missing
    // it goes out as 0 even though the field says 10, because a radius means nothing without a
    // centre.
    struct Case
    {
        const char *what;
        QString ra, dec, radius, scale;
        int parityTag;
        QString hints;
    } cases[] = {
            {"all given, parity positive", QStringLiteral("05:30:00"), QStringLiteral("-20:15:00"),
             QStringLiteral("10"), QStringLiteral("1.5"), 0,
             QStringLiteral(
                     "RA=5.5 DEC=-20.25 SCALE=0.000416667 DEPTH=40 PARITY=1 RADIUS=10 DOWNSAMPLE=2 CPULIMIT=30")},
            {"parity negative", QStringLiteral("05:30:00"), QStringLiteral("-20:15:00"), QStringLiteral("10"),
             QStringLiteral("3.6"), 1,
             QStringLiteral("RA=5.5 DEC=-20.25 SCALE=0.001 DEPTH=40 PARITY=-1 RADIUS=10 DOWNSAMPLE=2 CPULIMIT=30")},
            {"no RA: no radius", QString(), QStringLiteral("-20:15:00"), QStringLiteral("10"), QStringLiteral("1.5"), 2,
             QStringLiteral("RA=0 DEC=-20.25 SCALE=0.000416667 DEPTH=40 PARITY=0 RADIUS=0 DOWNSAMPLE=2 CPULIMIT=30")},
            {"no Dec: no radius", QStringLiteral("05:30:00"), QString(), QStringLiteral("10"), QString(), 2,
             QStringLiteral("RA=5.5 DEC=0 SCALE=0 DEPTH=40 PARITY=0 RADIUS=0 DOWNSAMPLE=2 CPULIMIT=30")},
            {"texts that do not read", QStringLiteral("east"), QStringLiteral("up"), QStringLiteral("wide"),
             QStringLiteral("fine"), 2,
             QStringLiteral("RA=0 DEC=0 SCALE=0 DEPTH=40 PARITY=0 RADIUS=0 DOWNSAMPLE=2 CPULIMIT=30")},
    };
    for (const Case &c : cases) {
        // Fills the fields again in each round, so a case changes just the five inputs it names;
        // DEPTH, DOWNSAMPLE and CPULIMIT stay at 40, 2 and 30.
        SolverController &p = agentPathReady();
        p.raRequestText->setText(c.ra);
        p.decRequestText->setText(c.dec);
        p.radiusRequestText->setText(c.radius);
        p.scaleRequestText->setText(c.scale);
        p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(c.parityTag));
        const qsizetype from = writeCount(solverAgent);
        // Nothing on show: the solve ends at once, after the hints went out.
        p.startSolve(QStringLiteral("DISABLED"));
        // Other writes of the same solve, such as the index sets and the relation, are filtered
        // out here. They have their own tests.
        EXPECT_EQ(agentPathWritesOf(settledWrites(solverAgent, from), QString::fromLatin1(contract::kPlatesolverHints)),
                  QStringList{QStringLiteral("AGENT_PLATESOLVER_HINTS ") + c.hints})
                << c.what;
    }
}

namespace {

// A FITS frame of 8 × 8 bytes whose header holds `cards` (keyword, value as written) besides the
// mandatory ones.
std::shared_ptr<Image> agentPathFitsFrame(const QList<QPair<QString, QString>> &cards)
{
    QByteArray header;
    // A FITS card is 80 characters: the keyword padded to eight, "= ", then the value. "BITPIX"
    // becomes "BITPIX  = " followed by the value. Neither call cuts a text that is too long, so
    // keywords must fit eight characters and the whole card 80, or the cards after it shift.
    const auto card = [&header](const QString &key, const QString &value) {
        header += (key.leftJustified(8, QLatin1Char(' ')) + QStringLiteral("= ") + value)
                          .toLatin1()
                          .leftJustified(80, ' ');
    };
    // FITS requires these keywords first and in this order. Numbers and logicals are
    // right-justified to 20 characters, which after the ten of the keyword part makes them end in
    // column 30.
    card(QStringLiteral("SIMPLE"), QStringLiteral("T").rightJustified(20));
    card(QStringLiteral("BITPIX"), QStringLiteral("8").rightJustified(20));
    card(QStringLiteral("NAXIS"), QStringLiteral("2").rightJustified(20));
    card(QStringLiteral("NAXIS1"), QStringLiteral("8").rightJustified(20));
    card(QStringLiteral("NAXIS2"), QStringLiteral("8").rightJustified(20));
    for (const auto &[key, value] : cards)
        card(key, value);
    // END has no value part, so it does not go through card(). The header is filled with blanks to
    // one block of 2880 bytes, which holds 36 cards. Five mandatory cards and END leave room for
    // 30 in `cards`; more would need a second block, which this padding does not make.
    header += QByteArray("END").leftJustified(80, ' ');
    header = header.leftJustified(2880, ' ');
    // The 8 × 8 pixels at one byte each make 64 bytes, all of the value 40. The data part is
    // filled to a full block as well, with zeros.
    QByteArray data(64, char(40));
    data = data.leftJustified(2880, '\0');
    return std::make_shared<Image>(header + data, QStringLiteral(".fits"));
}

} // namespace

// The centre of a solve when the user typed none: the related mount agent's position, else the
// position the uploaded frame carries, else none (a blind solve, RADIUS 0); a typed centre wins
// over both. The agent's stored hints (0:00:00, mirrored into the fields) are no position. The
// fields show the centre that was sent.
TEST(SolverAgentPath, TheCentreHintIsTheTypedOneElseTheMountsElseTheFramesElseBlind)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    // The scripted device also plays the related mount agent, pointing near the pole.
    ASSERT_TRUE(defineProperties(solverAgent, QStringLiteral(R"({"define": {"name": "MOUNT_EQUATORIAL_COORDINATES",
        "type": "number", "items": [{"name": "RA", "value": 2.5}, {"name": "DEC", "value": 89.25}]}})"),
                                 {QStringLiteral("MOUNT_EQUATORIAL_COORDINATES")}));
    const auto plainFrame = agentPathFitsFrame({});
    // A plain RA card is in degrees while the hint is in hours: 279.234 / 15 = 18.6156. DEC stays
    // in degrees.
    const auto decimalFrame =
            agentPathFitsFrame({{QStringLiteral("RA"), QStringLiteral("279.234").rightJustified(20)},
                                {QStringLiteral("DEC"), QStringLiteral("38.7837").rightJustified(20)}});
    // These cards hold quoted strings with blanks between the parts. OBJCTRA is already in hours:
    // 18 + 36/60 + 56.3/3600 = 18.61564, so it must not be divided by 15.
    const auto sexagesimalFrame = agentPathFitsFrame({{QStringLiteral("OBJCTRA"), QStringLiteral("'18 36 56.3'")},
                                                      {QStringLiteral("OBJCTDEC"), QStringLiteral("'+38 47 01'")}});
    // The rows take the sources away one after the other. The mount's row also has a frame with a
    // position, which proves that the mount outranks the frame; the typed row has a mount chosen
    // for the same reason.
    struct Case
    {
        const char *what;
        bool typed, mount;
        std::shared_ptr<Image> frame;
        std::optional<std::pair<double, double>> centre; // hours, degrees; none: blind
    } cases[] = {
            {"typed, with a mount", true, true, plainFrame, std::pair{5.5, -20.25}},
            {"the mount's position", false, true, decimalFrame, std::pair{2.5, 89.25}},
            {"the frame's RA and DEC", false, false, decimalFrame, std::pair{279.234 / 15, 38.7837}},
            {"the frame's OBJCTRA and OBJCTDEC", false, false, sexagesimalFrame,
             std::pair{18 + 36 / 60.0 + 56.3 / 3600, 38 + 47 / 60.0 + 1 / 3600.0}},
            {"no position known", false, false, plainFrame, std::nullopt},
    };
    QComboBox *mounts = s.imager->relatedMountAgentPopUp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SolverController &p = agentPathReady();
        mounts->clear();
        mounts->addItem(QStringLiteral("No mount agent"));
        // The entry's data names the agent behind it. With solverAgent there, the mount's position
        // is the one defined on the scripted device above, whatever the entry's text says.
        mounts->addItem(QStringLiteral("VELNOR Y2"), solverAgent);
        mounts->setCurrentIndex(c.mount ? 1 : 0);
        s.viewer->setCurrent(c.frame);
        // A typed case keeps the 05:30:00 and -20:15:00 that agentPathReady() filled in. The
        // others get the agent's stored zeros mirrored into the emptied fields. RADIUS is 15 in
        // that update because the panel empties the fields on a radius of 0, and the case would
        // then no longer show that a mirrored 0:00:00 is not taken for a centre.
        if (!c.typed) {
            // What the panel shows at start: the agent's stored hints.
            p.raRequestText->clear();
            p.decRequestText->clear();
            ASSERT_TRUE(script(solverAgent, QStringLiteral(R"({"update": {"name": "AGENT_PLATESOLVER_HINTS",
                "state": "ok", "items": [{"name": "RA", "value": 0}, {"name": "DEC", "value": 0},
                {"name": "RADIUS", "value": 15}]}})")));
            ASSERT_EQ(p.raRequestText->text(), QStringLiteral("0:00:00.0"));
        }
        const qsizetype from = writeCount(solverAgent);
        p.startSolve(QStringLiteral("DISABLED"));
        const QStringList hints =
                agentPathWritesOf(settledWrites(solverAgent, from), QString::fromLatin1(contract::kPlatesolverHints));
        // One hints write per solve: a second one, for example with a corrected centre, would fail
        // here.
        ASSERT_EQ(hints.size(), 1);
        // The blank before the name makes the pattern match a whole item name. An item that is
        // missing from the write reads as 0, because the empty capture converts to 0.
        const auto sent = [&hints](const char *item) {
            const QRegularExpression number(QStringLiteral(" %1=(\\S+)").arg(QLatin1String(item)));
            return number.match(hints.first()).captured(1).toDouble();
        };
        // The tolerance of 1e-4 follows from the six digits: 18.61564 hours goes out as 18.6156,
        // which is off by 0.00004.
        if (c.centre) {
            // The bus text has six significant digits.
            EXPECT_NEAR(sent("RA"), c.centre->first, 1e-4);
            EXPECT_NEAR(sent("DEC"), c.centre->second, 1e-4);
            EXPECT_EQ(sent("RADIUS"), 10);
            // The fields show tenths of a second, so reading them back may differ from the centre
            // by up to 0.1 / 3600.
            EXPECT_NEAR(parseSexagesimal(p.raRequestText->text()), c.centre->first, 0.1 / 3600);
            EXPECT_NEAR(parseSexagesimal(p.decRequestText->text()), c.centre->second, 0.1 / 3600);
        } else {
            // RADIUS 0 is what marks the solve as blind. The fields must be empty too: the zeros
            // mirrored before the solve would otherwise look like a real position.
            EXPECT_EQ(sent("RADIUS"), 0);
            EXPECT_TRUE(p.raRequestText->text().isEmpty()) << p.raRequestText->text().toStdString();
            EXPECT_TRUE(p.decRequestText->text().isEmpty()) << p.decRequestText->text().toStdString();
        }
        EXPECT_NEAR(sent("SCALE"), 1.5 / 3600, 1e-9) << "the scale hint goes with a blind solve too";
    }
    // The imager panel is shared: a mount left chosen here would give later tests a centre they do
    // not expect.
    mounts->clear();
    s.viewer->setCurrent(nullptr);
}

// A centre the user typed is still theirs after a restart: the quit keeps it, the panel of the next
// launch shows it and sends it although the related mount points elsewhere. A centre the panel
// took from the mount is not kept: the launch after shows empty fields, and the mount's position
// comes again with the next solve.
TEST(SolverAgentPath, ATypedCentreOutlivesARestartAndStillOutranksTheMount)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    ASSERT_TRUE(defineProperties(solverAgent, QStringLiteral(R"({"define": {"name": "MOUNT_EQUATORIAL_COORDINATES",
        "type": "number", "items": [{"name": "RA", "value": 2.5}, {"name": "DEC", "value": 89.25}]}})"),
                                 {QStringLiteral("MOUNT_EQUATORIAL_COORDINATES")}));
    QComboBox *mounts = s.imager->relatedMountAgentPopUp;
    mounts->clear();
    mounts->addItem(QStringLiteral("No mount agent"));
    mounts->addItem(QStringLiteral("VELNOR Y2"), solverAgent);
    mounts->setCurrentIndex(1);
    // A frame without a position leaves the mount as the only source besides the typed text.
    s.viewer->setCurrent(agentPathFitsFrame({}));

    // The panel as the application loads it at a launch, on the same imager panel, viewer and bus.
    const auto launchPanel = [&] {
        // Lives as long as the process, as in the application.
        static QList<SolverController *> launched;
        auto *panel = launched.emplace_back(new SolverController);
        panel->agentSwapDelaySeconds = 0.05;
        // The panel gets its imager panel, viewer and bus before awakeFromNib(). The callers read
        // the fields as soon as this function returns, without waiting, so the kept texts have to
        // be in place by then.
        panel->imagerController = s.imager;
        panel->imageController = s.viewer;
        panel->setVelnor(s.bus);
        panel->awakeFromNib();
        // These panels do without a service browser of their own. The pointer is set to null so
        // that nothing reaches the deleted object.
        delete panel->browser;
        panel->browser = nullptr;
        return panel;
    };
    // Solves with the agent service and the image on show; the centre it sent, in hours and degrees.
    const auto solvedCentre = [&](SolverController &panel) {
        // Follows the same order as agentPathReady(): the agent service is chosen first, then the
        // panel is told of the imager agent, so that it reads the solver agent's properties.
        panel.astrometryAgentButton->setEnabled(true);
        panel.astrometryAgentButton->click();
        panel.imagerAgentChanged();
        panel.uploadCurrentImage->setChecked(true);
        panel.running = false;
        const qsizetype from = writeCount(solverAgent);
        panel.startSolve(QStringLiteral("DISABLED"));
        const QStringList hints =
                agentPathWritesOf(settledWrites(solverAgent, from), QString::fromLatin1(contract::kPlatesolverHints));
        const auto sent = [&hints](const char *item) {
            const QRegularExpression number(QStringLiteral(" %1=(\\S+)").arg(QLatin1String(item)));
            // Without a hints write the result is NaN, and EXPECT_NEAR fails on NaN. A 0 could be
            // mistaken for a coordinate that was really sent.
            return hints.isEmpty() ? std::nan("") : number.match(hints.first()).captured(1).toDouble();
        };
        // Nothing answers these solves, so the flags are cleared by hand. The same panel solves
        // again later in the test.
        panel.running = false;
        panel.waitingForWCS = false;
        return std::pair{sent("RA"), sent("DEC")};
    };

    // Typed in this run, and the quit.
    SolverController &typedIn = agentPathReady();
    // Ctrl+A selects the old text and the keys replace it. QLineEdit emits textEdited for key
    // presses but not for setText(), so the text arrives as a user's input would.
    QTest::keyClick(typedIn.raRequestText, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(typedIn.raRequestText, QStringLiteral("5:30:00"));
    QTest::keyClick(typedIn.decRequestText, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(typedIn.decRequestText, QStringLiteral("-20:15:00"));
    // Stands for the quit: the settings are saved while the process goes on, and the next panel is
    // built in the same process.
    typedIn.saveSolverSettings();

    SolverController &next = *launchPanel();
    EXPECT_EQ(next.raRequestText->text(), QStringLiteral("5:30:00"));
    EXPECT_EQ(next.decRequestText->text(), QStringLiteral("-20:15:00"));
    // The mount points to 2.5 hours and 89.25 degrees, far enough from the typed 5.5 and -20.25 to
    // tell which of the two was sent.
    const auto [typedRa, typedDec] = solvedCentre(next);
    EXPECT_NEAR(typedRa, 5.5, 1e-4) << "the mount's position replaced the typed centre";
    EXPECT_NEAR(typedDec, -20.25, 1e-4);

    // The person empties the fields: the next solve takes the mount's position, which the quit
    // does not keep.
    next.raRequestText->clear();
    next.decRequestText->clear();
    const auto [mountRa, mountDec] = solvedCentre(next);
    EXPECT_NEAR(mountRa, 2.5, 1e-4);
    EXPECT_NEAR(mountDec, 89.25, 1e-4);
    // The mount's centre is shown in the field when the settings are saved. The next panel must
    // nevertheless start empty, so the save has to tell a centre the panel filled in from one that
    // was typed, not just store the field's text.
    EXPECT_NEAR(parseSexagesimal(next.raRequestText->text()), 2.5, 0.1 / 3600);
    next.saveSolverSettings();

    // A third panel, because `next` still shows the mount's centre and could not prove what was
    // kept.
    SolverController &after = *launchPanel();
    EXPECT_TRUE(after.raRequestText->text().isEmpty()) << after.raRequestText->text().toStdString();
    EXPECT_TRUE(after.decRequestText->text().isEmpty()) << after.decRequestText->text().toStdString();
    mounts->clear();
    s.viewer->setCurrent(nullptr);
}

// Runs both ways in each case: the sets the agent defines decide the entries and the one shown,
// and the entry chosen decides the writes.
TEST(SolverAgentPath, TheIndexPopUpFollowsTheAgentsSetsAndSendsTheChoice)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // Under the "any" rule there is an extra entry "any", shown when no set or more than one is
    // on; a single set that is on is shown by name. The solve then writes both sets: choosing
    // index-4107 while both are on sends 4107 On and 4108 Off. Under the "one" rule there is no
    // "any" entry, and just the chosen set is sent as On.
    struct Case
    {
        const char *what;
        const char *rule;
        const char *on;
        QStringList titles;
        QString shown;
        // The entry chosen before the solve, and the sets it sends.
        QString chosen;
        QStringList sent;
    } cases[] = {
            {"any of many, none on",
             "any",
             "",
             {QStringLiteral("any"), QStringLiteral("index-4107"), QStringLiteral("index-4108")},
             QStringLiteral("any"),
             QStringLiteral("any"),
             {QStringLiteral("index-4107=On"), QStringLiteral("index-4108=On")}},
            {"any of many, the second on",
             "any",
             "index-4108",
             {QStringLiteral("any"), QStringLiteral("index-4107"), QStringLiteral("index-4108")},
             QStringLiteral("index-4108"),
             QStringLiteral("index-4108"),
             {QStringLiteral("index-4107=Off"), QStringLiteral("index-4108=On")}},
            {"any of many, both on",
             "any",
             "index-4107 index-4108",
             {QStringLiteral("any"), QStringLiteral("index-4107"), QStringLiteral("index-4108")},
             QStringLiteral("any"),
             QStringLiteral("index-4107"),
             {QStringLiteral("index-4107=On"), QStringLiteral("index-4108=Off")}},
            {"one of many, the first on",
             "one",
             "index-4107",
             {QStringLiteral("index-4107"), QStringLiteral("index-4108")},
             QStringLiteral("index-4107"),
             QStringLiteral("index-4108"),
             {QStringLiteral("index-4108=On")}},
    };
    for (const Case &c : cases) {
        agentPathReady();
        // Defined after the panel has been bound, so the pop-up has to follow a change of the
        // properties and not merely read them once at the start.
        ASSERT_TRUE(defineAgentPathProperties(c.rule, c.on)) << c.what;
        EXPECT_EQ(titles(p.indexRequestPopup), c.titles) << c.what;
        EXPECT_EQ(p.indexRequestPopup->currentText(), c.shown) << c.what;
        // The tags: 0 for "any", then 1, 2 for the sets in bus order.
        const int first = c.titles.first() == QLatin1String("any") ? 0 : 1;
        // Under the "one" rule the entry at position 0 has tag 1, so a tag means the same set
        // whether or not "any" is in the list.
        for (int i = 0; i < p.indexRequestPopup->count(); ++i)
            EXPECT_EQ(p.indexRequestPopup->itemData(i).toInt(), i + first) << c.what;
        p.indexRequestPopup->setCurrentIndex(p.indexRequestPopup->findText(c.chosen));
        const qsizetype from = writeCount(solverAgent);
        p.startSolve(QStringLiteral("DISABLED"));
        QStringList sent = agentPathWritesOf(settledWrites(solverAgent, from), agentPathUseIndex);
        // Cuts off the property name and the blank after it: "AGENT_PLATESOLVER_USE_INDEX
        // index-4107=On" becomes "index-4107=On".
        for (QString &write : sent)
            write.remove(0, agentPathUseIndex.size() + 1);
        EXPECT_EQ(sent, c.sent) << c.what;
    }
}

// The mirror covers the centre alone, and RADIUS decides whether the hints hold one.
TEST(SolverAgentPath, TheAgentsHintsAreMirroredIntoTheHintFields)
{
    solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    SolverController &p = agentPathReady();
    // No centre typed.
    p.raRequestText->clear();
    p.decRequestText->clear();
    // 12.5 hours reads 12:30:00.0 and -45.75 degrees reads -45:45:00.0. SCALE 9 and RADIUS 5
    // differ from the 1.5 and 10 in the fields, so a mirrored one would be noticed.
    ASSERT_TRUE(script(solverAgent, QStringLiteral(R"({"update": {"name": "AGENT_PLATESOLVER_HINTS", "state": "ok",
        "items": [{"name": "RA", "value": 12.5}, {"name": "DEC", "value": -45.75}, {"name": "SCALE", "value": 9},
        {"name": "RADIUS", "value": 5}]}})")));
    EXPECT_EQ(p.raRequestText->text(), QStringLiteral("12:30:00.0"));
    EXPECT_EQ(p.decRequestText->text(), QStringLiteral("-45:45:00.0"));
    // The other hints do not change the panel.
    EXPECT_EQ(p.scaleRequestText->text(), QStringLiteral("1.5"));
    EXPECT_EQ(p.radiusRequestText->text(), QStringLiteral("10"));
    // A blind solve's hints (RADIUS 0) hold no centre: the fields are emptied, not set to 0:00:00.
    ASSERT_TRUE(script(solverAgent, QStringLiteral(R"({"update": {"name": "AGENT_PLATESOLVER_HINTS", "state": "ok",
        "items": [{"name": "RA", "value": 0}, {"name": "DEC", "value": 0}, {"name": "RADIUS", "value": 0}]}})")));
    EXPECT_TRUE(p.raRequestText->text().isEmpty());
    EXPECT_TRUE(p.decRequestText->text().isEmpty());
}

// Hands the property straight to agentReported() instead of sending it over the bus. The result is
// there when the call returns, and the index can be NaN, which JSON has no way to write.
TEST(SolverAgentPath, TheWcsAnswerFillsTheResultFields)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The scale comes in degrees and is shown in arcseconds: 0.000275 × 3600 = 0.99, and
    // 0.0009765625 × 3600 = 3.515625 is shown as 3.5156. The angle has at most four decimals
    // without trailing zeros, so 359.99999 becomes 360; -0.03125 is an exact half and goes to
    // -0.0313. The index is cut, not rounded: 4107.9 gives 4107 and -3.7 gives -3. Parity 0 and an
    // index of NaN leave their fields empty.
    struct Case
    {
        const char *what;
        double ra, dec, angle, scale, parity, index;
        QString raText, decText, angleText, scaleText, parityText, indexText;
    } cases[] = {
            {"a solution", 5.5, -20.25, 12.345678, 0.000275, 1, 4107.9, QStringLiteral("5:30:00.0"),
             QStringLiteral("-20:15:00.0"), QStringLiteral("12.3457"), QStringLiteral("0.99"),
             QStringLiteral("positive"), QStringLiteral("4107")},
            {"negative parity, halves away from zero", 0, 89.5, -0.03125, 0.0009765625, -1, -3.7,
             QStringLiteral("0:00:00.0"), QStringLiteral("89:30:00.0"), QStringLiteral("-0.0313"),
             QStringLiteral("3.5156"), QStringLiteral("negative"), QStringLiteral("-3")},
            {"no parity, an index that is no number", 23.999, 0, 359.99999, 0.001, 0, nan, QStringLiteral("23:59:56.4"),
             QStringLiteral("0:00:00.0"), QStringLiteral("360"), QStringLiteral("3.6"), QString(), QString()},
    };
    for (const Case &c : cases) {
        const auto agent = std::make_shared<Device>(solverAgent);
        // The 6 is the number of items the record has room for and must match the list and the
        // loop below.
        velnor_property *record = velnor_init_number_property("Astrometry Agent", contract::kPlatesolverWcs, "Main",
                                                              "WCS", VELNOR_STATE_OK, VELNOR_PERM_RO, 6);
        const std::pair<const char *, double> items[] = {{"RA", c.ra},       {"DEC", c.dec},       {"ANGLE", c.angle},
                                                         {"SCALE", c.scale}, {"PARITY", c.parity}, {"INDEX", c.index}};
        for (int i = 0; i < 6; ++i)
            velnor_init_number_item(&record->items[i], items[i].first, items[i].first, "%g", -1e9, 1e9, 0,
                                    items[i].second);
        const std::shared_ptr<Property> wcs = agent->addProperty(record);
        velnor_release_property(record);
        // Old text is put into the six fields first, so that an empty parity or index proves the
        // field was cleared and not just left alone.
        for (QLineEdit *field : {p.raResultText.data(), p.decResultText.data(), p.orientationResultText.data(),
                                 p.scaleResultText.data(), p.parityResultText.data(), p.indexResultText.data()})
            field->setText(QStringLiteral("stale"));
        // Not waiting on purpose: the numbers are shown even when no solve of this panel is
        // running.
        p.waitingForWCS = false;
        p.agentReported(wcs);
        EXPECT_EQ(p.raResultText->text(), c.raText) << c.what;
        EXPECT_EQ(p.decResultText->text(), c.decText) << c.what;
        EXPECT_EQ(p.orientationResultText->text(), c.angleText) << c.what;
        EXPECT_EQ(p.scaleResultText->text(), c.scaleText) << c.what;
        EXPECT_EQ(p.parityResultText->text(), c.parityText) << c.what;
        EXPECT_EQ(p.indexResultText->text(), c.indexText) << c.what;
        // The device and its property hold each other.
        agent->groups.clear();
        agent->properties.clear();
    }
}

// The state of the answer drives the solve, but only for a panel that waits for it. The values are
// shown in both situations.
TEST(SolverAgentPath, TheWcsStateEndsTheSolveOnlyWhileWaiting)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    showPlainImage(s);
    // While waiting, "ok" and "alert" end the solve and "busy" changes only the status text;
    // "idle" leaves even that as the upload set it. When not waiting, the text "untouched" must
    // survive. `imagerOff` goes with the end of a solve: the relation to the imager agent is taken
    // back just where the solve ends.
    struct Case
    {
        const char *what;
        bool waiting;
        const char *state;
        QString status;
        bool running, stillWaiting, imagerOff;
    } cases[] = {
            {"OK while waiting", true, "ok", QStringLiteral("Done"), false, false, true},
            {"busy while waiting", true, "busy", QStringLiteral("Processing frame"), true, true, false},
            {"alert while waiting", true, "alert", QStringLiteral("Failed"), false, false, true},
            {"idle while waiting", true, "idle", QStringLiteral("Uploading frame"), true, true, false},
            {"OK while not waiting", false, "ok", QStringLiteral("untouched"), false, false, false},
            {"alert while not waiting", false, "alert", QStringLiteral("untouched"), false, false, false},
    };
    for (const Case &c : cases) {
        // The panel and its fields last from round to round. The angle is first set to 0, so that
        // the 90.5 checked below comes from this round's answer and not from the one before.
        SolverController &p = agentPathReady();
        // The answer's values, whatever the state, reach the result fields.
        ASSERT_TRUE(agentPathAnswer("idle", QStringLiteral(R"({"name": "ANGLE", "value": 0})")));
        if (c.waiting) {
            p.startSolve(QStringLiteral("DISABLED"));
            // The solve's own sends are through before the answer.
            settledWrites(solverAgent, writeCount(solverAgent));
        } else {
            p.statusText->setText(QStringLiteral("untouched"));
        }
        // Counted after the solve's own writes have settled, so that what follows can only be the
        // reaction to the answer.
        const qsizetype from = writeCount(solverAgent);
        ASSERT_TRUE(agentPathAnswer(c.state, QStringLiteral(R"({"name": "ANGLE", "value": 90.5})"))) << c.what;
        EXPECT_EQ(p.orientationResultText->text(), QStringLiteral("90.5")) << c.what;
        EXPECT_EQ(p.statusText->text(), c.status) << c.what;
        EXPECT_EQ(p.running.load(), c.running) << c.what;
        EXPECT_EQ(p.waitingForWCS, c.stillWaiting) << c.what;
        EXPECT_EQ(settledWrites(solverAgent, from),
                  c.imagerOff ? QStringList{QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=Off")}
                              : QStringList())
                << c.what;
    }
    // The "busy" and "idle" rows leave their solve open; agentPathReady() clears that for the next
    // row. These lines make sure that the next test finds the shared panel idle as well.
    s.panel->running = false;
    s.panel->waitingForWCS = false;
    s.viewer->setCurrent(nullptr);
}

// Both modes set waitingForPA in place of waitingForWCS. As the WCS state is looked at only under
// waitingForWCS, an "ok" there must leave the solve running and its status text unchanged.
TEST(SolverAgentPath, PolarAlignmentModesWaitForTheAlignmentOnly)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    showPlainImage(s);
    for (const char *mode : {"CALCULATE_PA_ERROR", "RECALCULATE_PA_ERROR"}) {
        SolverController &p = agentPathReady();
        const qsizetype from = writeCount(solverAgent);
        p.startSolve(QString::fromLatin1(mode));
        EXPECT_TRUE(p.waitingForPA) << mode;
        EXPECT_FALSE(p.waitingForWCS) << mode;
        EXPECT_TRUE(agentPathWritesOf(settledWrites(solverAgent, from), QString::fromLatin1(contract::kPlatesolverSync))
                            .contains(QStringLiteral("AGENT_PLATESOLVER_SYNC ") + QLatin1String(mode) +
                                      QStringLiteral("=On")))
                << mode;
        // A WCS answer does not end an alignment measurement.
        ASSERT_TRUE(agentPathAnswer("ok"));
        EXPECT_TRUE(p.running.load()) << mode;
        EXPECT_EQ(p.statusText->text(), QStringLiteral("Uploading frame")) << mode;
    }
    // No alignment result is ever scripted, so the measurement is still open and is ended by hand.
    s.panel->running = false;
    s.panel->waitingForPA = false;
    s.viewer->setCurrent(nullptr);
}

// Unlike the refusals, these failures show up after the relation to the imager agent has been
// sent. The solve therefore has to take the relation back and must not be left waiting for an
// answer to an image that was never sent.
TEST(SolverAgentPath, ASolveThatCouldSendNothingFails)
{
    SolverSession &s = solverSession();
    // An upload needs both an image on show and the agent's image property, and lacking either
    // gives the same text. A capture needs FITS or NATIVE among the imager's formats: JPEG and RAW
    // are as good as no format property.
    struct Case
    {
        const char *what;
        bool upload, image, imageProperty;
        AgentPathItems formats;
        QString reason;
    } cases[] = {
            {"upload without an image on show", true, false, true, {}, QStringLiteral("No image")},
            {"upload without the agent's image property", true, true, false, {}, QStringLiteral("No image")},
            {"capture without an image format property", false, false, true, {}, QStringLiteral("No image format")},
            {"capture with neither FITS nor NATIVE",
             false,
             false,
             true,
             {{QStringLiteral("JPEG"), true}, {QStringLiteral("RAW"), false}},
             QStringLiteral("No image format")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(defineAgentPathProperties()) << c.what;
        // Deleted after the definition, which runs again at the start of each round, so the next
        // case has the property back.
        if (!c.imageProperty) {
            ASSERT_TRUE(deleteProperty(solverAgent, QString::fromLatin1(contract::kPlatesolverImage))) << c.what;
        }
        SolverController &p = agentPathReady(c.formats);
        p.uploadCurrentImage->setChecked(c.upload);
        if (c.image)
            showPlainImage(s);
        const qsizetype from = writeCount(solverAgent);
        p.startSolve(QStringLiteral("DISABLED"));
        EXPECT_EQ(p.statusText->text(), c.reason) << c.what;
        EXPECT_FALSE(p.running.load()) << c.what;
        EXPECT_FALSE(p.waitingForWCS) << c.what;
        // The agent no longer takes the imager's frames; nothing else follows the relation.
        const QStringList writes = settledWrites(solverAgent, from);
        // Stops here on an empty list, since last() must not be called on one.
        ASSERT_FALSE(writes.isEmpty()) << c.what;
        EXPECT_EQ(writes.last(), QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=Off")) << c.what;
        EXPECT_EQ(agentPathWritesOf(writes, QString::fromLatin1(contract::kPlatesolverImage)), QStringList()) << c.what;
        s.viewer->setCurrent(nullptr);
    }
}

// The formats are tried once with both on offer and FITS on, and once with NATIVE alone. In both
// the solve must get past the format check and wait.
TEST(SolverAgentPath, ACaptureTakesAPreviewInTheOfferedFormat)
{
    solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    for (const AgentPathItems &formats :
         {AgentPathItems{{QStringLiteral("NATIVE"), false}, {QStringLiteral("FITS"), true}},
          AgentPathItems{{QStringLiteral("NATIVE"), true}}}) {
        SolverController &p = agentPathReady(formats);
        p.uploadCurrentImage->setChecked(false);
        p.exposureTimeText->setText(QStringLiteral("2"));
        p.startSolve(QStringLiteral("DISABLED"));
        // The imager agent here is off the bus, so the preview itself goes nowhere; the panel waits.
        EXPECT_EQ(p.statusText->text(), QStringLiteral("Capturing frame"));
        EXPECT_TRUE(p.running.load());
        EXPECT_TRUE(p.waitingForWCS);
        // The "alert" ends the open solve, so the next round and the next test do not start with a
        // waiting panel.
        ASSERT_TRUE(agentPathAnswer("alert"));
        EXPECT_EQ(p.statusText->text(), QStringLiteral("Failed"));
    }
}

// The agent has no abort property, so no answer to the abort can come from it. The panel has to
// clear its own flags at once; the checks follow abort() without any wait.
TEST(SolverAgentPath, AnAbortWithNothingToTellTheAgentEndsTheSolve)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    showPlainImage(s);
    SolverController &p = agentPathReady();
    // Guards the precondition: with the property defined, abort() would have something to send and
    // this test would check another path.
    ASSERT_FALSE(property(solverAgent, QString::fromLatin1(contract::kPlatesolverAbort)));
    p.startSolve(QStringLiteral("DISABLED"));
    ASSERT_TRUE(p.waitingForWCS);
    p.abort();
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Aborted"));
    EXPECT_FALSE(p.running.load());
    EXPECT_FALSE(p.waitingForWCS);
    s.viewer->setCurrent(nullptr);
}

// First lets the panel's guard end a solve that gets no answer, then checks that the guard belongs
// to its own solve and leaves a later one alone.
TEST(SolverAgentPath, AnAgentThatNeverAnswersEndsTheWait)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(defineAgentPathProperties());
    showPlainImage(s);
    // The grace time is shared by the process, so the old value is kept and put back at the end.
    // Half a second and the CPU limit of 1 below keep the wait short.
    const double grace = solverAgentAnswerGraceSeconds();
    setSolverAgentAnswerGraceSeconds(0.5);
    SolverController &p = agentPathReady();
    p.cpuRequestText->setText(QStringLiteral("1"));
    // Writes are still recorded with the echo off; the check of the last write below needs that.
    ASSERT_TRUE(script(solverAgent, QStringLiteral(R"({"echo": false})")));
    const qsizetype from = writeCount(solverAgent);
    p.startSolve(QStringLiteral("DISABLED"));
    ASSERT_TRUE(p.waitingForWCS);
    EXPECT_TRUE(waitFor([&p] { return !p.running; }));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Solver agent did not answer"));
    EXPECT_FALSE(p.waitingForWCS);
    // Giving up also takes the imager agent off the solver agent, just as an answer would.
    EXPECT_EQ(settledWrites(solverAgent, from).last(), QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=Off"));

    // The guard of an answered solve does not end the next one, which has a long CPU limit: its own
    // guard is far off, so the panel is still busy after the first one's time has passed.
    p.startSolve(QStringLiteral("DISABLED"));
    // The CPU limit is still 1 here, so this solve has a short guard. The answer ends the solve
    // before that guard's time is up.
    ASSERT_TRUE(agentPathAnswer("ok"));
    ASSERT_FALSE(p.running.load());
    p.cpuRequestText->setText(QStringLiteral("3600"));
    p.startSolve(QStringLiteral("DISABLED"));
    ASSERT_TRUE(agentPathAnswer("busy"));
    // Long enough for the short guard of the answered solve to run out. If it acted on whatever
    // solve is running, the busy one would end here with "Solver agent did not answer".
    settle(2500);
    EXPECT_TRUE(p.running.load());
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Processing frame"));
    // Ends the last solve by an answer, since its own guard would take about an hour with a CPU
    // limit of 3600.
    ASSERT_TRUE(agentPathAnswer("alert"));
    EXPECT_FALSE(p.running.load());
    // The echo and the grace time outlive this test, so both go back to their former state for the
    // tests that follow.
    ASSERT_TRUE(script(solverAgent, QStringLiteral(R"({"echo": true})")));
    setSolverAgentAnswerGraceSeconds(grace);
    s.viewer->setCurrent(nullptr);
}
