// The plate-solving panel's settings and service choice on a bus with the scripted "Astrometry
// Agent": the enabling of every control for each service and state, the "astrometry." settings and
// their defaults, and the API key, which never reaches the settings file.

#include "tests/panels/solver/SolverPanelFixture.h"

#include "bus/Settings.h"
#include "contract/SolverNames.h"
#include "tests/app/KeyringStandIn.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>

#include <gtest/gtest.h>

namespace contract = velnor::contract;

using namespace solverpaneltest;

namespace {

// The rows of the enabling table choose by this. AgentSet and NoAgent check the same radio button
// and differ only in whether an imager agent is bound, so the agent service needs two values here.
enum class Service { Web, Local, AgentSet, NoAgent };

// The controls the enabling table covers, by a short name.
QList<QPair<QString, QWidget *>> enablingControls(SolverController &p)
{
    // The order of this list is part of the expected results: the names of the enabled controls
    // are joined in it. A control added in the middle has to be put at the same place in the
    // strings of the table. The crop field and the agent service's own button are not listed; the
    // test checks them apart.
    return {{QStringLiteral("convert"), p.convertButton},
            {QStringLiteral("ra"), p.raRequestText},
            {QStringLiteral("dec"), p.decRequestText},
            {QStringLiteral("downsample"), p.downsampleRequestText},
            {QStringLiteral("radius"), p.radiusRequestText},
            {QStringLiteral("parity"), p.parityRequestPopup},
            {QStringLiteral("pixelScale"), p.scaleRequestText},
            {QStringLiteral("depth"), p.depthRequestText},
            {QStringLiteral("cpu"), p.cpuRequestText},
            {QStringLiteral("index"), p.indexRequestPopup},
            {QStringLiteral("exposure"), p.exposureTimeText},
            {QStringLiteral("refraction"), p.compensateRefractionButton},
            {QStringLiteral("upload"), p.uploadCurrentImage},
            {QStringLiteral("solve"), p.solveButton},
            {QStringLiteral("sync"), p.syncButton},
            {QStringLiteral("syncCenter"), p.syncCenterButton},
            {QStringLiteral("slew"), p.slewButton},
            {QStringLiteral("startAlignment"), p.startAlignmentButton},
            {QStringLiteral("recalculate"), p.recalculateErrorButton},
            {QStringLiteral("abort"), p.abortButton}};
}

// Gives one string, such as "ra dec abort", so that a failed comparison shows at once which
// control is missing or too many. isEnabled() is also false for a widget inside a disabled parent,
// so the string tells what a user could really operate.
QString enabledControls(SolverController &p)
{
    QStringList on;
    for (const auto &[name, widget] : enablingControls(p))
        if (widget->isEnabled())
            on << name;
    return on.join(QLatin1Char(' '));
}

// Defines the solver agent's hints, image and PA state anew, with paState put into the JSON in
// place of %1. The names in the JSON have to match the contract's constants passed after it.
bool defineAgentProperties(double paState)
{
    return defineProperties(solverAgent,
                            QStringLiteral(R"([
        {"define": {"name": "AGENT_PLATESOLVER_HINTS", "type": "number", "items": [
            {"name": "RA", "value": 0}, {"name": "DEC", "value": 0},
            {"name": "PARITY", "min": -1, "max": 1, "value": 0}]}},
        {"define": {"name": "AGENT_PLATESOLVER_IMAGE", "type": "blob", "perm": "wo",
            "items": [{"name": "IMAGE"}]}},
        {"define": {"name": "AGENT_PLATESOLVER_PA_STATE", "type": "number", "perm": "ro",
            "items": [{"name": "STATE", "value": %1}]}}])")
                                    .arg(paState),
                            {QString::fromLatin1(contract::kPlatesolverHints),
                             QString::fromLatin1(contract::kPlatesolverImage),
                             QString::fromLatin1(contract::kPlatesolverPaState)});
}

} // namespace

