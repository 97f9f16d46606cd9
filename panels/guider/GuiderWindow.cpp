/*
 * Builds the guider's main window and its two floating panels from the generated forms, hands
 * their widgets to the rest of the panel through the shared outlets, and converts numbers to text
 * and back. The constructor sets up the three forms first, then copies the widget pointers into
 * the outlets, and only then builds the toolbar and prepares the controls, since that last step
 * reaches the widgets through the outlets. The static text functions need no window. They share
 * one number locale with the input validators, so a number shown by the panel can also be typed
 * back into it.
 */
#include "panels/guider/GuiderWindow.h"

#include "panels/guider/GuiderOutlets.h"
#include "ui/Controls.h"
#include "ui/GraphView.h"
#include "ui/PanelWindow.h"
#include "ui/Toolbar.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDoubleValidator>
#include <QLabel>
#include <QLineEdit>
#include <QToolBar>

#include <cmath>
#include <memory>

#include "panels/guider/GuiderMoveButton.h"
#include "panels/guider/GuiderMoveButtonWindow.h"
#include "ui_GuiderAgent.h"
#include "ui_GuiderGraphs.h"
#include "ui_GuiderManual.h"

namespace {

// Fills an editable combo box with `values` as texts; each item carries its number (Qt::UserRole).
// The shown value stays empty until the agent's value fills it.
template<typename T>
void guiderWindowOffer(QComboBox *combo, const QList<T> &values)
{
    // Starting from an empty list means that a repeated call replaces the offered values instead
    // of adding them twice.
    combo->clear();
    for (const T value : values)
        combo->addItem(GuiderWindow::numberText(double(value)), double(value));
    // Adding the first item to an empty combo box makes it current, so without this the box would
    // show the first offered value, such as 0.01, as if it had been set.
    combo->setCurrentIndex(-1);
    // Has an effect only on an editable combo box, so setEditable must have run before the values
    // are offered.
    combo->setEditText(QString());
}

} // namespace

const QList<double> GuiderWindow::DURATIONS = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};
const QList<qint64> GuiderWindow::DITHERING_AMOUNTS = {1, 2, 5, 10, 15};
const QList<qint64> GuiderWindow::DITHERING_MINS = {1, 2, 5, 10, 20, 50};
const QList<qint64> GuiderWindow::DITHERING_MAXS = {10, 30, 60, 120, 180, 300};

QLocale GuiderWindow::numberLocale()
{
    // Takes the application's default locale at each call. A validator, however, keeps the copy it
    // was given when the controls were prepared.
    QLocale locale;
    // Omit acts on writing and Reject on reading: 1000 is written without a separator, and a text
    // with separators fails to parse instead of being read as some other number.
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return locale;
}

QString GuiderWindow::numberText(double value)
{
    // Six significant digits: 0.1 gives "0.1" and 120 gives "120", but 1234567 would become
    // "1.23457e+06". An offered value needing more digits would be shown rounded while its item
    // data kept the full number.
    return numberLocale().toString(value, 'g', 6);
}

std::optional<double> GuiderWindow::typedNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    // The locale's reading goes first. With a decimal comma, "0,5" is read here, while "0.5" fails
    // because the point is that locale's rejected group separator, and the C reading below then
    // gives 0.5.
    double value = numberLocale().toDouble(trimmed, &ok);
    if (!ok)
        value = trimmed.toDouble(&ok);
    // The parser accepts words such as "nan" and "inf" as numbers, so success alone is not enough.
    // Empty text fails both readings and ends here too.
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

namespace {

// `value` with `decimals` decimals and its unit; a value that rounds to zero is written without a sign.
QString readoutText(double value, int decimals, const QString &unit)
{
    if (!std::isfinite(value))
        return QStringLiteral("--");
    // Repeats the rounding of the output to see whether any digit survives. With two decimals,
    // -0.004 scales to 0.4 and rounds to 0, so it is written "0.00"; -0.006 scales to 0.6, rounds
    // to 1 and stays "-0.01".
    const double scale = std::pow(10.0, decimals);
    if (std::round(std::fabs(value) * scale) == 0)
        value = 0;
    return GuiderWindow::numberLocale().toString(value, 'f', decimals) + unit;
}

} // namespace

QString GuiderWindow::pixelsText(double pixels)
{
    return readoutText(pixels, 2, QStringLiteral(" px"));
}

