/*
 * Builds the widget tree of the mount panel once, in the constructor, from four interface forms
 * plus a polar-alignment panel that builds itself. The main form becomes the central widget of a
 * top-level window; the two floating panels and the two sheets are children of that window, so
 * they are destroyed with it. Pointers to the widgets are copied into the shared MountOutlets,
 * through which later steps reach most controls. The order matters: forms are set up first, then
 * outlets are filled, then the toolbar is built, then the starting states are set.
 */
#include "panels/mount/MountWindow.h"

#include "panels/mount/MountMoveButton.h"
#include "panels/mount/MountMoveButtonWindow.h"
#include "panels/mount/MountOutlets.h"
#include "panels/mount/PolarAlignmentPanel.h"
#include "panels/mount/ReticleView.h"
#include "ui/Controls.h"
#include "ui/Images.h"
#include "ui/PanelWindow.h"
#include "ui/Toolbar.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QToolBar>

#include "ui_MountAgent.h"
#include "ui_MountCoordinates.h"
#include "ui_MountManual.h"
#include "ui_MountSetup.h"

// The outlets are held by reference and used again in the destructor, so they must outlive this
// object. The four Ui objects are only tables of widget pointers: creating them here makes no
// widgets, and their members may be read only after the matching setupUi call.
MountWindow::MountWindow(MountOutlets &outlets, QObject *parent)
    : QObject(parent)
    , o(outlets)
    , m_ui(std::make_unique<Ui::MountAgent>())
    , m_manual(std::make_unique<Ui::MountManual>())
    , m_setup(std::make_unique<Ui::MountSetup>())
    , m_coordinates(std::make_unique<Ui::MountCoordinates>())
{
    // The window gets no parent, because this object is a plain QObject and cannot own a widget in
    // the widget tree. That is why the destructor has to delete it.
    auto *window = new PanelWindow;
    window->setObjectName(QStringLiteral("Mount"));
    auto *content = new QWidget(window);
    m_ui->setupUi(content);
    // The size the interface file gives the content, before the window lays it out.
    const QSize designed = content->size();
    window->setWindowTitle(content->windowTitle());
    window->setCentralWidget(content);
    // Stored before the toolbar is built, since buildToolbar takes the window from the outlet.
    o.window = window;

    // The manual-control panel floats over the window, which owns it; showPanel shows it.
    auto *manual = new MountMoveButtonWindow(window, Qt::Tool);
    m_manual->setupUi(manual);
    // Set after setupUi, so this name replaces the one the form gives.
    manual->setObjectName(QStringLiteral("manualControlPanel"));
    o.manualControlPanel = manual;

    // The polar-alignment panel makes itself, as a tool window of the window.
    auto *polar = new PolarAlignmentPanel(window);
    polar->setObjectName(QStringLiteral("polarAlignmentPanel"));
    o.polarAlignmentPanel = polar;
    // The panel creates these widgets in its own constructor, so they can be copied at once. They
    // remain its children.
    o.reticleView = polar->reticleView;
    o.lstText = polar->lstText;
    o.polarisHourAngleText = polar->polarisHourAngleText;
    o.polarisClockPositionText = polar->polarisClockPositionText;

    // The sheets are window-modal dialogs of the window.
    auto *setup = new QDialog(window);
    m_setup->setupUi(setup);
    setup->setObjectName(QStringLiteral("setupPanel"));
    o.setupPanel = setup;
    auto *coordinates = new QDialog(window);
    m_coordinates->setupUi(coordinates);
    coordinates->setObjectName(QStringLiteral("eqCoordinatesSheet"));
    o.eqCoordinatesSheet = coordinates;
    for (QDialog *sheet : {setup, coordinates})
        sheet->setWindowModality(Qt::WindowModal);

    // From here the order is fixed: prepareControls works through the outlets, and the resize
    // below needs the toolbar that buildToolbar stores.
    fillOutlets();
    buildToolbar();
    prepareControls();

    window->leftPanelsButton = m_ui->leftPanelsButton;
    // The toolbar's height is added so that the content keeps its designed size below it: content
    // of 600 by 400 with a toolbar hint of 40 gives a window of 600 by 440.
    window->resize(designed.width(), designed.height() + m_toolbar->sizeHint().height());
    // Called last, when the outlets, toolbar, button and size are all in place.
    window->awakeFromInterface();
}

