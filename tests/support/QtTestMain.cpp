#include "tests/support/Wait.h"

#include <QApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    // Line by line into CTest's pipe, so that a test that hangs still shows how far it got.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // CTest lists the cases before it runs them, wherever there is no display: no application.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }
    // Tests that grab the screen ask for a real display before the application is made.
    if (qEnvironmentVariableIsSet("VELNOR_TEST_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", qgetenv("VELNOR_TEST_PLATFORM"));
    // Tests with a web view (VELNOR_TEST_WEBENGINE) need the shared contexts before the application
    // exists; elsewhere the shared context would load the GL driver for nothing (whose strings stay
    // behind it as leaks once it is unloaded). The variables the web engine and the scripting agent
    // set as they start are set already, as the application does: their setting then never moves
    // the environment under the threads that read it.
    if (qEnvironmentVariableIsSet("VELNOR_TEST_WEBENGINE"))
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qputenv("force_s3tc_enable", "true");
    if (!qEnvironmentVariableIsSet("QV4_JS_MAX_STACK_SIZE"))
        qputenv("QV4_JS_MAX_STACK_SIZE", "");
    QApplication app(argc, argv);
    // A test that waits lets the application's events (and those of a thread of its own) run meanwhile.
    testsupport::setWaitPause([] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