QString GuiderWindow::arcsecondsText(double arcseconds)
{
    return readoutText(arcseconds, 2, QStringLiteral("\u2033"));
}

QString GuiderWindow::millisecondsText(double milliseconds)
{
    // No decimals, so 120.4 reads "120 ms" and -0.3 reads "0 ms".
    return readoutText(milliseconds, 0, QStringLiteral(" ms"));
}

QString GuiderWindow::rmseText(double pixels, double arcsecPerPixel)
{
    // A zero, negative or non-finite scale counts as unknown. With a scale of 1.24, an error of
    // 0.5 pixels reads 0.62 arcseconds. A non-finite error gives "--" on either path.
    if (std::isfinite(arcsecPerPixel) && arcsecPerPixel > 0)
        return arcsecondsText(pixels * arcsecPerPixel);
    return pixelsText(pixels);
}

GuiderWindow::GuiderWindow(GuiderOutlets &outlets, QObject *parent)
    : QObject(parent)
    , o(outlets)
    , m_ui(std::make_unique<Ui::GuiderAgent>())
    , m_graphs(std::make_unique<Ui::GuiderGraphs>())
    , m_manual(std::make_unique<Ui::GuiderManual>())
{
    // Created without a parent, so nothing but the destructor here is set to delete it.
    auto *window = new PanelWindow;
    window->setObjectName(QStringLiteral("Guider"));
    auto *content = new QWidget(window);
    m_ui->setupUi(content);
    window->setWindowTitle(content->windowTitle());
    window->setCentralWidget(content);
    o.window = window;

    // The panels float over the window, which owns them; showPanel shows them.
    auto *graphs = new QWidget(window, Qt::Tool);
    m_graphs->setupUi(graphs);
    // Named after setupUi, so this name stands whatever name the form gives its top widget.
    graphs->setObjectName(QStringLiteral("graphsPanel"));
    o.graphsPanel = graphs;
    auto *manual = new GuiderMoveButtonWindow(window, Qt::Tool);
    m_manual->setupUi(manual);
    manual->setObjectName(QStringLiteral("manualControlPanel"));
    o.manualControlPanel = manual;

    // Must follow all three setupUi calls, which create the widgets, and precede prepareControls,
    // which dereferences the outlets.
    fillOutlets();
    buildToolbar();
    prepareControls();

    window->leftPanelsButton = m_ui->leftPanelsButton;
    window->rightPanelsButton = m_ui->rightPanelsButton;
    window->bottomPanelsButton = m_ui->bottomPanelsButton;
    // The form's height covers the content only, so the toolbar's height is added: content 600
    // high with a toolbar of 40 gives 640. This needs m_toolbar, which is null until buildToolbar
    // has run.
    window->resize(content->width(), content->height() + m_toolbar->sizeHint().height());
    window->awakeFromInterface();
}

GuiderWindow::~GuiderWindow()
{
    // The two tool panels are children of the window and go with it. Deleting a null pointer does
    // nothing. The form objects are freed afterwards; they hold only pointers and do not own the
    // widgets.
    delete o.window.data();
}

