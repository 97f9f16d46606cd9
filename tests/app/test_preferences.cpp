// The preferences sheet without a running bus: what it shows for absent settings, what confirming
// stores, the colour, reset, sound and help commands, and the master access token with keyrings
// that answer late, fail or refuse to keep it.

#include "app/ApplicationDelegate.h"
#include "app/ColorWell.h"
#include "app/MainInterface.h"
#include "app/MainWindow.h"
#include "app/PreferencesSheet.h"
#include "app/WindowState.h"
#include "app/Y2AppDelegate.h"
#include "bus/Colors.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/KeyringStandIn.h"
#include "tests/support/TestSupport.h"

#include "ui_Preferences.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QToolBar>
#include <QValidator>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// Loads the main interface afresh for each test with no settings stored, and drives the sheet
// through the delegate's own commands. Colours and the access token are kept for the whole
// process, not in the settings, so a test that changes them has to deal with that itself.
class Preferences : public ::testing::Test
{
protected:
    void SetUp() override
    {
        apptest::isolateProcess();
        // Cleared before the interface is loaded, so that nothing can pick up a value from an
        // earlier test.
        clearSettings();
        delegate = loadMainInterface();
    }

    void TearDown() override
    {
        // Taken now because the delegate is deleted before the bus, and the pointer could not be
        // read from it afterwards.
        VELNOR *bus = delegate->velnor;
        // Log lines on their way to the delegates refer to the wrapper: let them arrive (a keyring
        // answer first, then the line it logs).
        for (int hop = 0; hop < 3; ++hop)
            QCoreApplication::processEvents();
        delete delegate;
        // A wrapper that never started is the test's to free.
        delete bus;
    }

    static void clearSettings()
    {
        // The loop runs over a list of keys of its own, so removing settings on the way does not
        // disturb it.
        for (const QString &key : defaults().dictionaryRepresentation().keys())
            defaults().removeObject(key);
    }

    Ui::Preferences &sheet() const { return delegate->preferencePanel->ui(); }

    Y2AppDelegate *delegate = nullptr;
};

TEST_F(Preferences, AbsentSettingsShowTheirEffectiveDefaultsAndAnUnchangedOKKeepsThem)
{
    delegate->preferences();
    ASSERT_TRUE(delegate->preferencePanel->isVisible());
    EXPECT_TRUE(sheet().hidePanelsButton->isChecked());
    EXPECT_EQ(sheet().outputFormatPopup->currentText(), QStringLiteral("FITS"));
    EXPECT_TRUE(sheet().encodeFrameTypeButton->isChecked());
    EXPECT_EQ(sheet().guiderApertureField->text(), QStringLiteral("0.08"));
    EXPECT_EQ(sheet().refreshIntervalPopup->currentText(), QStringLiteral("10 s"));
    EXPECT_EQ(sheet().magnitudeLimitPopup->currentText(), QStringLiteral("5"));
    EXPECT_EQ(sheet().detectionRadiusField->text(), QStringLiteral("8"));
    EXPECT_EQ(sheet().logLevelPopup->currentIndex(), 0);

    // Nothing was edited, so whatever is stored from here on comes from what the sheet showed for
    // absent settings.
    delegate->preferencesOK();
    EXPECT_FALSE(delegate->preferencePanel->isVisible());

    // Each setting, read as its readers read it, is what it was while absent.
    const struct
    {
        const char *key;
        QVariant readerDefault;
    } readers[] = {
            {"hidePanels", true},      {"outputFormat", QStringLiteral("FITS")},
            {"encodeFrameType", true}, {"encodeMode", true},
            {"encodeDuration", true},  {"encodeFilter", true},
            {"avoidAF", true},         {"deleteDownloadedImages", true},
            {"highPrecision", true},   {"showStars", true},
            {"useFahrenheit", false},  {"autodownload", false},
            {"aperture", 0.08},        {"focalLength", 0.5},
            {"guiderAperture", 0.08},  {"guiderFocalLength", 0.2},
            {"detectionRadius", 8.0},  {"edgeClipping", 8.0},
            {"starCount", 3.0},        {"refreshInterval", 10},
            {"magnitudeLimit", 5},     {"velnorLogLevel", 0},
            {"velnorProfile", 0},      {"crosshairCircleDiameter", 0.0},
    };
    // The type of the value in the table picks the reader: 10 is read as an integer, 8.0 as a
    // double. A new row therefore has to be written in the type its setting is read with.
    for (const auto &r : readers) {
        const QString key = QLatin1String(r.key);
        // Confirming must have stored the key. Without this check a reader's fallback could be
        // mistaken for a stored value.
        ASSERT_TRUE(defaults().contains(key)) << r.key;
        switch (r.readerDefault.typeId()) {
        case QMetaType::Bool:
            // The fallback is the opposite of the expected value, so a setting that cannot be read
            // as a boolean does not pass by accident. The -1 in the number cases does the same, as
            // no row expects it.
            EXPECT_EQ(defaults().boolDefault(key, !r.readerDefault.toBool()), r.readerDefault.toBool()) << r.key;
            break;
        case QMetaType::Int: EXPECT_EQ(defaults().integerDefault(key, -1), r.readerDefault.toInt()) << r.key; break;
        case QMetaType::Double:
            EXPECT_DOUBLE_EQ(defaults().doubleDefault(key, -1), r.readerDefault.toDouble()) << r.key;
            break;
        default: EXPECT_EQ(defaults().stringDefault(key, QString()), r.readerDefault.toString()) << r.key;
        }
    }
}

