#include "AppProcess.h"
#include "TestSupport.h"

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
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                 field("Height"));
}

} // namespace

TEST(Screenshot, MainWindowOnXvfbIsNotBlank)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";

    AppProcess app(QStringLiteral("xcb"));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();

    QRect frame;
    ASSERT_TRUE(testsupport::waitFor([&] { return (frame = findWindow(QStringLiteral("VELNOR Y2"))).isValid(); }));

    // The first grab may come before the first paint.
    QImage shot;
    testsupport::waitFor([&] {
        shot = QGuiApplication::primaryScreen()
                       ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                       .toImage();
        return testsupport::distinctColours(shot) > 2;
    });
    shot.save(testsupport::artifactFolder() + QStringLiteral("/main-window.png"));
    EXPECT_EQ(shot.size(), frame.size());
    EXPECT_GT(testsupport::distinctColours(shot), 2) << "the window is blank";

    EXPECT_TRUE(app.terminate()) << app.output().toStdString();
}
