#pragma once

// Which of the imager panel's controls may be used: one update from the capability and progress
// flags, which also works out (while idle) which imager agents drive others in a synchronised
// capture. Also the replay of a newly bound agent's properties and the table row counts.
// GUI thread.

class ImagerAgentController;
class QObject;

class ControlStates
{
public:
    explicit ControlStates(ImagerAgentController &panel);

    void updateControls();
    // The preview buttons after the exposure field's text changed (nothing else changes).
    void updatePreviewControls();
    void updateWheelControls();
    void refreshAgentProperties();
    int numberOfRows(const QObject *tableView) const;

    // Busy: a capture, repeated previews or a process runs, or the agent cannot expose.
    bool busy() const;

private:
    ImagerAgentController &p;
};
