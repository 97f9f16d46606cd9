/*
 * Builds the solver panel and ties it to a SolverController, all within the constructor. The
 * widgets are created first, their pointers are then copied to the controller, the pop-ups are
 * filled, and the signals are connected last. From then on control runs from a widget's signal
 * into the controller: a change of mode calls setup with the control concerned, a finished edit
 * calls save, and a button calls its action. The window object itself only keeps the table of
 * widget pointers alive.
 */
#include "panels/solver/SolverWindow.h"

#include "panels/solver/SolverController.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "ui_Solver.h"

SolverWindow::SolverWindow(SolverController &controller)
    : m_ui(std::make_unique<Ui::Solver>())
{
    SolverController &c = controller;
    Ui::Solver &ui = *m_ui;
    // Without a parent the panel is a top-level window that no other widget deletes; the
    // controller reaches it through c.panel.
    auto *panel = new QWidget(nullptr, Qt::Tool);
    ui.setupUi(panel);
    panel->setObjectName(QStringLiteral("solverPanel"));
    c.panel = panel;

    // The three service choices: one radio group; setup tells the group apart as its sender.
    auto *group = new QButtonGroup(panel);
    group->setObjectName(QStringLiteral("serviceGroup"));
    // The explicit ids make checkedId() return 0, 1 or 2; QButtonGroup would otherwise hand out
    // negative ones.
    group->addButton(ui.webServiceButton, 0);
    group->addButton(ui.localServiceButton, 1);
    group->addButton(ui.astrometryAgentButton, 2);
    c.serviceGroup = group;
    // Only pointers are copied from here on; the widgets still belong to the panel, which deletes
    // them with itself.
    c.webServiceButton = ui.webServiceButton;
    c.localServiceButton = ui.localServiceButton;
    c.astrometryAgentButton = ui.astrometryAgentButton;
    c.publicURLText = ui.publicURLText;
    c.apiKeyText = ui.apiKeyText;
    c.localURLText = ui.localURLText;
    c.localTokenText = ui.localTokenText;

    c.statusImage = ui.statusImage;
    c.statusText = ui.statusText;

    c.convertButton = ui.convertButton;
    c.cropText = ui.cropText;
    c.scaleText = ui.scaleText;
    c.uploadCurrentImage = ui.uploadCurrentImage;
    c.exposureTimeText = ui.exposureTimeText;

    c.downsampleRequestText = ui.downsampleRequestText;
    c.radiusRequestText = ui.radiusRequestText;
    c.raRequestText = ui.raRequestText;
    c.decRequestText = ui.decRequestText;
    c.scaleRequestText = ui.scaleRequestText;
    c.parityRequestPopup = ui.parityRequestPopup;
    c.depthRequestText = ui.depthRequestText;
    c.cpuRequestText = ui.cpuRequestText;
    c.indexRequestPopup = ui.indexRequestPopup;

    c.haMove = ui.haMove;
    c.compensateRefractionButton = ui.compensateRefractionButton;

    c.raResultText = ui.raResultText;
    c.decResultText = ui.decResultText;
    c.parityResultText = ui.parityResultText;
    c.orientationResultText = ui.orientationResultText;
    c.scaleResultText = ui.scaleResultText;
    c.indexResultText = ui.indexResultText;

    c.solveButton = ui.solveButton;
    c.syncButton = ui.syncButton;
    c.syncCenterButton = ui.syncCenterButton;
    c.slewButton = ui.slewButton;
    c.abortButton = ui.abortButton;
    c.startAlignmentButton = ui.startAlignmentButton;
    c.recalculateErrorButton = ui.recalculateErrorButton;
    c.resetAlignmentPointsButton = ui.resetAlignmentPointsButton;

    // Pop-ups carry their tags as item data. The index pop-up starts with "any" only; the agent's
    // index sets fill it.
    ui.parityRequestPopup->addItem(QObject::tr("Positive"), 0);
    ui.parityRequestPopup->addItem(QObject::tr("Negative"), 1);
    ui.parityRequestPopup->addItem(QObject::tr("Any"), 2);
    ui.indexRequestPopup->addItem(QObject::tr("Any"), 0);

    // buttonClicked comes from a click, not from setChecked(), so code that restores the choice
    // does not run setup through here. With c as the context, the connection ends when the
    // controller is destroyed.
    QObject::connect(group, &QButtonGroup::buttonClicked, &c, [&c, group] { c.setup(group); });
    // The handler looks into ui at the time of the click, so m_ui must live as long as the panel
    // can be clicked.
    QObject::connect(ui.convertButton, &QAbstractButton::clicked, &c, [&c, &ui] { c.setup(ui.convertButton); });
    QObject::connect(ui.uploadCurrentImage, &QAbstractButton::clicked, &c,
                     [&c, &ui] { c.setup(ui.uploadCurrentImage); });

    // Binds a button to a controller method, which gets null as its sender; such an action cannot
    // tell from its argument which button was pressed.
    const auto onClick = [&c](QPushButton *button, void (SolverController::*action)(QObject *)) {
        QObject::connect(button, &QAbstractButton::clicked, &c, [&c, action] { (c.*action)(nullptr); });
    };
    onClick(ui.solveButton, &SolverController::solve);
    onClick(ui.abortButton, &SolverController::abort);
    onClick(ui.syncButton, &SolverController::sync);
    onClick(ui.syncCenterButton, &SolverController::syncCenter);
    onClick(ui.slewButton, &SolverController::slew);
    onClick(ui.startAlignmentButton, &SolverController::startAligment);
    onClick(ui.recalculateErrorButton, &SolverController::recalculateError);
    onClick(ui.resetAlignmentPointsButton, &SolverController::resetAlignmentPoints);

    // Edited settings are kept when the field is left.
    for (QLineEdit *field :
         {ui.publicURLText, ui.apiKeyText, ui.localTokenText, ui.cropText, ui.scaleText, ui.exposureTimeText,
          ui.downsampleRequestText, ui.radiusRequestText, ui.scaleRequestText, ui.depthRequestText, ui.cpuRequestText})
        QObject::connect(field, &QLineEdit::editingFinished, &c, [&c] { c.save(nullptr); });
    // activated is sent for the user's choice only, even if the same entry is chosen again.
    // Filling or setting a pop-up from code does not save.
    for (QComboBox *popUp : {ui.parityRequestPopup, ui.indexRequestPopup})
        QObject::connect(popUp, &QComboBox::activated, &c, [&c] { c.save(nullptr); });
    QObject::connect(ui.compensateRefractionButton, &QAbstractButton::clicked, &c, [&c] { c.save(nullptr); });
}

// Defined here because unique_ptr needs the complete Ui::Solver to delete it, and the header only
// declares that type. This frees the pointer table, not the widgets.
SolverWindow::~SolverWindow() = default;
