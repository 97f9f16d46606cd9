// The script editor on a real X display (the suite's Xvfb) with a script and an error mark, grabbed
// from the screen and kept as an artifact.

#include "tests/panels/scripting/ScriptEditorFixture.h"

#include "panels/scripting/CodeMirrorWebView.h"
#include "tests/support/TestSupport.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace scriptpaneltest;

// Drives the script editor through an edit with a syntax error and grabs the result from the
// screen. It adds two scripts to the agent, selects the first, types a broken program and clicks
// the set button, then waits for the error mark before taking the picture. The steps build on each
// other, so they are ASSERTs that end the test at the first failure, while the checks on the
// finished window are EXPECTs that do not stop one another.
TEST(ScriptEditorScreenshot, ThePanelShowsAScriptWithItsErrorMark)
{
    // Skipping returns from the test here, before scriptSession() is called.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    ScriptSession &s = scriptSession();
    ScriptEditorController &p = *s.panel;
    ASSERT_TRUE(p.editorView->isPageLoaded());
    const QString script = addScriptOnAgent(QStringLiteral("Park at dawn"), QStringLiteral("velnor.log('dawn');"));
    ASSERT_FALSE(addScriptOnAgent(QStringLiteral("Dew heaters"), QStringLiteral("velnor.log('dew');")).isEmpty());
    ASSERT_TRUE(selectRow(localAgent, script));
    ASSERT_TRUE(typeText(QStringLiteral("// Parks the mount when the sun is 12° below the horizon.\n"
                                        "const mount = 'Mount Simulator';\n"
                                        "while (velnor.state(mount, 'TELESCOPE_PARK') !== 'Ok')\n"
                                        "    velnor.sleep(60;\n"
                                        "velnor.log('parked');\n")));
    p.setButton->click();
    // The unclosed "sleep(60;" stands on the fourth typed line, which is 3 when counted from zero.
    ASSERT_TRUE(waitFor([] { return pageValue(QStringLiteral("ErrorLines().join(',')")).toString() == "3"; }));

    QWidget *window = p.panel;
    const auto [shot, painted] = testsupport::showAndGrab(window, QStringLiteral("script-editor.png"));
    EXPECT_TRUE(painted) << "the panel is blank";
    EXPECT_EQ(window->objectName(), QStringLiteral("ScriptEditor"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Script Editor"));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));
}
