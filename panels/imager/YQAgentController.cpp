/*
 * Adds the sequence sheet and the camera's pop-up actions to the base imager panel. Each camera
 * action pairs a property name with its pop-up and leaves the rest to popUpSwitch. The sequence
 * slots hand over to the SequenceEditor, which this object owns; saving and building both end in
 * the same SequenceEditor::buildSequence.
 */
#include "panels/imager/YQAgentController.h"

#include "panels/imager/SequenceEditor.h"
#include "panels/imager/SequenceTexts.h"
#include "ui/PanelWindow.h"

#include <QComboBox>

// The two lists are declared before m_editor, so they are already filled when the editor receives
// its reference to this controller.
YQAgentController::YQAgentController(QObject *parent)
    : ImagerAgentController(parent)
    , SEQUENCE_KEYWORDS(sequencetexts::SEQUENCE_KEYWORDS)
    , BATCH_TEMPLATE(sequencetexts::BATCH_TEMPLATE)
    , m_editor(std::make_unique<SequenceEditor>(*this))
{}

// Defined here because deleting the editor through unique_ptr needs the complete SequenceEditor
// type, which the header only declares.
YQAgentController::~YQAgentController() = default;

void YQAgentController::programmAction(QObject *)
{
    popUpSwitch(QStringLiteral("DSLR_PROGRAM"), programPopUp);
}

void YQAgentController::compressionAction(QObject *)
{
    popUpSwitch(QStringLiteral("DSLR_COMPRESSION"), compressionPopUp);
}

void YQAgentController::isoAction(QObject *)
{
    popUpSwitch(QStringLiteral("DSLR_ISO"), isoPopUp);
}

void YQAgentController::apertureAction(QObject *)
{
    popUpSwitch(QStringLiteral("DSLR_APERTURE"), aperturePopUp);
}

void YQAgentController::shutterAction(QObject *)
{
    popUpSwitch(QStringLiteral("DSLR_SHUTTER"), shutterPopUp);
}

void YQAgentController::exposureCompensationAction(QObject *)
{
    popUpSwitch(QStringLiteral("DSLR_EXPOSURE_COMPENSATION"), exposureCompensationPopUp);
}

void YQAgentController::whiteBalanceAction(QObject *)
{
    popUpSwitch(QStringLiteral("DSLR_WHITE_BALANCE"), whiteBalancePopUp);
}

void YQAgentController::show(QObject *)
{
    if (!window)
        return;
    window->show();
    window->raise();
    window->activateWindow();
}

void YQAgentController::showSequencePanel(QObject *)
{
    m_editor->showSequencePanel();
}

void YQAgentController::sequenceSaveAction(QObject *)
{
    m_editor->buildSequence();
}

void YQAgentController::sequenceFieldAction(QObject *sender)
{
    m_editor->sequenceFieldAction(sender);
}

void YQAgentController::buildSequence(QObject *)
{
    m_editor->buildSequence();
}