// Zero and empty are different inputs. For the aperture "0" is stored as 0 while an empty field
// gives 0.08. A zero guider aperture becomes 0.04, which is not the 0.08 shown when that setting
// is absent, and a zero detection radius goes back to 8.
TEST_F(Preferences, NumberFieldsFallBackAsEachSettingSays)
{
    const struct
    {
        const char *control;
        const char *text;
        const char *key;
        double stored;
    } cases[] = {
            {"apertureField", "0", "aperture", 0},
            {"apertureField", "", "aperture", 0.08},
            {"focalLengthField", "", "focalLength", 0.5},
            {"focalLengthField", "1.2", "focalLength", 1.2},
            {"guiderApertureField", "0", "guiderAperture", 0.04},
            {"guiderFocalLengthField", "", "guiderFocalLength", 0.2},
            {"detectionRadiusField", "0", "detectionRadius", 8},
            {"settlingLimitField", "abc", "settlingLimit", 5},
            {"starCountField", "4", "starCount", 4},
            {"crosshairCircleDiameterField", "12.5", "crosshairCircleDiameter", 12.5},
    };
    for (const auto &c : cases) {
        delegate->preferences();
        // The control is found by its object name in the form, so renaming it there means changing
        // the table too. setText() does not ask a validator, which lets text such as "abc" reach
        // the code that confirms the sheet.
        delegate->preferencePanel->findChild<QLineEdit *>(QLatin1String(c.control))->setText(QLatin1String(c.text));
        delegate->preferencesOK();
        EXPECT_DOUBLE_EQ(defaults().doubleDefault(QLatin1String(c.key), -1), c.stored)
                << c.control << " \"" << c.text << '"';
    }
    // The next opening shows the fallback.
    delegate->preferences();
    // The table typed "0" into this field and 8 was stored, so the field has to show 8 and not the
    // text typed.
    EXPECT_EQ(sheet().detectionRadiusField->text(), QStringLiteral("8"));
}

TEST_F(Preferences, OpeningWhileOpenKeepsTheEdits)
{
    delegate->preferences();
    sheet().starCountField->setText(QStringLiteral("7"));
    sheet().swapRADec->setChecked(true);
    // A second call on a visible sheet must not load the controls from the settings again, or the
    // unsaved 7 and the tick would be lost.
    delegate->preferences();
    EXPECT_EQ(sheet().starCountField->text(), QStringLiteral("7"));
    EXPECT_TRUE(sheet().swapRADec->isChecked());
    delegate->preferencesCancel();
    EXPECT_FALSE(defaults().contains(QStringLiteral("starCount")));
}

