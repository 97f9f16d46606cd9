/*
 * Takes the panel at construction and offers one method for each guider command; the bodies are
 * empty, so a call returns at once, whatever mode or type it is given, and sends nothing to the
 * agent.
 */
#include "agents/guider/GuiderCommands.h"

#include "agents/guider/GuiderAgentController.h"

GuiderCommands::GuiderCommands(GuiderAgentController &panel)
    : p(panel)
{}

void GuiderCommands::preview1() {}
void GuiderCommands::frame() {}
void GuiderCommands::preview() {}
void GuiderCommands::calibrate() {}
void GuiderCommands::guide() {}
void GuiderCommands::abort() {}
void GuiderCommands::agent() {}
void GuiderCommands::multistar() {}
void GuiderCommands::autoSubframe() {}
void GuiderCommands::graphMode(int) {}
void GuiderCommands::graphType(int) {}
void GuiderCommands::graphReset() {}
void GuiderCommands::graphZoom() {}
void GuiderCommands::graphsPanel() {}
void GuiderCommands::manualControlPanel() {}
void GuiderCommands::sendSelection() {}