// Each row sets every input that it names, calls setup() once and compares the whole set of
// enabled controls. A control that is wrongly enabled therefore fails the row just as a missing
// one does.
TEST(SolverSetup, EveryServiceAndStateEnablesItsControls)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // Rows are best read in pairs. Of the two solved web rows, the one with hints has syncCenter
    // and the one without has only sync and slew. Running adds abort; for the agent service it
    // also takes solve, sync and startAlignment away, while the web row keeps sync.
    struct Case
    {
        const char *what;
        Service service;
        // convertSetting is the stored choice, not the expected one: the web rows store false and
        // still expect the box ticked, whereas the two local rows expect just what is stored.
        bool running, solved, camera, mount, hintsSet, uploadOn, convertSetting;
        // Of the idle agent rows with camera and mount, the one with state 6 expects recalculate
        // and the one with state 3 does not. Those two rows differ in solved as well, which goes
        // with slew.
        double paState;
        QString enabled;
        // Expected for the convert box, and for the crop field's enabling too. With the web
        // service the box is ticked but disabled, and the crop field is enabled all the same.
        bool convertOn;
    } cases[] = {
            {"web, idle", Service::Web, false, false, false, false, false, false, false, 6,
             QStringLiteral("ra dec downsample radius parity"), true},
            {"web, running, solved, hints", Service::Web, true, true, false, false, true, false, false, 6,
             QStringLiteral("ra dec downsample radius parity sync syncCenter slew abort"), true},
            {"web, solved, no hints", Service::Web, false, true, true, true, false, false, false, 6,
             QStringLiteral("ra dec downsample radius parity sync slew"), true},
            {"local, convert stored on", Service::Local, false, false, false, false, false, false, true, 6,
             QStringLiteral("convert ra dec downsample radius parity depth cpu"), true},
            {"local, convert stored off, solved, hints", Service::Local, false, true, false, false, true, false, false,
             6, QStringLiteral("convert ra dec downsample radius parity depth cpu sync syncCenter slew"), false},
            {"agent, camera and mount, state 6", Service::AgentSet, false, false, true, true, false, false, false, 6,
             QStringLiteral("ra dec downsample radius parity pixelScale depth cpu index exposure refraction upload "
                            "solve sync syncCenter startAlignment recalculate"),
             false},
            {"agent, state 3", Service::AgentSet, false, true, true, true, false, false, false, 3,
             QStringLiteral("ra dec downsample radius parity pixelScale depth cpu index exposure refraction upload "
                            "solve sync syncCenter slew startAlignment"),
             false},
            {"agent, running", Service::AgentSet, true, true, true, true, true, false, false, 6,
             QStringLiteral("ra dec downsample radius parity pixelScale depth cpu index exposure refraction upload "
                            "abort"),
             false},
            {"agent, no camera, upload on", Service::AgentSet, false, true, false, false, false, true, false, 6,
             QStringLiteral("ra dec downsample radius parity pixelScale depth cpu index exposure refraction upload "
                            "solve"),
             false},
            {"agent service without an agent", Service::NoAgent, true, true, true, true, true, true, false, 6,
             QStringLiteral("refraction"), false},
    };
    for (const Case &c : cases) {
        // Defined again on each pass because the PA state changes from row to row. A failure here
        // ends the test, since the row's expectations would then rest on the state of the row
        // before.
        ASSERT_TRUE(defineAgentProperties(c.paState)) << c.what;
        // Web and local rows run with an imager agent bound too, so what is disabled there follows
        // from the chosen service and not from a lack of an agent.
        bindImagerAgent(c.service == Service::NoAgent
                                ? nullptr
                                : makeImagerAgent(imagerAgentName, {{QStringLiteral("CCD Simulator"), true}}, {}));
        // The state is written straight into the panel, with no solve and no devices behind it.
        // That makes combinations such as running and solved at once easy to reach.
        p.running = c.running;
        p.isSolved = c.solved;
        p.cameraIsAvailable = c.camera;
        p.mountAgentIsAvailable = c.mount;
        // Both hint fields are filled or both emptied; a row with just one of them is not covered.
        p.raRequestText->setText(c.hintsSet ? QStringLiteral("01:00:00") : QString());
        p.decRequestText->setText(c.hintsSet ? QStringLiteral("+10:00:00") : QString());
        p.uploadCurrentImage->setChecked(c.uploadOn);
        defaults().setBool(QStringLiteral("astrometry.convert"), c.convertSetting);
        // Refraction is left as it was without an agent: enabled before.
        p.compensateRefractionButton->setEnabled(true);
        // One known entry goes in before setup(), so the count afterwards tells two outcomes
        // apart: 1 means the list was left alone, 0 that it was emptied, as is expected without an
        // agent.
        p.indexRequestPopup->clear();
        p.indexRequestPopup->addItem(QStringLiteral("Any"), 0);
        // NoAgent falls through to the agent's button: the service is chosen although no agent is
        // there to serve it.
        QRadioButton *cell = c.service == Service::Web     ? p.webServiceButton.data()
                             : c.service == Service::Local ? p.localServiceButton.data()
                                                           : p.astrometryAgentButton.data();
        // The settings test below finds this button disabled after loading, as no service has been
        // found. Enabling it on each pass gives every row the same start.
        p.localServiceButton->setEnabled(true);
        cell->setChecked(true);
        // Called directly because setChecked() does not emit clicked, and does nothing at all when
        // the button is already checked, as in successive rows of one service.
        p.setup(p.serviceGroup);
        EXPECT_EQ(enabledControls(p), c.enabled) << c.what;
        EXPECT_EQ(p.convertButton->isChecked(), c.convertOn) << c.what;
        EXPECT_EQ(p.cropText->isEnabled(), c.convertOn) << c.what;
        EXPECT_EQ(p.indexRequestPopup->count(), c.service == Service::NoAgent ? 0 : 1) << c.what;
        EXPECT_EQ(p.astrometryAgentButton->isEnabled(), c.service != Service::NoAgent) << c.what;
    }
    // The last row leaves the flag set; cleared so that the session's panel does not look as if a
    // solve were under way.
    p.running = false;
}