TEST_F(Preferences, ColoursAreStoredOnlyWhenConfirmed)
{
    // A copy, to compare with after the well has been changed, the colours reset and the sheet
    // cancelled.
    const QColor marker = greenColor();
    delegate->preferences();
    sheet().markerColor->setColor(Qt::magenta);
    // Resetting changes only the wells in the open sheet. The cancel below still leaves no colour
    // stored.
    delegate->resetColors();
    EXPECT_EQ(sheet().markerColor->color(), marker);
    EXPECT_EQ(sheet().backgroundColor->color(), systemWindowBackground());
    delegate->preferencesCancel();
    EXPECT_EQ(greenColor(), marker);
    EXPECT_FALSE(defaults().contains(QStringLiteral("markerColor")));

    delegate->preferences();
    sheet().graphColor1->setColor(Qt::darkCyan);
    sheet().backgroundColor->setColor(Qt::darkGray);
    delegate->preferencesOK();
    // Confirming changes the colour in use as well as the setting, so both are checked. Black as
    // the fallback differs from the chosen colours, so an absent setting would fail.
    EXPECT_EQ(blueColor(), QColor(Qt::darkCyan));
    EXPECT_EQ(defaults().colorDefault(QStringLiteral("graphColor1"), Qt::black), QColor(Qt::darkCyan));
    EXPECT_EQ(windowBackground(delegate->window), QColor(Qt::darkGray));
    EXPECT_EQ(defaults().colorDefault(QStringLiteral("backgroundColor"), Qt::black), QColor(Qt::darkGray));
    // blueColor() hands out the colour shared by the whole process. Clearing the settings does not
    // bring it back, so without this line later tests would see dark cyan.
    blueColor() = systemBlueColor();
}

TEST_F(Preferences, ResetRemovesEverySettingButTheBackups)
{
    // The one setting that has to survive. The other two are an ordinary preference and a mark
    // with a version in its name, and both have to go.
    defaults().setObject(QStringLiteral("backup_1.0"), QVariantMap{{QStringLiteral("a"), 1}});
    defaults().setObject(QStringLiteral("starCount"), 4);
    defaults().setBool(QStringLiteral("initialized_2.0.0"), true);
    delegate->resetPrefs();
    // resetPrefs() returns while its question is still open, so the test can find the alert and
    // answer it. The settings are checked only after Reset is clicked.
    QMessageBox *alert = apptest::visibleAlert(QStringLiteral("Reset preferences?"));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->informativeText(), QStringLiteral("Are you sure you would like to reset preferences?"));
    ASSERT_TRUE(apptest::clickButton(alert, QStringLiteral("Reset")));
    // Compares the whole list of keys, so a setting that is left over fails as surely as a lost
    // backup.
    EXPECT_EQ(defaults().dictionaryRepresentation().keys(), QStringList{QStringLiteral("backup_1.0")});
}

TEST_F(Preferences, TheSoundToggleIsStoredAtOnce)
{
    // Setting the button only prepares its state; soundAction() then stores that state, with no
    // sheet to confirm. Each check reads with the opposite fallback, so an absent setting cannot
    // pass.
    delegate->enableSoundsButton->setChecked(false);
    delegate->soundAction();
    EXPECT_FALSE(defaults().boolDefault(QStringLiteral("enableSounds"), true));
    delegate->enableSoundsButton->setChecked(true);
    delegate->soundAction();
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("enableSounds"), false));
}

TEST_F(Preferences, HelpOpensWhatsNewForTheLaunchAndTheOverviewOtherwise)
{
    // The list of opened pages may already hold some from earlier, so only those added after this
    // point are looked at.
    const qsizetype before = apptest::openedPages().size();
    // The argument decides the page: the delegate itself asks for what is new, and null asks for
    // the overview.
    delegate->showHelp(delegate);
    delegate->showHelp(nullptr);
    const QStringList pages = apptest::openedPages().mid(before);
    ASSERT_EQ(pages.size(), 2);
    EXPECT_TRUE(pages[0].endsWith(QStringLiteral("/doc/velnorsuite_") + appVersion() +
                                  QStringLiteral("/velnory2.html#whats_new")))
            << pages[0].toStdString();
    EXPECT_TRUE(pages[1].endsWith(QStringLiteral("/velnory2.html#overview"))) << pages[1].toStdString();
}

