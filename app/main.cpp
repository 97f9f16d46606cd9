#include "Application.h"
#include "MainWindow.h"
#include "UnixSignals.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    configureApplication(app);

    MainWindow window;
    window.show();

    UnixSignals unixSignals;
    QObject::connect(&unixSignals, &UnixSignals::terminationRequested, &app, &QApplication::quit);
    return app.exec();
}