void GuiderWindow::fillOutlets()
{
    // Only pointers are copied; the widgets stay owned by their windows. A widget added to a form
    // needs its own line here before it can be reached through the outlets.
    Ui::GuiderAgent &ui = *m_ui;
    o.agentPopUp = ui.agentPopUp;
    o.accessoryView = ui.accessoryView;
    o.cameraPopUp = ui.cameraPopUp;
    o.modePopUp = ui.modePopUp;
    o.offsetSlider = ui.offsetSlider;
    o.offsetField = ui.offsetField;
    o.offsetStepper = ui.offsetStepper;
    o.gainSlider = ui.gainSlider;
    o.gainField = ui.gainField;
    o.gainStepper = ui.gainStepper;
    o.gammaSlider = ui.gammaSlider;
    o.gammaField = ui.gammaField;
    o.gammaStepper = ui.gammaStepper;
    o.guidingRateSlider = ui.guidingRateSlider;
    o.guidingRateStepper = ui.guidingRateStepper;
    o.guidingRateField = ui.guidingRateField;
    o.guidingDecRateSlider = ui.guidingDecRateSlider;
    o.guidingDecRateStepper = ui.guidingDecRateStepper;
    o.guidingDecRateField = ui.guidingDecRateField;
    o.detectionModePopUp = ui.detectionModePopUp;
    o.correctionModePopUp = ui.correctionModePopUp;
    o.exposureCombo = ui.exposureCombo;
    o.calibrationStepField = ui.calibrationStepField;
    o.angleField = ui.angleField;
    o.decBacklashField = ui.decBacklashField;
    o.raSpeedField = ui.raSpeedField;
    o.decSpeedField = ui.decSpeedField;
    o.raAggressivitySlider = ui.raAggressivitySlider;
    o.raAggressivityStepper = ui.raAggressivityStepper;
    o.raAggressivityField = ui.raAggressivityField;
    o.decAggressivitySlider = ui.decAggressivitySlider;
    o.decAggressivityStepper = ui.decAggressivityStepper;
    o.decAggressivityField = ui.decAggressivityField;
    o.minErrorSlider = ui.minErrorSlider;
    o.minErrorStepper = ui.minErrorStepper;
    o.minErrorField = ui.minErrorField;
    o.maxPulseSlider = ui.maxPulseSlider;
    o.maxPulseStepper = ui.maxPulseStepper;
    o.maxPulseField = ui.maxPulseField;
    o.stackingSlider = ui.stackingSlider;
    o.stackingStepper = ui.stackingStepper;
    o.stackingField = ui.stackingField;
    o.raIntegralGainSlider = ui.raIntegralGainSlider;
    o.raIntegralGainStepper = ui.raIntegralGainStepper;
    o.raIntegralGainField = ui.raIntegralGainField;
    o.decIntegralGainSlider = ui.decIntegralGainSlider;
    o.decIntegralGainStepper = ui.decIntegralGainStepper;
    o.decIntegralGainField = ui.decIntegralGainField;
    o.compensateBacklashButton = ui.compensateBacklashButton;
    o.autoSubframeButton = ui.autoSubframeButton;
    o.multistarButton = ui.multistarButton;
    o.ditheringAmountCombo = ui.ditheringAmountCombo;
    o.ditheringMinCombo = ui.ditheringMinCombo;
    o.ditheringMaxCombo = ui.ditheringMaxCombo;
    o.ditheringOffsetXField = ui.ditheringOffsetXField;
    o.ditheringOffsetYField = ui.ditheringOffsetYField;
    o.guiderPopUp = ui.guiderPopUp;
    o.getExposurePreviewButton = ui.getExposurePreviewButton;
    o.setFrameButton = ui.setFrameButton;
    o.startExposurePreviewButton = ui.startExposurePreviewButton;
    o.calibrateButton = ui.calibrateButton;
    o.guideButton = ui.guideButton;
    o.stopCaptureButton = ui.stopCaptureButton;
    o.xyGraphModeButton = ui.xyGraphModeButton;
    o.eqGraphModeButton = ui.eqGraphModeButton;
    o.corrGraphModeButton = ui.corrGraphModeButton;
    o.radialGraphTypeButton = ui.radialGraphTypeButton;
    o.linearGraphTypeButton = ui.linearGraphTypeButton;
    o.recordButton = ui.recordButton;
    o.stopButton = ui.stopButton;
    o.imagerProgressIndicator = ui.imagerProgressIndicator;
    o.imagerStateImage = ui.imagerStateImage;
    o.rmseRAField = ui.rmseRAField;
    o.rmseDecField = ui.rmseDecField;
    o.snrField = ui.snrField;
    o.fpsField = ui.fpsField;
    o.graphView = ui.graphView;
    o.graphZoom = ui.graphZoom;
    o.graphResetButton = ui.graphResetButton;
    o.clearGraphsButton = ui.clearGraphsButton;
    o.graphsPanelButton = ui.graphsPanelButton;
    o.manualControlPanelButton = ui.manualControlPanelButton;
    o.viewerButton = ui.viewerButton;
    Ui::GuiderGraphs &graphs = *m_graphs;
    o.driftXGraphField = graphs.driftXGraphField;
    o.driftYGraphField = graphs.driftYGraphField;
    o.driftRAGraphField = graphs.driftRAGraphField;
    o.driftDecGraphField = graphs.driftDecGraphField;
    o.corrRAGraphField = graphs.corrRAGraphField;
    o.corrDecGraphField = graphs.corrDecGraphField;
    o.rmseRAGraphField = graphs.rmseRAGraphField;
    o.rmseDecGraphField = graphs.rmseDecGraphField;
    o.xyDriftGraphView = graphs.xyDriftGraphView;
    o.eqDriftGraphView = graphs.eqDriftGraphView;
    o.corrGraphView = graphs.corrGraphView;
    Ui::GuiderManual &manual = *m_manual;
    o.upButton = manual.upButton;
    o.rightButton = manual.rightButton;
    o.downButton = manual.downButton;
    o.leftButton = manual.leftButton;
    o.manualControlPulseField = manual.manualControlPulseField;
}