TEST_F(Preferences, TheAccessTokenGoesToTheBusAndNeverIntoTheSettings)
{
    // A token an older version kept in the clear is taken over and removed from the settings.
    defaults().setObject(QStringLiteral("velnorAccessaToken"), QStringLiteral("4242"));
    delegate->applicationWillFinishLaunching();
    EXPECT_EQ(velnor_get_master_token(), 4242u);
    EXPECT_FALSE(defaults().contains(QStringLiteral("velnorAccessaToken")));

    delegate->preferences();
    EXPECT_EQ(sheet().accessTokenField->echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet().accessTokenField->text(), QStringLiteral("4242"));
    // The largest value an unsigned 64-bit number can hold, 2^64 - 1. It has to pass through the
    // field without being cut or rounded.
    sheet().accessTokenField->setText(QStringLiteral("18446744073709551615"));
    delegate->preferencesOK();
    EXPECT_EQ(velnor_get_master_token(), 18446744073709551615u);
    EXPECT_FALSE(defaults().contains(QStringLiteral("velnorAccessaToken")));

    // The field takes digits only; a number too large for the token leaves it unchanged.
    delegate->preferences();
    // validate() takes the text and the position by reference and may change them, so both need
    // variables.
    QString negative = QStringLiteral("-5");
    int position = 0;
    ASSERT_TRUE(sheet().accessTokenField->validator());
    EXPECT_EQ(sheet().accessTokenField->validator()->validate(negative, position), QValidator::Invalid);
    // Twenty digits and above the 64-bit range. setText() goes past the validator, so it is the
    // confirming code that has to reject the number and keep the earlier token.
    sheet().accessTokenField->setText(QStringLiteral("99999999999999999999"));
    delegate->preferencesOK();
    EXPECT_EQ(velnor_get_master_token(), 18446744073709551615u);
    delegate->preferences();
    // An emptied field is a valid entry, unlike a number that is too large: it sets the token to
    // 0.
    sheet().accessTokenField->clear();
    delegate->preferencesOK();
    EXPECT_EQ(velnor_get_master_token(), 0u);
}

// The settings flag that says a token is kept in the keyring (never the token itself).
const QString tokenKeptKey = QStringLiteral("velnorAccessTokenInKeyring");

// The log lines as the wrapper hands them to its delegates.
class LogLines : public VELNORDelegate
{
public:
    void messageReceived(const QString &text, const QColor &color, bool) override { lines.append({text, color}); }
    // Text and colour have to match on the same line, so a red line about something else does not
    // satisfy a search for a red keyring message.
    bool contains(const QString &part, const QColor &color) const
    {
        return std::any_of(lines.cbegin(), lines.cend(),
                           [&](const auto &line) { return line.first.contains(part) && line.second == color; });
    }
    QList<QPair<QString, QColor>> lines;
};

// Adds a record of the log lines and a keyring controlled by the test. Tests set the keyring
// before they call applicationWillFinishLaunching(), because the launch is what starts the read.
class AccessToken : public Preferences
{
protected:
    void SetUp() override
    {
        Preferences::SetUp();
        // The token belongs to the process and not to the delegate, so one left by an earlier test
        // is dropped here.
        velnor_set_master_token(0);
        // The bus refers to this member, which outlives it: TearDown() delivers the last lines and
        // deletes the bus before the fixture's members are destroyed.
        delegate->velnor->addDelegate(&log);
    }

    // Launches with `keyring` holding the token 4242 that an earlier run kept there.
    std::shared_ptr<KeyringStandIn> launchWithKeptToken(KeyringStandIn::Reads reads)
    {
        auto keyring = std::make_shared<KeyringStandIn>(reads);
        keyring->entries.insert(ApplicationDelegate::accessTokenKey(), QStringLiteral("4242"));
        // The settings hold only this flag. With it set, the launch knows that a token exists and
        // keeps the guard closed until the token is known.
        defaults().setBool(tokenKeptKey, true);
        delegate->keyring = keyring;
        delegate->applicationWillFinishLaunching();
        return keyring;
    }

