/*
 * Keeps one guider session for the whole process: the callback handed to startBus fills it with
 * the bus, panel and viewer, and both functions return a reference to it.
 */
#include "tests/panels/guider/GuiderPanelFixture.h"

#include "ui/PanelWindow.h"

namespace guidertest {

namespace {

GuiderSession theGuiderSession;

} // namespace

GuiderSession &startSession(const QStringList &modules, const QStringList &environment)
{
    startBus(modules, environment, QStringLiteral("guider-test"), [](VELNOR *bus) {
        GuiderAgentController::dialogShown = dialogHook();
        // All live as long as the process, as in the application.
        theGuiderSession.bus = bus;
        theGuiderSession.panel = new GuiderAgentController;
        theGuiderSession.panel->setVelnor(bus);
        theGuiderSession.viewer = new ImageController;
        theGuiderSession.panel->setImageController(theGuiderSession.viewer);
        if (theGuiderSession.panel->window)
            theGuiderSession.panel->window->resize(1200, 800);
    });
    return theGuiderSession;
}

// Starts nothing itself: the three pointers are null until startSession has run its callback.
GuiderSession &session()
{
    return theGuiderSession;
}

} // namespace guidertest
