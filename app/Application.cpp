#include "app/Application.h"

#include "app/Delivering.h"
#include "app/MainInterface.h"
#include "app/MainWindow.h"
#include "app/Y2AppDelegate.h"
#include "bus/VELNOR.h"
#include "platform/Bundle.h"
#include "platform/UnixSignals.h"
#include "platform/Version.h"

#include <QApplication>
#include <QTimer>

void configureApplication(QApplication &app)
{
    QApplication::setOrganizationName(QStringLiteral("velnor"));
    QApplication::setOrganizationDomain(QStringLiteral("velnor.org"));
    QApplication::setApplicationName(QStringLiteral("velnor-y2"));
    QApplication::setApplicationDisplayName(QStringLiteral(VELNOR_APPLICATION_NAME));
    QApplication::setApplicationVersion(Bundle::shortVersion());
    QApplication::setDesktopFileName(QStringLiteral("velnor-y2"));
    // Closing the last window asks the delegate, which decides whether to quit.
    app.setQuitOnLastWindowClosed(false);
}

int applicationMain(int argc, char **argv)
{
    // Never destroyed, like the bus: its threads and the global queue may still hand work to the
    // main thread while the process exits, and must find an application object there.
    static int argumentCount = argc;
    // The script editor's web engine shares the GUI's OpenGL contexts; asked before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The web engine sets the first variable when it starts and the scripting agent the second (a
    // size for its engines' stacks) when it loads, while other threads read the environment; set
    // now, before any thread, their later setting only replaces a value and never moves the
    // environment under a reader. An empty size is the engine's default.
    qputenv("force_s3tc_enable", "true");
    if (!qEnvironmentVariableIsSet("QV4_JS_MAX_STACK_SIZE"))
        qputenv("QV4_JS_MAX_STACK_SIZE", "");
    auto &app = *new QApplication(argumentCount, argv);
    configureApplication(app);

    // The delegate and everything it refers to live until the process ends: the bus keeps
    // calling the controllers from its own threads until then.
    Y2AppDelegate *delegate = loadMainInterface();
    // exit(), not quit(): the delegate has decided, so no window is asked whether it may close.
    QObject::connect(
            delegate, &ApplicationDelegate::terminated, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    UnixSignals unixSignals;
    QObject::connect(&unixSignals, &UnixSignals::terminationRequested, delegate,
                     [delegate] { delegate->terminateWithoutAsking(); });

    // The launch runs inside the event loop, as the platform's launch notification would.
    QTimer::singleShot(0, delegate, [delegate] {
        delegate->applicationWillFinishLaunching();
        delegate->window->show();
        delegate->applicationDidFinishLaunching();
    });
    const int code = app.exec();
    leaveBus(delegate->velnor);
    return code;
}

void leaveBus(VELNOR *velnor)
{
    if (!velnor || VELNOR::sharedInstance() != velnor)
        return;
    runWhileDelivering([client = velnor->client] { velnor_detach_client(client); }, 10000);
}