    // Lets answers and the log lines they cause arrive.
    static void settle()
    {
        // As in TearDown(), an answer has to arrive before the line it logs can be queued, so one
        // pass may not be enough.
        for (int hop = 0; hop < 3; ++hop)
            QCoreApplication::processEvents();
    }

    LogLines log;
};

// Pending is a state of its own, apart from a token of 0. While it lasts, an empty field means
// that the token is unknown, so confirming it must not be taken as a wish to clear the token.
TEST_F(AccessToken, UntilAKeptTokenIsReadTheGuardStaysClosedAndAnUnchangedOKKeepsTheToken)
{
    const QString readCall = QStringLiteral("read ") + ApplicationDelegate::accessTokenKey();
    const struct
    {
        const char *name;
        KeyringStandIn::Reads reads;
    } cases[] = {{"a keyring that has not answered yet", KeyringStandIn::Reads::Hold},
                 {"a keyring that cannot be read", KeyringStandIn::Reads::Fail}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first round ends with 4242 in the bus, so the second one starts again from 0.
        velnor_set_master_token(0);
        const std::shared_ptr<KeyringStandIn> keyring = launchWithKeptToken(c.reads);
        // Closed from the launch on, before any server can run.
        EXPECT_TRUE(velnor_get_master_token_pending());
        settle();
        // Shows that the two cases really differ: the failing read has been answered by now and
        // the held one has not, yet the guard is closed in both.
        EXPECT_EQ(keyring->answeredReads, c.reads == KeyringStandIn::Reads::Fail ? 1 : 0);
        EXPECT_TRUE(velnor_get_master_token_pending());

        // The sheet cannot show a token it does not know, and confirming it changes nothing.
        delegate->preferences();
        EXPECT_TRUE(sheet().accessTokenField->text().isEmpty());
        delegate->preferencesOK();
        settle();
        // One read and nothing else: confirming the untouched sheet neither wrote to the keyring
        // nor removed its entry.
        EXPECT_EQ(keyring->calls, QStringList{readCall});
        EXPECT_EQ(keyring->entries.value(ApplicationDelegate::accessTokenKey()), QStringLiteral("4242"));
        EXPECT_TRUE(defaults().boolDefault(tokenKeptKey, false));
        EXPECT_TRUE(velnor_get_master_token_pending());

        if (c.reads == KeyringStandIn::Reads::Hold) {
            keyring->releaseReads(false);
            ASSERT_TRUE(testsupport::waitFor([&] { return keyring->answeredReads == 1; }));
            // The answer alone opens the guard and sets the token; the user does nothing.
            EXPECT_FALSE(velnor_get_master_token_pending());
            EXPECT_EQ(velnor_get_master_token(), 4242u);
            // Known now: shown, and an unchanged OK still writes nothing.
            delegate->preferences();
            EXPECT_EQ(sheet().accessTokenField->text(), QStringLiteral("4242"));
            delegate->preferencesOK();
            settle();
            EXPECT_EQ(keyring->calls, QStringList{readCall});
        } else {
            EXPECT_TRUE(log.contains(QStringLiteral("could not be read from the keyring"), systemRedColor()));
            // The user clears the token: the field typed into and emptied again.
            delegate->preferences();
            // Typed keys count as edits in a QLineEdit, while setText() does not mark the field as
            // edited. The field is empty before and after, so only the edit tells clearing the
            // token from leaving it alone.
            QTest::keyClick(sheet().accessTokenField, Qt::Key_7);
            QTest::keyClick(sheet().accessTokenField, Qt::Key_Backspace);
            delegate->preferencesOK();
            settle();
            // The user's decision ends the pending state although the read failed: the token is
            // now known to be 0, and both the keyring entry and the flag are gone.
            EXPECT_FALSE(velnor_get_master_token_pending());
            EXPECT_EQ(velnor_get_master_token(), 0u);
            EXPECT_EQ(keyring->calls.last(), QStringLiteral("remove ") + ApplicationDelegate::accessTokenKey());
            EXPECT_TRUE(keyring->entries.isEmpty());
            EXPECT_FALSE(defaults().contains(tokenKeptKey));
        }
    }
}

