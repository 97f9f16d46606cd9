// The main window with its log, and the control panel, on the suite's Xvfb.

#include "tests/app/AppProcess.h"
#include "tests/support/TestSupport.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

// The geometry of the top-level window titled `title` on the X display, from xwininfo.
QRect findWindow(const QString &title)
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-name"), title});
    if (!xwininfo.waitForFinished(5000) || xwininfo.exitCode() != 0)
        return {};
    const QString out = QString::fromLocal8Bit(xwininfo.readAllStandardOutput());
    auto field = [&out](const char *name) {
        const QRegularExpression re(QStringLiteral("%1:\\s+(-?\\d+)").arg(QLatin1String(name)));
        return re.match(out).captured(1).toInt();
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

TEST(Screenshot, MainWindowWithTheLogAndTheControlPanelOnXvfbAreNotBlank)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";

    AppProcess app(QStringLiteral("xcb"));
    QVariantMap seed = AppProcess::quietRun(QStringLiteral("screenshot-test"));
    seed.insert({{QStringLiteral("ControlPanelIsVisible"), true},
                 // Beside the control panel (1280 points wide at the top left): the display has
                 // no window manager to place them.
                 {QStringLiteral("mainWindowFrame"), QRect(1300, 60, 600, 420)}});
    app.seedSettings(seed);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();

    QRect main;
    QRect panel;
    // Both mapped, and the main window moved to its stored frame (it may map first where the
    // display puts it and move there a moment later).
    ASSERT_TRUE(testsupport::waitFor([&] {
        main = findWindow(QStringLiteral("VELNOR Y2"));
        panel = findWindow(QStringLiteral("Control Panel"));
        return main.width() > 1 && panel.width() > 1 && !main.intersects(panel);
    })) << "the main window was not placed at its stored frame";
    // One picture of both; the first grab may come before the first paint.
    const QRect both = main.united(panel);
    QImage shot;
    testsupport::waitFor([&] {
        shot = QGuiApplication::primaryScreen()
                       ->grabWindow(0, both.x(), both.y(), both.width(), both.height())
                       .toImage();
        return testsupport::distinctColours(shot.copy(main.translated(-both.topLeft()))) > 2 &&
               testsupport::distinctColours(shot.copy(panel.translated(-both.topLeft()))) > 2;
    });
    shot.save(testsupport::artifactFolder() + QStringLiteral("/main-window.png"));
    EXPECT_GT(testsupport::distinctColours(shot.copy(main.translated(-both.topLeft()))), 2)
            << "the main window is blank";
    EXPECT_GT(testsupport::distinctColours(shot.copy(panel.translated(-both.topLeft()))), 2)
            << "the control panel is blank";

    EXPECT_TRUE(app.terminate()) << app.output().toStdString();
}

} // namespace