// The first half reads the session's panel as it was loaded, so it holds only while nothing before
// it in the same process has changed those fields or their settings. The second half types other
// values and saves them.
TEST(SolverSetup, SettingsLoadWithTheirDefaultsAndAreSavedUnderTheirKeys)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // Loaded in a fresh settings store: the defaults.
    const QList<QPair<QLineEdit *, QString>> loaded = {
            {p.publicURLText, SolverController::defaultWebServiceURL},
            {p.cropText, QStringLiteral("80")},
            {p.scaleText, QStringLiteral("50")},
            {p.scaleRequestText, QStringLiteral("0")},
            {p.downsampleRequestText, QStringLiteral("1")},
            {p.radiusRequestText, QStringLiteral("15")},
            {p.depthRequestText, QStringLiteral("30")},
            {p.cpuRequestText, QStringLiteral("180")},
            {p.exposureTimeText, QStringLiteral("5")},
    };
    for (const auto &[field, text] : loaded)
        EXPECT_EQ(field->text(), text) << field->objectName().toStdString();
    // Compares the data attached to the chosen entry, which is what gets stored, and not its
    // position in the list.
    EXPECT_EQ(p.parityRequestPopup->currentData().toInt(), 2);
    EXPECT_EQ(p.indexRequestPopup->currentData().toInt(), 0);
    EXPECT_FALSE(p.compensateRefractionButton->isChecked());
    EXPECT_TRUE(p.astrometryAgentButton->isChecked());
    EXPECT_FALSE(p.localServiceButton->isEnabled());
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Ready"));
    // The fractions follow the loaded fields, not fixed starting values.
    EXPECT_DOUBLE_EQ(p.cropSize.load(), 0.8);
    // The fields hold percent and these members fractions: "80" gives 0.8 and "50" gives 0.5.
    EXPECT_DOUBLE_EQ(p.scale.load(), 0.5);

    // Each value differs from the default checked above, so a default written in place of the
    // typed text would show. 1.5, 7.5 and 2.5 also show a value cut to a whole number.
    const QList<QPair<QLineEdit *, QString>> typed = {
            {p.publicURLText, QStringLiteral("http://127.0.0.1:9/api/")},
            {p.cropText, QStringLiteral("70")},
            {p.scaleText, QStringLiteral("40")},
            {p.scaleRequestText, QStringLiteral("1.5")},
            {p.downsampleRequestText, QStringLiteral("2")},
            {p.radiusRequestText, QStringLiteral("7.5")},
            {p.depthRequestText, QStringLiteral("40")},
            {p.cpuRequestText, QStringLiteral("60")},
            {p.exposureTimeText, QStringLiteral("2.5")},
    };
    for (const auto &[field, text] : typed)
        field->setText(text);
    // Looked up by its data, 1, so the test does not depend on the order of the entries.
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(1));
    p.compensateRefractionButton->setChecked(true);
    p.save();
    SettingsStore &settings = defaults();
    EXPECT_EQ(settings.stringDefault(QStringLiteral("astrometry.baseURL"), {}),
              QStringLiteral("http://127.0.0.1:9/api/"));
    struct Stored
    {
        const char *key;
        double value;
    } stored[] = {{"astrometry.crop", 70},      {"astrometry.scale", 40},   {"astrometry.pixelScale", 1.5},
                  {"astrometry.downsample", 2}, {"astrometry.radius", 7.5}, {"astrometry.parity", 1},
                  {"astrometry.depth", 40},     {"astrometry.cpu", 60},     {"astrometry.index", 0},
                  {"astrometry.exposure", 2.5}};
    // The fallback of -1 is a value no row expects, so a missing key fails. With 0 as the
    // fallback, the index row would pass without anything having been stored.
    for (const Stored &k : stored)
        EXPECT_DOUBLE_EQ(settings.doubleDefault(QString::fromUtf8(k.key), -1), k.value) << k.key;
    EXPECT_TRUE(settings.boolDefault(QStringLiteral("astrometry.refraction"), false));
    EXPECT_TRUE(settings.boolDefault(QStringLiteral("astrometry.agent"), false));
    // The local cell is disabled (no service found), so its flag is not written.
    EXPECT_FALSE(settings.contains(QStringLiteral("astrometry.local")));
}