TEST_F(AccessToken, ATokenTheUserEntersWhileTheKeyringIsSilentIsNotUndoneByItsLateAnswer)
{
    const std::shared_ptr<KeyringStandIn> keyring = launchWithKeptToken(KeyringStandIn::Reads::Hold);
    delegate->preferences();
    sheet().accessTokenField->setText(QStringLiteral("99"));
    delegate->preferencesOK();
    // A token the user enters takes effect at once, without waiting for the read that is still
    // held.
    EXPECT_FALSE(velnor_get_master_token_pending());
    EXPECT_EQ(velnor_get_master_token(), 99u);
    keyring->releaseReads(false);
    // Waits until the held answer has been delivered. Checked any sooner, 99 would prove nothing
    // about the late 4242.
    ASSERT_TRUE(testsupport::waitFor([&] { return keyring->answeredReads == 1; }));
    EXPECT_EQ(velnor_get_master_token(), 99u);
    EXPECT_EQ(keyring->entries.value(ApplicationDelegate::accessTokenKey()), QStringLiteral("99"));
}

// Follows the flag through one run: absent at first, set when a token is kept, removed when the
// keyring refuses one, set again and removed when the token is cleared.
TEST_F(AccessToken, TheSettingsSayWhetherATokenIsKeptAndNeverWhichOne)
{
    auto keyring = std::make_shared<KeyringStandIn>(KeyringStandIn::Reads::Answer);
    delegate->keyring = keyring;
    delegate->applicationWillFinishLaunching();
    settle();
    // Nothing kept, nothing pending.
    EXPECT_FALSE(velnor_get_master_token_pending());
    EXPECT_FALSE(defaults().contains(tokenKeptKey));

    delegate->preferences();
    sheet().accessTokenField->setText(QStringLiteral("31337"));
    delegate->preferencesOK();
    settle();
    EXPECT_EQ(keyring->entries.value(ApplicationDelegate::accessTokenKey()), QStringLiteral("31337"));
    EXPECT_TRUE(defaults().boolDefault(tokenKeptKey, false));
    // Looks through the settings that are stored, not just the known keys, so the token would also
    // be noticed under an unexpected name.
    for (const QString &key : defaults().dictionaryRepresentation().keys())
        EXPECT_FALSE(defaults().object(key).toString().contains(QStringLiteral("31337"))) << key.toStdString();

    // A keyring that does not take it: not kept, so the next start waits for nothing.
    keyring->refuseWrites = true;
    delegate->preferences();
    sheet().accessTokenField->setText(QStringLiteral("31338"));
    delegate->preferencesOK();
    settle();
    EXPECT_FALSE(defaults().contains(tokenKeptKey));
    EXPECT_TRUE(log.contains(QStringLiteral("the access token is not kept for the next start"), systemOrangeColor()));
    EXPECT_EQ(velnor_get_master_token(), 31338u);

    keyring->refuseWrites = false;
    delegate->preferences();
    // Keeps a token again first, so that clearing it below has both an entry and a flag to remove.
    sheet().accessTokenField->setText(QStringLiteral("5"));
    delegate->preferencesOK();
    settle();
    EXPECT_TRUE(defaults().boolDefault(tokenKeptKey, false));
    delegate->preferences();
    sheet().accessTokenField->clear();
    delegate->preferencesOK();
    settle();
    EXPECT_TRUE(keyring->entries.isEmpty());
    EXPECT_FALSE(defaults().contains(tokenKeptKey));
}

TEST(ToolbarModes, StoredNumbersMapToButtonStylesAndBack)
{
    QToolBar toolbar;
    for (int mode = 0; mode <= 3; ++mode) {
        setToolbarDisplayMode(&toolbar, mode);
        EXPECT_EQ(toolbarDisplayMode(&toolbar), mode);
    }
    // Numbers outside 0 to 3 fall back to mode 2. The loop above leaves the toolbar in mode 3, so
    // the first check cannot pass on a mode left over from before.
    for (qint64 nonsense : {-1, 4, 1000}) {
        setToolbarDisplayMode(&toolbar, nonsense);
        EXPECT_EQ(toolbarDisplayMode(&toolbar), 2) << nonsense;
    }
}

} // namespace
