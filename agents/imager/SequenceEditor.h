#pragma once

// The sequence sheet of the imager panel: a table of 16 rows (check boxes, pop-ups that offer
// what the camera offers, number and name fields), kept in the settings ("sequence4",
// "sequenceRepeatCount", "sequenceParkMount") and sent to the agent's "AGENT_IMAGER_SEQUENCE"
// as 16 batch texts and the run list, in that order. GUI thread.

#include <QString>

class ImagerAgentController;
class QObject;
class QWidget;

class SequenceEditor
{
public:
    explicit SequenceEditor(ImagerAgentController &panel);

    void showSequencePanel();
    // Fills the row's cells of the table from `sequence` (all rows when row < 0).
    void reloadTable(int row = -1);
    void sequenceFieldAction(QObject *sender);
    void buildSequence();
    // Writes the texts to the agent (needs "AGENT_IMAGER_SEQUENCE").
    void sendSequence();

private:
    ImagerAgentController &p;
};
