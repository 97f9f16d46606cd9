// The guider window as the interface files build it: every outlet under its own name and of its
// kind, the offered numbers of the combo boxes in the user's locale, the graphs' first state and
// the two floating panels. Offscreen, no bus.

#include "bus/Settings.h"
#include "panels/guider/GuiderMoveButton.h"
#include "panels/guider/GuiderMoveButtonWindow.h"
#include "panels/guider/GuiderOutlets.h"
#include "panels/guider/GuiderWindow.h"
#include "ui/Controls.h"
#include "ui/GraphView.h"
#include "ui/PanelWindow.h"
#include "ui/Toolbar.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QToolBar>
#include <QValidator>

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

namespace {

// Removes the six stored settings of this window, each key with "Guider" appended, such as
// leftPanelsGuider. The fixture calls it before and after a case, so panel switches or a frame
// saved by one window cannot shape the next one.
void forgetGuiderWindowSettings()
{
    // The suffix is the window's object name, which the first test pins as "Guider". If the window
    // is renamed or stores another setting, this list has to follow, or a value can carry over
    // between cases.
    for (const char *key : {"leftPanels", "rightPanels", "bottomPanels", "miniView", "normalFrame", "miniFrame"})
        defaults().removeObject(QLatin1String(key) + QStringLiteral("Guider"));
}

// One row of the outlet table. The object is held as a plain QObject so that combo boxes, sliders,
// labels and whole panels fit in the same list.
struct GuiderOutlet
{
    const char *name;
    // Class name handed to QObject::inherits, so a subclass passes too: "QWidget" accepts whatever
    // widget fills the outlet, while "GuiderMoveButton" asks for that class or one derived from
    // it.
    const char *kind;
    // Raw pointer copied when the table is built. It is null for an outlet nobody filled and must
    // not be used after the builder has gone.
    QObject *object;
};

// Turns the member's spelling into the expected object name, so the name and the pointer in a row
// cannot drift apart. It expands to outlets.name.data() and therefore needs a variable called
// outlets in scope.
#define GUIDER_OUTLET(name, kind)                                                                                      \
    GuiderOutlet                                                                                                       \
    {                                                                                                                  \
#name, kind, outlets.name.data()                                                                               \
    }

// Lists the outlets as they are at the moment of the call, so it has to run after a GuiderWindow
// has filled them. Unfilled outlets are kept as null rows for the caller to report.
std::vector<GuiderOutlet> guiderOutletsOf(const GuiderOutlets &outlets)
{
    // A new outlet needs a row here, with its member name and class, and the row count expected in
    // the first test raised by one.
    return {
            GUIDER_OUTLET(agentPopUp, "QComboBox"),
            GUIDER_OUTLET(accessoryView, "QWidget"),
            GUIDER_OUTLET(cameraPopUp, "QComboBox"),
            GUIDER_OUTLET(modePopUp, "QComboBox"),
            GUIDER_OUTLET(offsetSlider, "Slider"),
            GUIDER_OUTLET(offsetField, "QLineEdit"),
            GUIDER_OUTLET(offsetStepper, "DoubleStepper"),
            GUIDER_OUTLET(gainSlider, "Slider"),
            GUIDER_OUTLET(gainField, "QLineEdit"),
            GUIDER_OUTLET(gainStepper, "DoubleStepper"),
            GUIDER_OUTLET(gammaSlider, "Slider"),
            GUIDER_OUTLET(gammaField, "QLineEdit"),
            GUIDER_OUTLET(gammaStepper, "DoubleStepper"),
            GUIDER_OUTLET(guidingRateSlider, "Slider"),
            GUIDER_OUTLET(guidingRateStepper, "DoubleStepper"),
            GUIDER_OUTLET(guidingRateField, "QLineEdit"),
            GUIDER_OUTLET(guidingDecRateSlider, "Slider"),
            GUIDER_OUTLET(guidingDecRateStepper, "DoubleStepper"),
            GUIDER_OUTLET(guidingDecRateField, "QLineEdit"),
            GUIDER_OUTLET(detectionModePopUp, "QComboBox"),
            GUIDER_OUTLET(correctionModePopUp, "QComboBox"),
            GUIDER_OUTLET(exposureCombo, "QComboBox"),
            GUIDER_OUTLET(calibrationStepField, "QLineEdit"),
            GUIDER_OUTLET(angleField, "QLineEdit"),
            GUIDER_OUTLET(decBacklashField, "QLineEdit"),
            GUIDER_OUTLET(raSpeedField, "QLineEdit"),
            GUIDER_OUTLET(decSpeedField, "QLineEdit"),
            GUIDER_OUTLET(raAggressivitySlider, "Slider"),
            GUIDER_OUTLET(raAggressivityStepper, "DoubleStepper"),
            GUIDER_OUTLET(raAggressivityField, "QLineEdit"),
            GUIDER_OUTLET(decAggressivitySlider, "Slider"),
            GUIDER_OUTLET(decAggressivityStepper, "DoubleStepper"),
            GUIDER_OUTLET(decAggressivityField, "QLineEdit"),
            GUIDER_OUTLET(minErrorSlider, "Slider"),
            GUIDER_OUTLET(minErrorStepper, "DoubleStepper"),
            GUIDER_OUTLET(minErrorField, "QLineEdit"),
            GUIDER_OUTLET(maxPulseSlider, "Slider"),
            GUIDER_OUTLET(maxPulseStepper, "DoubleStepper"),
            GUIDER_OUTLET(maxPulseField, "QLineEdit"),
            GUIDER_OUTLET(stackingSlider, "Slider"),
            GUIDER_OUTLET(stackingStepper, "DoubleStepper"),
            GUIDER_OUTLET(stackingField, "QLineEdit"),
            GUIDER_OUTLET(raIntegralGainSlider, "Slider"),
            GUIDER_OUTLET(raIntegralGainStepper, "DoubleStepper"),
            GUIDER_OUTLET(raIntegralGainField, "QLineEdit"),
            GUIDER_OUTLET(decIntegralGainSlider, "Slider"),
            GUIDER_OUTLET(decIntegralGainStepper, "DoubleStepper"),
            GUIDER_OUTLET(decIntegralGainField, "QLineEdit"),
            GUIDER_OUTLET(compensateBacklashButton, "QCheckBox"),
            GUIDER_OUTLET(autoSubframeButton, "QCheckBox"),
            GUIDER_OUTLET(multistarButton, "QCheckBox"),
            GUIDER_OUTLET(ditheringAmountCombo, "QComboBox"),
            GUIDER_OUTLET(ditheringMinCombo, "QComboBox"),
            GUIDER_OUTLET(ditheringMaxCombo, "QComboBox"),
            GUIDER_OUTLET(ditheringOffsetXField, "QLabel"),
            GUIDER_OUTLET(ditheringOffsetYField, "QLabel"),
            GUIDER_OUTLET(guiderPopUp, "QComboBox"),
            GUIDER_OUTLET(getExposurePreviewButton, "ToolbarButton"),
            GUIDER_OUTLET(setFrameButton, "ToolbarButton"),
            GUIDER_OUTLET(startExposurePreviewButton, "ToolbarButton"),
            GUIDER_OUTLET(calibrateButton, "ToolbarButton"),
            GUIDER_OUTLET(guideButton, "ToolbarButton"),
            GUIDER_OUTLET(stopCaptureButton, "ToolbarButton"),
            GUIDER_OUTLET(xyGraphModeButton, "ToolbarButton"),
            GUIDER_OUTLET(eqGraphModeButton, "ToolbarButton"),
            GUIDER_OUTLET(corrGraphModeButton, "ToolbarButton"),
            GUIDER_OUTLET(radialGraphTypeButton, "ToolbarButton"),
            GUIDER_OUTLET(linearGraphTypeButton, "ToolbarButton"),
            GUIDER_OUTLET(recordButton, "ToolbarButton"),
            GUIDER_OUTLET(stopButton, "ToolbarButton"),
            GUIDER_OUTLET(imagerProgressIndicator, "ProgressIndicator"),
            GUIDER_OUTLET(imagerStateImage, "QLabel"),
            GUIDER_OUTLET(rmseRAField, "QLabel"),
            GUIDER_OUTLET(rmseDecField, "QLabel"),
            GUIDER_OUTLET(snrField, "QLabel"),
            GUIDER_OUTLET(fpsField, "QLabel"),
            GUIDER_OUTLET(driftXGraphField, "QLabel"),
            GUIDER_OUTLET(driftYGraphField, "QLabel"),
            GUIDER_OUTLET(driftRAGraphField, "QLabel"),
            GUIDER_OUTLET(driftDecGraphField, "QLabel"),
            GUIDER_OUTLET(corrRAGraphField, "QLabel"),
            GUIDER_OUTLET(corrDecGraphField, "QLabel"),
            GUIDER_OUTLET(rmseRAGraphField, "QLabel"),
            GUIDER_OUTLET(rmseDecGraphField, "QLabel"),
            GUIDER_OUTLET(graphView, "GraphView"),
            GUIDER_OUTLET(graphsPanel, "QWidget"),
            GUIDER_OUTLET(xyDriftGraphView, "GraphView"),
            GUIDER_OUTLET(eqDriftGraphView, "GraphView"),
            GUIDER_OUTLET(corrGraphView, "GraphView"),
            GUIDER_OUTLET(graphZoom, "Slider"),
            GUIDER_OUTLET(manualControlPanel, "GuiderMoveButtonWindow"),
            GUIDER_OUTLET(upButton, "GuiderMoveButton"),
            GUIDER_OUTLET(rightButton, "GuiderMoveButton"),
            GUIDER_OUTLET(downButton, "GuiderMoveButton"),
            GUIDER_OUTLET(leftButton, "GuiderMoveButton"),
            GUIDER_OUTLET(graphResetButton, "ToolbarButton"),
            GUIDER_OUTLET(clearGraphsButton, "QCheckBox"),
            GUIDER_OUTLET(graphsPanelButton, "ToolbarButton"),
            GUIDER_OUTLET(manualControlPanelButton, "ToolbarButton"),
            GUIDER_OUTLET(viewerButton, "ToolbarButton"),
            GUIDER_OUTLET(manualControlPulseField, "QLineEdit"),
    };
}

// One combo box with what it should offer. The two lists run in parallel: texts[i] is what the
// user sees for the number values[i], for example "0.05" beside 0.05.
struct ComboCase
{
    const char *name;
    QComboBox *combo;
    QStringList texts;
    QList<double> values;
};

// Collects the item texts in list order, so that one comparison checks the count, the order and
// the wording together. An empty combo box gives an empty list.
QStringList guiderComboTexts(const QComboBox *combo)
{
    QStringList texts;
    for (int index = 0; index < combo->count(); ++index)
        texts.append(combo->itemText(index));
    return texts;
}

// Collects the numbers stored behind the items, in the same order as the texts. An item without
// numeric data reads as 0, which none of the expected lists contains, so it shows up as a
// difference.
QList<double> guiderComboValues(const QComboBox *combo)
{
    QList<double> values;
    for (int index = 0; index < combo->count(); ++index)
        values.append(combo->itemData(index).toDouble());
    return values;
}

} // namespace

