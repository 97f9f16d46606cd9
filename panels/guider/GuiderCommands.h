#pragma once

// The guider panel's commands. The process commands make the bound agent work: one exposure, a
// subframe then an exposure, the preview loop, calibration and guiding (each after the settings
// and the guide-star selection they need), abort. The choice and display commands: the agent and
// the pop-ups, the multi-star and automatic-subframe options, the graphs' mode, type, zoom and
// reset, and the two tool panels. None waits for the agent: the writes go out through the bus
// wrapper and the agent's answers come back as updates. GUI thread.

class GuiderAgentController;
class QObject;

class GuiderCommands
{
public:
    explicit GuiderCommands(GuiderAgentController &panel);

    // --- process commands
    void preview1();
    void frame();
    void preview();
    void calibrate();
    void guide();
    void abort();

    // --- choice and display commands
    // Binds the agent of agentPopUp's selected entry (none for entry 0); nothing when it is bound.
    void agent();
    void multistar();
    void autoSubframe();
    // mode: 0 drift X/Y, 1 drift RA/Dec, 2 corrections.
    void graphMode(int mode);
    // type: 0 radial, 1 linear.
    void graphType(int type);
    void graphReset();
    void graphZoom();
    void graphsPanel();
    void manualControlPanel();

private:
    // Hands the agent the selected guide star (or clears its selection) before calibrating or
    // guiding, as its detection mode wants.
    void sendSelection();

    GuiderAgentController &p;
};