// Checks the store in memory and the file on disk separately, then the move of a key that is
// already in the store when a panel loads.
TEST(SolverSetup, WithoutAKeyringTheApiKeyIsKeptForTheSessionAndNeverInTheSettingsFile)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // A key with the characters that break a form or JSON text.
    const QString key = QStringLiteral("k&e+y\"\\secret-42");
    // The keyring's answer to the read at load comes through the event loop.
    settle(300);
    // Typed only after the wait above, so that the answer to the load's read cannot arrive between
    // the typing and the check of the field.
    p.apiKeyText->setText(key);
    p.save();
    // Switching the service and running setup() again must leave the typed key in its field.
    p.webServiceButton->click();
    p.setup(p.serviceGroup);
    // QSettings may hold changes back in memory; without this the file read below could be out of
    // date, and the key's absence from it would prove nothing.
    defaults().synchronize();
    EXPECT_EQ(p.apiKeyText->text(), key);
    EXPECT_FALSE(defaults().contains(QStringLiteral("astrometry.apiKey")));
    QFile file(defaults().fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << defaults().fileName().toStdString();
    const QByteArray written = file.readAll();
    // Shows that the panel's settings did reach the file, so that the two absences checked next
    // mean something.
    EXPECT_TRUE(written.contains("astrometry"));
    // Only the plain tail of the key is searched for. The quote and the backslash before it may be
    // written escaped, and a search for the whole key would then miss it.
    EXPECT_FALSE(written.contains("secret-42"));
    EXPECT_FALSE(written.contains("apiKey"));

    // A key an earlier version left in the file leaves it at load and shows in the field.
    defaults().setObject(QStringLiteral("astrometry.apiKey"), QStringLiteral("left-in-file"));
    // A second panel is needed because the move happens at load, in awakeFromNib(). The check that
    // the key has gone from the store comes with no save() in between.
    auto *second = new SolverController;
    second->awakeFromNib();
    EXPECT_EQ(second->apiKeyText->text(), QStringLiteral("left-in-file"));
    EXPECT_FALSE(defaults().contains(QStringLiteral("astrometry.apiKey")));
    delete second;
    // Back to the agent service, since the web service was clicked above on the session's shared
    // panel.
    p.astrometryAgentButton->setChecked(true);
}