MountWindow::~MountWindow()
{
    // Deleting the window also deletes the panels and sheets parented to it. The Ui objects go
    // afterwards, as members, which is harmless because they do not own the widgets they point to.
    delete o.window.data();
}

// Translated at each call, so the text follows the translator installed at that moment, while an
// entry already added to the pop-up keeps its old text.
QString MountWindow::noAgentTitle()
{
    return tr("No mount agent");
}

// Copies pointers only; ownership does not change. Names ending in 2 belong to the main window's
// form. The direction and speed buttons without the suffix come from the manual-control form, so
// each of those exists twice and both copies need the same treatment.
void MountWindow::fillOutlets()
{
    Ui::MountAgent &ui = *m_ui;
    o.accessoryView = ui.accessoryView;
    o.agentPopUp = ui.agentPopUp;
    o.mountPopUp = ui.mountPopUp;
    o.domePopUp = ui.domePopUp;
    o.gpsPopUp = ui.gpsPopUp;
    o.joystickPopUp = ui.joystickPopUp;
    o.rotatorPopUp = ui.rotatorPopUp;
    o.relatedImagerAgentPopUp = ui.relatedImagerAgentPopUp;
    o.relatedGuiderAgentPopUp = ui.relatedGuiderAgentPopUp;
    o.rotationSlider = ui.rotationSlider;
    o.rotationField = ui.rotationField;
    o.rotationStepper = ui.rotationStepper;
    o.raMountText = ui.raMountText;
    o.decMountText = ui.decMountText;
    o.altMountText = ui.altMountText;
    o.azMountText = ui.azMountText;
    o.haMountText = ui.haMountText;
    o.azDomeText = ui.azDomeText;
    o.setupButton = ui.setupButton;
    o.parkButton = ui.parkButton;
    o.homeButton = ui.homeButton;
    o.slewButton = ui.slewButton;
    o.syncButton = ui.syncButton;
    o.stopButton = ui.stopButton;
    o.trackingButton = ui.trackingButton;
    o.serverButton = ui.serverButton;
    o.leftButton2 = ui.leftButton2;
    o.rightButton2 = ui.rightButton2;
    o.upButton2 = ui.upButton2;
    o.downButton2 = ui.downButton2;
    o.minSpeedButton2 = ui.minSpeedButton2;
    o.slowSpeedButton2 = ui.slowSpeedButton2;
    o.fastSpeedButton2 = ui.fastSpeedButton2;
    o.maxSpeedButton2 = ui.maxSpeedButton2;
    o.parkButton2 = ui.parkButton2;
    o.homeButton2 = ui.homeButton2;
    o.gpsFix = ui.gpsFix;
    o.gpsFixText = ui.gpsFixText;
    o.mapButton = ui.mapButton;
    o.manualControlPanelButton = ui.manualControlPanelButton;
    o.polarAlignmentPanelButton = ui.polarAlignmentPanelButton;

    Ui::MountManual &manual = *m_manual;
    o.leftButton = manual.leftButton;
    o.rightButton = manual.rightButton;
    o.upButton = manual.upButton;
    o.downButton = manual.downButton;
    o.minSpeedButton = manual.minSpeedButton;
    o.slowSpeedButton = manual.slowSpeedButton;
    o.fastSpeedButton = manual.fastSpeedButton;
    o.maxSpeedButton = manual.maxSpeedButton;

    Ui::MountSetup &setup = *m_setup;
    o.observatoryText = setup.observatoryText;
    o.latitudeText = setup.latitudeText;
    o.longitudeText = setup.longitudeText;
    o.elevationText = setup.elevationText;
    o.geocodingSearch = setup.geocodingSearch;
    o.agentCoordinatesButton = setup.agentCoordinatesButton;
    o.mountCoordinatesButton = setup.mountCoordinatesButton;
    o.domeCoordinatesButton = setup.domeCoordinatesButton;
    o.gpsCoordinatesButton = setup.gpsCoordinatesButton;
    o.setMountTimeButton = setup.setMountTimeButton;
    o.setDomeTimeButton = setup.setDomeTimeButton;
    o.haTrackingLimitText = setup.haTrackingLimitText;
    o.timeLimitText = setup.timeLimitText;
    o.haTrackingValueText = setup.haTrackingValueText;
    o.timeValueText = setup.timeValueText;
    o.fovWidthText = setup.fovWidthText;
    o.fovHeightText = setup.fovHeightText;
    o.fovAngleText = setup.fovAngleText;
    o.setupOKButton = setup.setupOKButton;
    o.setupCancelButton = setup.setupCancelButton;

    Ui::MountCoordinates &coordinates = *m_coordinates;
    o.manualRaText = coordinates.manualRaText;
    o.manualDecText = coordinates.manualDecText;
    o.manualEQCoordinatesOKButton = coordinates.manualEQCoordinatesOKButton;
    o.manualEQCoordinatesCancelButton = coordinates.manualEQCoordinatesCancelButton;
}

