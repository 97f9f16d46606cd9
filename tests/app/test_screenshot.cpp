// The main window with its log, and the control panel, on the suite's Xvfb.

#include "AppProcess.h"
#include "TestSupport.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

#include <gtest/gtest.h>

#include <unistd.h>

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
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                 field("Height"));
}

// Grabs the window titled `title` once it is painted; saves it as `file` in the artifact folder.
QImage grab(const QString &title, const QString &file)
{
    QRect frame;
    if (!testsupport::waitFor([&] { return (frame = findWindow(title)).isValid() && frame.width() > 1; }))
        return {};
    // The first grab may come before the first paint.
    QImage shot;
    testsupport::waitFor([&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
        return testsupport::distinctColours(shot) > 2;
    });
    shot.save(testsupport::artifactFolder() + QLatin1Char('/') + file);
    return shot;
}

TEST(Screenshot, MainWindowWithTheLogAndTheControlPanelOnXvfbAreNotBlank)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";

    AppProcess app(QStringLiteral("xcb"));
    app.seedSettings({{QStringLiteral("DoNotShowUpgradeDialog"), true},
                      {QStringLiteral("initialized_2.0.0"), true},
                      {QStringLiteral("ControlPanelIsVisible"), true},
                      {QStringLiteral("velnorServiceName"), QStringLiteral("screenshot-test-%1").arg(::getpid())}});
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();

    const QImage main = grab(QStringLiteral("VELNOR Y2"), QStringLiteral("main-window.png"));
    EXPECT_GT(testsupport::distinctColours(main), 2) << "the main window is blank";
    const QImage panel = grab(QStringLiteral("Control Panel"), QStringLiteral("control-panel.png"));
    EXPECT_GT(testsupport::distinctColours(panel), 2) << "the control panel is blank";

    EXPECT_TRUE(app.terminate()) << app.output().toStdString();
}

} // namespace
