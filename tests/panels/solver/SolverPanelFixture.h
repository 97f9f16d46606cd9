#pragma once

// What the plate-solving panel's tests share: the bus of paneltest (tests/panels/support/PanelSession.h)
// with the scripted test device playing the local "Astrometry Agent" (it records every write the
// panel sends it), the panel loaded as the application loads it, a real imager panel (not on the
// bus) whose agent a test sets, a viewer, and an imager agent device made in the test with the lists the
// panel reads (the scripted device can play only one device per process).

#include "imageview/ImageController.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/solver/SolverController.h"
#include "tests/panels/support/PanelSession.h"

#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace solverpaneltest {

using namespace paneltest;

inline const QString solverAgent = QStringLiteral("Astrometry Agent");
inline const QString imagerAgentName = QStringLiteral("Imager Agent");

struct SolverSession
{
    VELNOR *bus = nullptr;
    SolverController *panel = nullptr;
    ImagerAgentController *imager = nullptr;
    // The viewer whose current image the panel solves.
    ImageController *viewer = nullptr;
};

// Whether the session's panel browses for local solving services. Off unless a test file about
// discovery turns it on before the session starts: other test programs run beside the ones that
// publish services on the runner's one avahi-daemon, and a service found would swap the solver
// agents under them.
inline bool solverSessionBrowses = false;

// Starts, once per process, the bus with the scripted "Astrometry Agent" and the panel (loaded, its
// agent swap delay short), and waits until the scripted device is on the bus.
SolverSession &solverSession();

// An imager agent device off the bus, named `name`, with a "FILTER_CCD_LIST" and a
// "FILTER_RELATED_AGENT_LIST" of the given switch items (name, on); an empty list leaves that
// property out.
std::shared_ptr<Device> makeImagerAgent(const QString &name, const QList<QPair<QString, bool>> &cameras,
                                        const QList<QPair<QString, bool>> &related);
// Binds the imager panel to `agent` (none: unbound) and tells the solver panel, as the imager panel
// does.
void bindImagerAgent(const std::shared_ptr<Device> &agent);

// A small grey picture put on show in the session's viewer, for solves that upload the image on
// show.
std::shared_ptr<Image> showPlainImage(SolverSession &s);

// Runs `work` with the bus library's log level set to `level`, restoring it afterwards.
void withLogLevel(int level, const std::function<void()> &work);

} // namespace solverpaneltest
