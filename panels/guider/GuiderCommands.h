#pragma once

// The guider panel's commands. The process commands make the bound agent work: one exposure, a
// subframe then an exposure, the preview loop, calibration and guiding (each after the settings
// and the guide-star selection they need), abort. The choice and display commands: the agent and
// the pop-ups, the multi-star and automatic-subframe options, the graphs' mode, type, zoom and
// reset, and the two tool panels. None waits for the agent: the writes go out through the bus
// wrapper and the agent's answers come back as updates. GUI thread.

#include <memory>

class Device;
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
    // The agent binding's hooks: the old agent stops sending its frames to this panel (before the
    // choice is logged); the chosen agent (none for entry 0) is bound, everything of the old
    // binding is cleared and the new agent's properties are replayed.
    void unbind(const std::shared_ptr<Device> &old);
    void bind(const std::shared_ptr<Device> &chosen);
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
