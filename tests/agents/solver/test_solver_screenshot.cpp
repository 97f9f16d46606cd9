// The plate-solving panel on a real X display (the suite's Xvfb) with a solution shown, grabbed
// from the screen and kept as an artifact.

#include "tests/agents/solver/SolverPanelFixture.h"
#include "tests/support/TestSupport.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>

#include <gtest/gtest.h>

using namespace solverpaneltest;

TEST(SolverScreenshot, ThePanelShowsASolution)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // The imager agent comes first, with one camera in its list, so the panel is shown as bound
    // rather than empty.
    bindImagerAgent(makeImagerAgent(imagerAgentName, {{QStringLiteral("CCD Simulator"), true}}, {}));
    // No solve runs here. The results are written straight into the labels, so the picture depends
    // on no solver, index files or frame.
    p.raResultText->setText(QStringLiteral("05:35:17.3"));
    p.decResultText->setText(QStringLiteral("-05:23:28"));
    p.orientationResultText->setText(QStringLiteral("12.34"));
    p.scaleResultText->setText(QStringLiteral("1.25"));
    p.parityResultText->setText(QStringLiteral("positive"));
    p.indexResultText->setText(indexNumberText(4107));
    p.setSolved(QStringLiteral("Solved"));

    QWidget *window = p.panel;
    const auto [shot, painted] = testsupport::showAndGrab(window, QStringLiteral("solver-panel.png"));
    // The grab is in device pixels while the window's size is logical: at a ratio of 2, an 800 x
    // 600 window gives a 1600 x 1200 shot.
    EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
    EXPECT_TRUE(painted) << "the panel is blank";
    EXPECT_TRUE(p.isSolved);
}