// Each case starts with the window's switches and frames forgotten and the C locale.
class GuiderWindowTest : public ::testing::Test
{
protected:
    // The member holding the previous locale is initialised before this body runs. That order
    // matters: taken after setDefault, it would hold the C locale and the destructor would restore
    // the wrong one.
    GuiderWindowTest()
    {
        forgetGuiderWindowSettings();
        QLocale::setDefault(QLocale::c());
    }
    // Runs after the test body has ended, also when an ASSERT cut it short, so the locale is put
    // back on each path. The builder, a local of the body, is gone by then, so settings written
    // while its window closed are removed as well.
    ~GuiderWindowTest() override
    {
        QLocale::setDefault(before);
        forgetGuiderWindowSettings();
    }
    // A default-constructed QLocale takes the application's default locale at that moment, which
    // makes this the locale in force before the case changed it.
    const QLocale before;
};

// Builds the window once and walks the table, checking for each outlet that it exists, has the
// member's name, is of the expected class and is owned by the window.
TEST_F(GuiderWindowTest, EveryOutletIsFilledUnderItsOwnNameAndKind)
{
    GuiderOutlets outlets;
    GuiderWindow builder(outlets);
    // Fatal on purpose, because the lines below dereference the window.
    ASSERT_NE(outlets.window, nullptr);
    EXPECT_EQ(outlets.window->objectName(), QStringLiteral("Guider")) << "the frame autosave name";
    EXPECT_EQ(outlets.window->windowTitle(), QStringLiteral("Guider"));
    const std::vector<GuiderOutlet> table = guiderOutletsOf(outlets);
    // Pins the number of rows, so a row dropped from the table by accident is noticed although the
    // loop would still pass.
    EXPECT_EQ(table.size(), 101u);
    for (const GuiderOutlet &outlet : table) {
        SCOPED_TRACE(outlet.name);
        // A missing outlet ends the test here, since the next checks dereference it. The trace
        // above puts its name into the message.
        ASSERT_NE(outlet.object, nullptr);
        EXPECT_EQ(outlet.object->objectName(), QLatin1String(outlet.name));
        EXPECT_TRUE(outlet.object->inherits(outlet.kind)) << outlet.object->metaObject()->className();
        // Everything belongs to the window, so that it goes with it.
        bool inWindow = false;
        // Climbs the parent chain from the outlet itself up to null. The floating panels pass as
        // well: they are windows of their own on screen but still children of the main window.
        for (QObject *owner = outlet.object; owner; owner = owner->parent())
            inWindow = inWindow || owner == outlets.window;
        EXPECT_TRUE(inWindow);
    }
    // The graph fields sit in the graphs panel, the move buttons and the pulse in the manual panel.
    for (QWidget *field : std::initializer_list<QWidget *>{outlets.driftXGraphField, outlets.rmseDecGraphField,
                                                           outlets.xyDriftGraphView, outlets.corrGraphView})
        EXPECT_EQ(field->window(), outlets.graphsPanel) << field->objectName().toStdString();
    // QWidget::window() stops at the nearest ancestor that is a window, so a control inside a
    // floating panel answers with that panel and not with the main window.
    for (QWidget *control : std::initializer_list<QWidget *>{outlets.upButton.data(), outlets.leftButton.data(),
                                                             outlets.manualControlPulseField.data()})
        EXPECT_EQ(control->window(), outlets.manualControlPanel) << control->objectName().toStdString();
    // The main graph is the counterpart: it stays in the main window, while the three smaller
    // graphs live in the graphs panel.
    EXPECT_EQ(outlets.graphView->window(), outlets.window);
    // The pop-ups choose, the number combo boxes are typed into.
    for (QComboBox *popUp :
         {outlets.agentPopUp.data(), outlets.cameraPopUp.data(), outlets.modePopUp.data(), outlets.guiderPopUp.data(),
          outlets.detectionModePopUp.data(), outlets.correctionModePopUp.data()})
        EXPECT_FALSE(popUp->isEditable()) << popUp->objectName().toStdString();
}