void MountWindow::buildToolbar()
{
    // Two titled groups taken from the main form, with the accessory view passed separately. The
    // result is kept for the window's height and for toolbar().
    m_toolbar = buildPanelToolbar(o.window, {{m_ui->commandTools, tr("Mount")}, {m_ui->panelTools, tr("Panels")}},
                                  m_ui->accessoryView);
}

void MountWindow::prepareControls()
{
    // Entry 0 of the agent choice: no agent (what the panel selects when its agent goes).
    o.agentPopUp->clear();
    // The list has just been emptied, so this entry gets index 0 and, as the first item, becomes
    // the current one.
    o.agentPopUp->addItem(noAgentTitle());

    // Everything an agent offers starts disabled; the state mirror enables it.
    for (QComboBox *popUp : {o.mountPopUp.data(), o.domePopUp.data(), o.gpsPopUp.data(), o.joystickPopUp.data(),
                             o.rotatorPopUp.data(), o.relatedImagerAgentPopUp.data(), o.relatedGuiderAgentPopUp.data()})
        popUp->setEnabled(false);
    // The list type is spelled out because the outlets have different widget classes, from which a
    // bare braced list could not deduce one type. A control not listed, such as the agent pop-up
    // or the map button, keeps the state its form gives it. A new control that depends on an agent
    // must be added here.
    for (QWidget *control : std::initializer_list<QWidget *>{
                 o.setupButton.data(),      o.parkButton.data(),      o.homeButton.data(),
                 o.slewButton.data(),       o.syncButton.data(),      o.stopButton.data(),
                 o.trackingButton.data(),   o.serverButton.data(),    o.parkButton2.data(),
                 o.homeButton2.data(),      o.leftButton.data(),      o.rightButton.data(),
                 o.upButton.data(),         o.downButton.data(),      o.leftButton2.data(),
                 o.rightButton2.data(),     o.upButton2.data(),       o.downButton2.data(),
                 o.minSpeedButton.data(),   o.slowSpeedButton.data(), o.fastSpeedButton.data(),
                 o.maxSpeedButton.data(),   o.minSpeedButton2.data(), o.slowSpeedButton2.data(),
                 o.fastSpeedButton2.data(), o.maxSpeedButton2.data(), o.rotationSlider.data(),
                 o.rotationStepper.data()})
        control->setEnabled(false);

    // The site source is one of four.
    auto *sources = new QButtonGroup(o.setupPanel);
    // Checking one source unchecks the others, wherever the buttons sit in the layout. The group
    // belongs to the setup sheet and does not own the buttons.
    sources->setExclusive(true);
    for (QAbstractButton *button : {o.agentCoordinatesButton.data(), o.mountCoordinatesButton.data(),
                                    o.domeCoordinatesButton.data(), o.gpsCoordinatesButton.data()})
        sources->addButton(button);

    // The display starts without a fix, so it is already meaningful before a GPS report arrives.
    o.gpsFix->setPixmap(QPixmap::fromImage(statusNoneImage()));
    o.gpsFixText->setText(tr("No GPS"));
    // The agent's texts are never rich text.
    for (QLabel *text : {o.raMountText.data(), o.decMountText.data(), o.altMountText.data(), o.azMountText.data(),
                         o.haMountText.data(), o.azDomeText.data(), o.haTrackingValueText.data(),
                         o.timeValueText.data(), o.gpsFixText.data()})
        text->setTextFormat(Qt::PlainText);
}
