#pragma once

// The imager panel the application creates: the base panel with the sequence editor (a sheet of
// 16 batch rows, stored in the settings and sent to the agent as texts) and the digital camera's
// pop-up actions.

#include "panels/imager/ImagerAgentController.h"

#include <QStringList>

#include <memory>

class SequenceEditor;

class YQAgentController : public ImagerAgentController
{
    Q_OBJECT
public:
    explicit YQAgentController(QObject *parent = nullptr);
    ~YQAgentController() override;

    const QStringList SEQUENCE_KEYWORDS;
    const QStringList BATCH_TEMPLATE;

    // The double m is the action's own name (the window's "DSLR_PROGRAM" pop-up is bound to it).
    void programmAction(QObject *sender = nullptr);
    void compressionAction(QObject *sender = nullptr);
    void isoAction(QObject *sender = nullptr);
    void apertureAction(QObject *sender = nullptr);
    void shutterAction(QObject *sender = nullptr);
    void exposureCompensationAction(QObject *sender = nullptr);
    void whiteBalanceAction(QObject *sender = nullptr);
    // Brings the window to the front.
    void show(QObject *sender = nullptr);

    void showSequencePanel(QObject *sender = nullptr) override;
    void sequenceSaveAction(QObject *sender = nullptr) override;
    void sequenceFieldAction(QObject *sender) override;
    void buildSequence(QObject *sender) override;

    SequenceEditor &sequenceEditor() { return *m_editor; }

private:
    std::unique_ptr<SequenceEditor> m_editor;
};