// The outlets are declared outside the inner scope so that they outlive the builder. Once it is
// destroyed they must read null, which lets their holders notice that the widgets are gone.
TEST_F(GuiderWindowTest, TheWindowGoesWithItsBuilder)
{
    GuiderOutlets outlets;
    {
        GuiderWindow builder(outlets);
        // Without this the null checks below would also pass for a window that was never built.
        ASSERT_NE(outlets.window, nullptr);
    }
    EXPECT_EQ(outlets.window, nullptr);
    EXPECT_EQ(outlets.graphsPanel, nullptr);
    EXPECT_EQ(outlets.manualControlPanel, nullptr);
    // The button sits inside the manual panel, so this covers a nested widget as well as the
    // windows themselves.
    EXPECT_EQ(outlets.upButton, nullptr);
}

// Compares each number combo box with its full expected list, then checks what the pop-ups hold
// before an agent has supplied anything.
TEST_F(GuiderWindowTest, TheCombosOfferTheListedNumbers)
{
    GuiderOutlets outlets;
    GuiderWindow builder(outlets);
    // The texts use a decimal point because the fixture has set the C locale; under a German
    // locale the first item would read "0,01".
    const ComboCase cases[] = {
            {"exposure",
             outlets.exposureCombo,
             {"0.01", "0.02", "0.05", "0.1", "0.2", "0.5", "1", "2", "5"},
             {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5}},
            {"dithering amount", outlets.ditheringAmountCombo, {"1", "2", "5", "10", "15"}, {1, 2, 5, 10, 15}},
            {"settling limit", outlets.ditheringMinCombo, {"1", "2", "5", "10", "20", "50"}, {1, 2, 5, 10, 20, 50}},
            {"settling time",
             outlets.ditheringMaxCombo,
             {"10", "30", "60", "120", "180", "300"},
             {10, 30, 60, 120, 180, 300}},
    };
    for (const ComboCase &item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_NE(item.combo, nullptr);
        EXPECT_EQ(guiderComboTexts(item.combo), item.texts);
        // This is exact equality of doubles, so each item must carry the very value its literal
        // gives. A number computed with rounding on the way, such as 0.1 + 0.2 for 0.3, would not
        // match.
        EXPECT_EQ(guiderComboValues(item.combo), item.values);
        EXPECT_TRUE(item.combo->isEditable());
        EXPECT_EQ(item.combo->insertPolicy(), QComboBox::NoInsert) << "a typed value never joins the list";
        EXPECT_EQ(item.combo->completer(), nullptr) << "nothing completes a typed number";
        // A QComboBox selects its first item when items are added to an empty one, so the window
        // has to clear the shown text, or "0.01" would look like the agent's exposure.
        EXPECT_TRUE(item.combo->currentText().isEmpty()) << "no value shown before the agent's";
    }
    EXPECT_EQ(outlets.ditheringMinCombo->toolTip(), QStringLiteral("tenths of a pixel"));
    // Item 0 of the agent choice carries no device, and is the only item before an agent appears.
    ASSERT_EQ(outlets.agentPopUp->count(), 1);
    EXPECT_EQ(outlets.agentPopUp->itemText(0), QStringLiteral("No agent"));
    // An invalid QVariant is what tells the "No agent" entry from one that stands for a device;
    // the test does not rely on the text for that.
    EXPECT_FALSE(outlets.agentPopUp->itemData(0).isValid());
    EXPECT_EQ(outlets.agentPopUp->currentIndex(), 0);
    // The choices the agent fills start empty.
    for (QComboBox *popUp : {outlets.cameraPopUp.data(), outlets.guiderPopUp.data(), outlets.modePopUp.data(),
                             outlets.detectionModePopUp.data(), outlets.correctionModePopUp.data()})
        EXPECT_EQ(popUp->count(), 0) << popUp->objectName().toStdString();
}

