#pragma once

// The real astrometry agent (velnor_agent_astrometry over solve-field and the index of the simulators'
// sky) beside the scripted session of SolverPanelFixture.h: the agent runs in a velnor-host peer on
// loopback, so its device "Astrometry Agent @ 127.0.0.1:<port>" stands next to the scripted
// "Astrometry Agent", and the panel pairs with it through an imager agent device of the same host
// part. The frames it solves are drawn from the index's own star table, so their centre and scale are
// known exactly.

#include "contract/SolverNames.h"
#include "tests/panels/solver/SolverPanelFixture.h"
#include "tests/panels/solver/support/SolvingPeerTestSupport.h"

#include "image/Image.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QRadioButton>

#include <memory>

namespace solverpaneltest {

namespace contract = velnor::contract;

struct RemoteAstrometryAgent
{
    RemoteHost host;
    QString agent;   // "Astrometry Agent @ 127.0.0.1:<port>"
    QString failure; // what did not come up; empty when the agent is ready
};

// Starts the peer once per process and points its agent at the fixture's index.
inline RemoteAstrometryAgent &remoteAstrometryAgent()
{
    static RemoteAstrometryAgent *remote = [] {
        auto *made = new RemoteAstrometryAgent;
        solverSession();
        made->host = connectHost({QStringLiteral("velnor_agent_astrometry")});
        if (!made->host.host || made->host.host->port() <= 0) {
            made->failure = QStringLiteral("velnor-host did not start");
            return made;
        }
        made->agent = solverAgent + made->host.suffix;
        const QString folders = QLatin1String(contract::kAstrometryIndexFolders);
        if (!waitForProperty(made->agent, folders, std::chrono::seconds(60))) {
            made->failure = made->agent + QStringLiteral(" did not come");
            return made;
        }
        const QString index = QDir(solvertest::peerIndexFolder()).canonicalPath();
        if (index.isEmpty()) {
            made->failure = QStringLiteral("the fixture's index is missing");
            return made;
        }
        solverSession().bus->changeTextsByName(made->agent, folders, {{QStringLiteral("FOLDERS"), index}});
        if (!waitFor([&] { return text(made->agent, folders, QStringLiteral("FOLDERS")) == index; }))
            made->failure = QStringLiteral("the agent did not take the index folder");
        return made;
    }();
    return *remote;
}

// Pairs the panel with the peer's agent (through an imager agent of its host part), chooses the agent
// service with the upload of the viewer's image, and sets hints that find the fixture's frames
// quickly. Empty when ready, else what failed.
inline QString chooseRemoteAgentService()
{
    RemoteAstrometryAgent &remote = remoteAstrometryAgent();
    if (!remote.failure.isEmpty())
        return remote.failure;
    SolverController &p = *solverSession().panel;
    // Chosen first, so that the pairing's replay of the agent's properties reaches the agent path.
    p.astrometryAgentButton->setChecked(true);
    bindImagerAgent(makeImagerAgent(imagerAgentName + remote.host.suffix, {}, {}));
    if (!p.agent || p.agent->name != remote.agent)
        return QStringLiteral("the panel did not pair with ") + remote.agent;
    p.setup(p.serviceGroup.data());
    if (!waitFor([&p] { return p.indexRequestPopup->count() > 1; }))
        return QStringLiteral("the agent's index sets did not reach the pop-up");
    p.indexRequestPopup->setCurrentIndex(0);
    p.uploadCurrentImage->setChecked(true);
    p.raRequestText->setText(QStringLiteral("6:02:00"));
    p.decRequestText->setText(QStringLiteral("20:10:00"));
    p.radiusRequestText->setText(QStringLiteral("2"));
    p.scaleRequestText->setText(QString::number(solvertest::kPeerScaleDeg * 3600));
    p.depthRequestText->clear();
    p.downsampleRequestText->setText(QStringLiteral("0"));
    p.cpuRequestText->setText(QStringLiteral("60"));
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
    return {};
}

// A frame of the fixture's equator cone as a camera writes it (top row first, ROWORDER = 'TOP-DOWN'),
// showing `shown`'s sky as the viewer shows it.
inline std::shared_ptr<Image> remoteAgentTopDownFrame(const velnor::solver::test::SkyView &shown)
{
    const velnor::sim::Frame frame = velnor::solver::test::drawSky(
            solvertest::peerConeStars(solvertest::kPeerEquator.cone), velnor::solver::test::storedTopDown(shown));
    velnor::sim::FrameHeader header;
    header.instrument = "Solver panel test";
    const auto encoded = velnor::sim::encodeFits(frame, header);
    return std::make_shared<Image>(
            QByteArray(reinterpret_cast<const char *>(encoded.bytes.data()), qsizetype(encoded.bytes.size())),
            QStringLiteral(".fits"));
}

} // namespace solverpaneltest
