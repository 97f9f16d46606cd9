/*
 * Fills one process-wide session with the viewer, the panel and a counting listener in the
 * callback handed to startBus, and returns that same object to each caller.
 */
#include "tests/panels/imager/PanelFixture.h"

#include "ui/PanelWindow.h"

namespace imagertest {

namespace {

class SolverListener : public ImagerAgentListener
{
public:
    explicit SolverListener(PanelSession &session)
        : m_session(session)
    {}
    void imagerAgentChanged() override { ++m_session.agentChanges; }

private:
    PanelSession &m_session;
};

PanelSession theSession;

} // namespace

PanelSession &startSession(const QStringList &modules)
{
    startBus(modules, {}, QStringLiteral("imager-test"), [](VELNOR *bus) {
        ImagerAgentController::dialogShown = dialogHook();
        // All live as long as the process, as in the application.
        theSession.bus = bus;
        theSession.viewer = new YQImageController;
        theSession.panel = new YQAgentController;
        theSession.panel->imageController = theSession.viewer;
        theSession.panel->solverController = new SolverListener(theSession);
        // Viewer and listener are set by now, so setVelnor meets a complete panel.
        theSession.panel->setVelnor(bus);
        theSession.panel->window->resize(1200, 800);
    });
    return theSession;
}

// Before startSession has run, the pointers in here are null and the count is 0.
PanelSession &session()
{
    return theSession;
}

} // namespace imagertest