void GuiderWindow::buildToolbar()
{
    // The three tool groups come from the main form, so its setupUi must have run. The returned
    // toolbar is kept because the constructor needs its height.
    m_toolbar = buildPanelToolbar(
            o.window,
            {{m_ui->processTools, tr("Guiding")}, {m_ui->recordTools, tr("Record")}, {m_ui->panelTools, tr("Panels")}},
            m_ui->accessoryView);
}

void GuiderWindow::prepareControls()
{
    // Item 0 of the agent choice: no device.
    o.agentPopUp->clear();
    // As the first item in an empty list it becomes the current one, so the panel starts with no
    // agent chosen.
    o.agentPopUp->addItem(tr("No agent"));

    // The combo boxes hold their value as text: no completion that would change a typed number,
    // and nothing typed is added to the list.
    for (QComboBox *combo : {o.exposureCombo.data(), o.ditheringAmountCombo.data(), o.ditheringMinCombo.data(),
                             o.ditheringMaxCombo.data()}) {
        // Comes first because it creates the line edit, along with a default completer. Before it,
        // lineEdit() would be null and there would be no completer to remove.
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setCompleter(nullptr);
        // The line edit does not take ownership of its validator, so the combo box is made its
        // parent and frees it. No range is set: negative and very large numbers pass.
        auto *validator = new QDoubleValidator(combo);
        validator->setLocale(numberLocale());
        combo->lineEdit()->setValidator(validator);
    }
    guiderWindowOffer(o.exposureCombo, DURATIONS);
    guiderWindowOffer(o.ditheringAmountCombo, DITHERING_AMOUNTS);
    // The item 5 therefore stands for a settling limit of half a pixel.
    guiderWindowOffer(o.ditheringMinCombo, DITHERING_MINS);
    guiderWindowOffer(o.ditheringMaxCombo, DITHERING_MAXS);
    // The agent reads the settling limit in tenths of a guide pixel.
    o.ditheringMinCombo->setToolTip(tr("tenths of a pixel"));

    // Numbers are typed in the number locale.
    for (QLineEdit *field :
         {o.offsetField.data(), o.gainField.data(), o.gammaField.data(), o.guidingRateField.data(),
          o.guidingDecRateField.data(), o.calibrationStepField.data(), o.angleField.data(), o.decBacklashField.data(),
          o.raSpeedField.data(), o.decSpeedField.data(), o.raAggressivityField.data(), o.decAggressivityField.data(),
          o.minErrorField.data(), o.maxPulseField.data(), o.stackingField.data(), o.raIntegralGainField.data(),
          o.decIntegralGainField.data(), o.manualControlPulseField.data()}) {
        // One validator per field, freed with it. It restrains what the user types, not text set
        // by code. A new numeric field has to be added to the list above to get one.
        auto *validator = new QDoubleValidator(field);
        validator->setLocale(numberLocale());
        field->setValidator(validator);
    }

    // The small graphs keep one pair each; the main graph starts on the drift X/Y, radial.
    o.xyDriftGraphView->mode = 0;
    o.eqDriftGraphView->mode = 1;
    o.corrGraphView->mode = 2;
    for (GraphView *graph :
         {o.graphView.data(), o.xyDriftGraphView.data(), o.eqDriftGraphView.data(), o.corrGraphView.data()}) {
        // The graphs and the zoom control start from the same constant, so what is drawn agrees
        // with the control's position. These are plain members, so a repaint has to be asked for.
        graph->show = initialGraphZoom;
        graph->update();
    }
    o.graphView->setToolTip(tr("Drift X/Y"));
    // The range is set before the value, so that the value is checked against 25 to 400 and not
    // the control's earlier limits. The initial zoom must lie within it, or the control would
    // clamp it and disagree with the graphs.
    o.graphZoom->setRange(25, 400);
    o.graphZoom->setValue(initialGraphZoom);
    // Matches the tooltip given to the main graph above. Checking a button from code emits toggled
    // but not clicked.
    o.xyGraphModeButton->setChecked(true);
    o.radialGraphTypeButton->setChecked(true);
}
