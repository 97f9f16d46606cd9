#include "Application.h"

#include "Bundle.h"
#include "MainInterface.h"
#include "MainWindow.h"
#include "UnixSignals.h"
#include "Version.h"
#include "Y2AppDelegate.h"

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
    QApplication app(argc, argv);
    configureApplication(app);

    // The delegate and everything it refers to live until the process ends: the bus keeps
    // calling the controllers from its own threads until then.
    Y2AppDelegate *delegate = loadMainInterface();
    // exit(), not quit(): the delegate has decided, so no window is asked whether it may close.
    QObject::connect(delegate, &ApplicationDelegate::terminated, &app, [] { QCoreApplication::exit(0); },
                     Qt::QueuedConnection);

    UnixSignals unixSignals;
    QObject::connect(&unixSignals, &UnixSignals::terminationRequested, delegate,
                     [delegate] { delegate->terminateWithoutAsking(); });

    // The launch runs inside the event loop, as the platform's launch notification would.
    QTimer::singleShot(0, delegate, [delegate] {
        delegate->applicationWillFinishLaunching();
        delegate->window->show();
        delegate->applicationDidFinishLaunching();
    });
    return app.exec();
}