// The locale is switched before the window is built, because the item texts are finished strings
// from then on. The fixture's destructor switches it back.
TEST_F(GuiderWindowTest, NumbersAreShownAndTypedInTheUsersLocale)
{
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    GuiderOutlets outlets;
    GuiderWindow builder(outlets);
    EXPECT_EQ(outlets.exposureCombo->itemText(0), QStringLiteral("0,01"));
    // Only the text follows the locale. The stored value stays the number 0.01, so it can be read
    // without parsing "0,01".
    EXPECT_DOUBLE_EQ(outlets.exposureCombo->itemData(0).toDouble(), 0.01);
    // German formatting would by default write 1.234,5. The group separator has to be left out
    // because the fields refuse it when typed, as the "1.000,5" row shows.
    EXPECT_EQ(GuiderWindow::numberText(1234.5), QStringLiteral("1234,5")) << "no group separator";
    struct Case
    {
        QLineEdit *field;
        QString text;
        bool acceptable;
    };
    // The rows cover a decimal comma, a group separator, a whole number, a negative angle and
    // plain letters, spread over combo boxes and ordinary fields.
    const Case cases[] = {
            {outlets.exposureCombo->lineEdit(), "0,5", true},
            {outlets.exposureCombo->lineEdit(), "1.000,5", false},
            {outlets.ditheringMaxCombo->lineEdit(), "120", true},
            {outlets.angleField, "-12,5", true},
            {outlets.gainField, "abc", false},
            {outlets.manualControlPulseField, "0,25", true},
    };
    for (const Case &item : cases) {
        // A combo box's line edit is its child, so the parent's name identifies the combo box. For
        // the other fields it names the widget around them, and the text tells the rows apart.
        SCOPED_TRACE(item.field->parentWidget()->objectName().toStdString() + " / " + item.text.toStdString());
        ASSERT_NE(item.field->validator(), nullptr);
        // validate() takes the text and the cursor position by reference and may change both, so
        // it gets copies and the const row stays as it is.
        QString text = item.text;
        int position = 0;
        // Only Acceptable counts as accepted. Intermediate and Invalid both become false here, so
        // the table does not say which of the two a refused text gives.
        EXPECT_EQ(item.field->validator()->validate(text, position) == QValidator::Acceptable, item.acceptable);
    }
}