// The local service's token is kept in the keyring, never in the settings file: the token kept
// there fills the field at load, one typed over it replaces it when saved, an emptied field
// removes it.
TEST(SolverSetup, TheLocalServicesTokenIsKeptInTheKeyringOnly)
{
    solverSession();
    // Held by the test as well as by the panel, so its entries and calls can be read after each
    // step.
    auto keyring = std::make_shared<KeyringStandIn>(KeyringStandIn::Reads::Answer);
    keyring->entries.insert(SolverController::localTokenKeyringName, QStringLiteral("kept-token"));
    auto *panel = new SolverController;
    // Has to be set before awakeFromNib(), which starts the read of the token; the entry above has
    // to be there by then too.
    panel->keyring = keyring;
    panel->awakeFromNib();
    // The keyring's answer to the read at load comes through the event loop.
    settle(300);
    EXPECT_EQ(panel->localTokenText->text(), QStringLiteral("kept-token"));
    EXPECT_EQ(panel->localTokenText->echoMode(), QLineEdit::Password);

    panel->localTokenText->setText(QStringLiteral("typed-token-9"));
    panel->save();
    // The write to the keyring is given time on the event loop before its entries are looked at.
    settle(100);
    EXPECT_EQ(keyring->entries.value(SolverController::localTokenKeyringName), QStringLiteral("typed-token-9"));
    defaults().synchronize();
    QFile file(defaults().fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << defaults().fileName().toStdString();
    const QByteArray written = file.readAll();
    // The file must hold neither the new token nor the one it replaced, nor even the name of the
    // setting.
    EXPECT_FALSE(written.contains("typed-token-9"));
    EXPECT_FALSE(written.contains("kept-token"));
    EXPECT_FALSE(written.contains("localToken"));

    panel->localTokenText->clear();
    panel->save();
    settle(100);
    // Asks for the entry itself: value() would give an empty string both for a removed entry and
    // for one stored empty.
    EXPECT_FALSE(keyring->entries.contains(SolverController::localTokenKeyringName));
    // The list of calls shows that the panel asked for the removal by this name.
    EXPECT_TRUE(keyring->calls.contains(QStringLiteral("remove astrometry.localToken")))
            << keyring->calls.join(QLatin1Char(',')).toStdString();
    delete panel;
}

// The address is stored before the panel is made, because it is read at load. It fills the URL
// field and enables and checks the local service's button with no service having been found.
TEST(SolverSetup, AnOverrideAddressChoosesTheLocalServiceAndNothingIsBrowsed)
{
    solverSession();
    defaults().setObject(QStringLiteral("astrometry.localOverride"), QStringLiteral("http://127.0.0.1:8090"));
    auto *panel = new SolverController;
    panel->awakeFromNib();
    EXPECT_EQ(panel->astrometryOverride, QStringLiteral("http://127.0.0.1:8090"));
    EXPECT_EQ(panel->localURLText->text(), QStringLiteral("http://127.0.0.1:8090"));
    EXPECT_TRUE(panel->localServiceButton->isEnabled());
    EXPECT_TRUE(panel->localServiceButton->isChecked());
    // No browser object exists after loading, so no search for services has been started.
    EXPECT_FALSE(panel->browser);
    // The local service's column: the convert box is the user's.
    EXPECT_TRUE(panel->convertButton->isEnabled());
    delete panel;
    // Taken out again so that a panel loaded later from the same store does not start with the
    // override.
    defaults().removeObject(QStringLiteral("astrometry.localOverride"));
}
