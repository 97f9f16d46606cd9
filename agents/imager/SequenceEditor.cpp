#include "agents/imager/SequenceEditor.h"
#include "agents/imager/ImagerAgentController.h"

// Stub: filled in by the unit's own change.

SequenceEditor::SequenceEditor(ImagerAgentController &panel)
    : p(panel)
{}

void SequenceEditor::showSequencePanel() {}

void SequenceEditor::reloadTable(int row) {}

void SequenceEditor::sequenceFieldAction(QObject *sender) {}

void SequenceEditor::buildSequence() {}

void SequenceEditor::sendSequence() {}
