#pragma once

// The sequence sheet of the imager panel: a table of 16 rows (check boxes, pop-ups that offer
// what the camera offers, number and name fields), kept in the settings ("sequence4",
// "sequenceRepeatCount", "sequenceParkMount") and sent to the agent's "AGENT_IMAGER_SEQUENCE"
// as 16 batch texts and the run list, in that order. GUI thread.

#include "panels/imager/SequenceTexts.h"

#include <QPointer>
#include <QString>

class ImagerAgentController;
class QComboBox;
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
    // `sequence` from "sequence4" (rows padded with the template), or 16 template rows.
    void loadSequence();
    // Gives a table without its form's columns the eleven standard ones.
    void ensureColumns();
    // The panel's pop-up whose items a pop-up column offers, or null.
    QComboBox *panelPopUp(const QString &identifier) const;
    // A cell of the column: check box, pop-up or line edit carrying the value's index as "tag".
    QWidget *makeCell(const QString &identifier, int index, int kind);
    void fillCell(QWidget *cell, const QString &identifier, int index, const QStringList &values);
    // The table row whose cell is or holds `sender`; -1 when none does.
    int rowOf(const QObject *sender) const;
    sequencetexts::PanelChoices panelChoices() const;

    ImagerAgentController &p;
    // The focus-in filter of the table's fields (made with the first field).
    QPointer<QObject> m_watcher;
};
