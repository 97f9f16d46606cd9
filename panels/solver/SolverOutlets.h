#pragma once

// The plate-solving panel's interface elements, filled by SolverWindow from resources/ui/Solver.ui.
// Each is a weak reference: code that finds one absent skips what needs it.
//
// Kinds: the three service choices are radio buttons of one QButtonGroup (serviceGroup); pop-ups
// are combo boxes whose entries carry their tag as item data (parity: 0 positive, 1 negative,
// 2 no hint; index: 0 any, else the index set's number); check boxes are on while checked; the
// status light is a label showing one of the four state pictures; result texts are read-only line
// edits; texts the user types are line edits.

#include <QPointer>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

struct SolverOutlets
{
    // the panel: a tool window that follows "hidePanels"
    QPointer<QWidget> panel;

    // service choice and service settings
    QPointer<QButtonGroup> serviceGroup;
    QPointer<QRadioButton> webServiceButton;
    QPointer<QRadioButton> localServiceButton;
    QPointer<QRadioButton> astrometryAgentButton;
    QPointer<QLineEdit> publicURLText;
    QPointer<QLineEdit> apiKeyText;
    QPointer<QLineEdit> localURLText;
    QPointer<QLineEdit> localTokenText;

    // status
    QPointer<QLabel> statusImage;
    QPointer<QLabel> statusText;

    // image preparation and source
    QPointer<QCheckBox> convertButton;
    QPointer<QLineEdit> cropText;
    QPointer<QLineEdit> scaleText;
    QPointer<QCheckBox> uploadCurrentImage;
    QPointer<QLineEdit> exposureTimeText;

    // request hints
    QPointer<QLineEdit> downsampleRequestText;
    QPointer<QLineEdit> radiusRequestText;
    QPointer<QLineEdit> raRequestText;
    QPointer<QLineEdit> decRequestText;
    QPointer<QLineEdit> scaleRequestText;
    QPointer<QComboBox> parityRequestPopup;
    QPointer<QLineEdit> depthRequestText;
    QPointer<QLineEdit> cpuRequestText;
    QPointer<QComboBox> indexRequestPopup;

    // polar alignment
    QPointer<QLineEdit> haMove;
    QPointer<QCheckBox> compensateRefractionButton;

    // result
    QPointer<QLineEdit> raResultText;
    QPointer<QLineEdit> decResultText;
    QPointer<QLineEdit> parityResultText;
    QPointer<QLineEdit> orientationResultText;
    QPointer<QLineEdit> scaleResultText;
    QPointer<QLineEdit> indexResultText;

    // actions
    QPointer<QPushButton> solveButton;
    QPointer<QPushButton> syncButton;
    QPointer<QPushButton> syncCenterButton;
    QPointer<QPushButton> slewButton;
    QPointer<QPushButton> abortButton;
    QPointer<QPushButton> startAlignmentButton;
    QPointer<QPushButton> recalculateErrorButton;
    QPointer<QPushButton> resetAlignmentPointsButton;
};
