#include "AppProcess.h"
#include "MainWindow.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

TEST(Launch, MainWindowShowsAndTheEventLoopEndsCleanly)
{
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VELNOR Y2"));

    QTimer::singleShot(0, &window, &QWidget::close);
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window.isVisible());
}

TEST(Launch, ExecutableStartsOffscreenAndQuitsOnSigterm)
{
    AppProcess app(QStringLiteral("offscreen"));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();
    EXPECT_TRUE(app.terminate()) << app.output().toStdString();
}
