#include "Application.h"

#include "Bundle.h"
#include "Version.h"

#include <QApplication>

void configureApplication(QApplication &app)
{
    QApplication::setOrganizationName(QStringLiteral("velnor"));
    QApplication::setOrganizationDomain(QStringLiteral("velnor.org"));
    QApplication::setApplicationName(QStringLiteral("velnor-y2"));
    QApplication::setApplicationDisplayName(QStringLiteral(VELNOR_APPLICATION_NAME));
    QApplication::setApplicationVersion(Bundle::shortVersion());
    QApplication::setDesktopFileName(QStringLiteral("velnor-y2"));
    app.setQuitOnLastWindowClosed(true);
}