// The readouts carry their units: value -> text shown (C locale, then the user's decimal comma).
TEST_F(GuiderWindowTest, ReadoutsAreShownWithTheirUnits)
{
    // The shown text is computed while the table is being filled, not in the loop. Each row is
    // therefore formatted with the locale in force at that point.
    struct Case
    {
        const char *what;
        QString shown;
        QString expected;
    };
    const double nan = std::nan("");
    // Some rows worked through: -0.004 rounds to zero and must not keep its minus sign; -35.6
    // rounds to -36; an RMSE of 0.6 px at a scale of 1.03 is 0.618, shown as 0.62 arcseconds. A
    // scale of 0 or NaN falls back to pixels, while a NaN RMSE gives "--" even with a valid scale.
    const Case cases[] = {
            {"drift in pixels", GuiderWindow::pixelsText(0.123), QStringLiteral("0.12 px")},
            {"a drift that rounds to zero has no sign", GuiderWindow::pixelsText(-0.004), QStringLiteral("0.00 px")},
            {"a lost star's drift", GuiderWindow::pixelsText(nan), QStringLiteral("--")},
            {"drift in arcseconds", GuiderWindow::arcsecondsText(-1.236), QStringLiteral("-1.24\u2033")},
            {"correction", GuiderWindow::millisecondsText(120.4), QStringLiteral("120 ms")},
            {"correction westward", GuiderWindow::millisecondsText(-35.6), QStringLiteral("-36 ms")},
            {"RMSE with the camera's scale", GuiderWindow::rmseText(0.6, 1.03), QStringLiteral("0.62\u2033")},
            {"RMSE without a scale", GuiderWindow::rmseText(0.6, 0), QStringLiteral("0.60 px")},
            {"RMSE with a scale that is no number", GuiderWindow::rmseText(0.6, nan), QStringLiteral("0.60 px")},
            {"RMSE not measured yet", GuiderWindow::rmseText(nan, 1.03), QStringLiteral("--")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.shown, c.expected) << c.what;

    // The table above is already formatted, so the change of locale affects only the two checks
    // below. In the first, 1.5 times 2 gives 3, written with two decimals and a comma.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(GuiderWindow::rmseText(1.5, 2), QStringLiteral("3,00\u2033"));
    EXPECT_EQ(GuiderWindow::pixelsText(1234.5), QStringLiteral("1234,50 px")) << "no group separator";
}

// The graphs, the zoom slider and the toolbar buttons each hold their own state, so the test
// checks that they agree before the user has touched anything.
TEST_F(GuiderWindowTest, TheGraphsStartOnTheirModesAndZoom)
{
    GuiderOutlets outlets;
    GuiderWindow builder(outlets);
    // The three graphs of the panel start on modes 0, 1 and 2, in the order X/Y drift, RA/Dec
    // drift and corrections. The main graph starts on mode 0, the same as the first of them.
    EXPECT_EQ(outlets.xyDriftGraphView->mode, 0);
    EXPECT_EQ(outlets.eqDriftGraphView->mode, 1);
    EXPECT_EQ(outlets.corrGraphView->mode, 2);
    EXPECT_EQ(outlets.graphView->mode, 0);
    EXPECT_EQ(outlets.graphView->type, 0);
    EXPECT_EQ(outlets.graphView->toolTip(), QStringLiteral("Drift X/Y"));
    for (GraphView *graph : {outlets.graphView.data(), outlets.xyDriftGraphView.data(), outlets.eqDriftGraphView.data(),
                             outlets.corrGraphView.data()}) {
        // All four graphs start at 50, the same number as the zoom slider's starting value checked
        // below. Changing one without the other would leave the slider showing a zoom the graphs
        // do not have.
        EXPECT_EQ(graph->show, 50) << graph->objectName().toStdString();
        EXPECT_TRUE(graph->driftsXY.isEmpty());
    }
    EXPECT_EQ(outlets.graphZoom->minimum(), 25);
    EXPECT_EQ(outlets.graphZoom->maximum(), 400);
    EXPECT_EQ(outlets.graphZoom->value(), 50);
    // The mode and type buttons show the main graph's state.
    EXPECT_TRUE(outlets.xyGraphModeButton->isChecked());
    // Just one mode button and one type button may be down at the start, matching mode 0 and type
    // 0 of the main graph.
    EXPECT_FALSE(outlets.eqGraphModeButton->isChecked());
    EXPECT_FALSE(outlets.corrGraphModeButton->isChecked());
    EXPECT_TRUE(outlets.radialGraphTypeButton->isChecked());
    EXPECT_FALSE(outlets.linearGraphTypeButton->isChecked());
    EXPECT_FALSE(outlets.clearGraphsButton->isChecked());
}

// Both panels must float as separate windows and still belong to the main window, so that they are
// destroyed together with it.
TEST_F(GuiderWindowTest, ThePanelsAreToolWindowsOfTheWindow)
{
    GuiderOutlets outlets;
    GuiderWindow builder(outlets);
    // The main window has to be visible first, otherwise the check that the panels are hidden
    // would prove nothing: a child is not visible while its parent has never been shown, unless it
    // is a window itself.
    outlets.window->show();
    // The cast gives both entries the type QWidget pointer, which the braced list needs because
    // its elements must share one type.
    for (QWidget *panel : {outlets.graphsPanel.data(), static_cast<QWidget *>(outlets.manualControlPanel.data())}) {
        SCOPED_TRACE(panel->objectName().toStdString());
        // windowType() looks only at the type part of the window flags, so extra hints on a panel
        // do not disturb this comparison.
        EXPECT_EQ(panel->windowType(), Qt::Tool);
        EXPECT_TRUE(panel->isWindow());
        EXPECT_EQ(panel->parentWidget(), outlets.window);
        EXPECT_FALSE(panel->isVisible()) << "shown only when asked for";
        EXPECT_FALSE(panel->windowTitle().isEmpty());
    }
    // The search goes through all levels below the panel. The main graph is not among the three,
    // since it sits in the main window.
    EXPECT_EQ(outlets.graphsPanel->findChildren<GraphView *>().size(), 3);
    // These are the four move buttons. The count takes in each QAbstractButton at whatever depth,
    // so adding a check box to this panel would change it too.
    EXPECT_EQ(outlets.manualControlPanel->findChildren<QAbstractButton *>().size(), 4);
    // The arrow keys belong to the panel: the move buttons never take the keyboard focus.
    for (QAbstractButton *button :
         {outlets.upButton.data(), outlets.rightButton.data(), outlets.downButton.data(), outlets.leftButton.data()})
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->objectName().toStdString();
}

// Checks where each command sits and whether it can stay pressed, then the region switches, which
// the window and the accessory view share.
TEST_F(GuiderWindowTest, TheCommandsSitInTheToolbar)
{
    GuiderOutlets outlets;
    GuiderWindow builder(outlets);
    auto *toolbar = outlets.window->findChild<QToolBar *>(QStringLiteral("toolbar"));
    ASSERT_NE(toolbar, nullptr);
    struct Case
    {
        QAbstractButton *button;
        bool checkable;
    };
    // The two stop buttons and those for the panels and the viewer are plain push buttons. The
    // remaining commands are checkable, so they can show a state as well as take a click.
    const Case cases[] = {
            {outlets.getExposurePreviewButton, true},
            {outlets.startExposurePreviewButton, true},
            {outlets.setFrameButton, true},
            {outlets.calibrateButton, true},
            {outlets.guideButton, true},
            {outlets.stopCaptureButton, false},
            {outlets.recordButton, true},
            {outlets.stopButton, false},
            {outlets.graphsPanelButton, false},
            {outlets.manualControlPanelButton, false},
            {outlets.viewerButton, false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.button->objectName().toStdString());
        EXPECT_EQ(item.button->isCheckable(), item.checkable);
        bool inToolbar = false;
        // Climbs the parents instead of asking for the direct one, so a button may sit in a
        // container inside the toolbar and still count.
        for (QObject *owner = item.button; owner; owner = owner->parent())
            inToolbar = inToolbar || owner == toolbar;
        EXPECT_TRUE(inToolbar);
    }
    // The window's switches drive its regions; the accessory sits in the toolbar too.
    EXPECT_EQ(outlets.window->leftPanelsButton,
              outlets.accessoryView->findChild<QAbstractButton *>("leftPanelsButton"));
    EXPECT_NE(outlets.window->rightPanelsButton, nullptr);
    EXPECT_NE(outlets.window->bottomPanelsButton, nullptr);
    // Stricter than for the buttons: the accessory view has to be a direct child of the toolbar.
    EXPECT_EQ(outlets.accessoryView->parentWidget(), toolbar);
}

// Compares the size each region was given with the least its contents ask for. A region smaller
// than that would squeeze or cut off its controls.
TEST_F(GuiderWindowTest, EveryRegionHoldsItsControls)
{
    GuiderOutlets outlets;
    GuiderWindow builder(outlets);
    int regions = 0;
    // Only direct children of the central widget are taken, so frames nested within a region are
    // not mistaken for regions.
    for (QFrame *region : outlets.window->centralWidget()->findChildren<QFrame *>(Qt::FindDirectChildrenOnly)) {
        // Regions are recognised by class name, and other frames lying beside them are skipped.
        if (!region->inherits("LeftPanel") && !region->inherits("RightPanel") && !region->inherits("CenterPanel") &&
            !region->inherits("BottomPanel"))
            continue;
        SCOPED_TRACE(region->objectName().toStdString());
        ++regions;
        // For a widget with a layout, this hint comes from the layout's own minimum, so it grows
        // when a control or a longer label is added.
        const QSize least = region->minimumSizeHint();
        EXPECT_LE(least.width(), region->width());
        EXPECT_LE(least.height(), region->height());
    }
    // Guards the loop itself: if a region class were renamed or a region left out, its size checks
    // would be skipped without a failure, and only this count would show it.
    EXPECT_EQ(regions, 4);
}
