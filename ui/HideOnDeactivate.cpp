/*
 * Keeps two dynamic properties on a window: whether it should hide with the application, and
 * whether it is hidden for that reason now. Setting the first also installs a single application
 * state watcher, which hides and restores windows by these marks, while isOpenWindow reads the
 * second so that a window hidden this way still counts as open.
 */
#include "ui/HideOnDeactivate.h"

#include "bus/Settings.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

namespace {

const char hidesKey[] = "velnorHidesOnDeactivate";
const char hiddenKey[] = "velnorHiddenOnDeactivate";

// One watcher for the whole application: it hides the flagged windows that are visible when the
// application turns inactive, and shows exactly those again when it turns active.
void watchApplication()
{
    // A second connection would run the handler twice for each state change.
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, qGuiApp, [](Qt::ApplicationState state) {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (state == Qt::ApplicationActive) {
                if (window->property(hiddenKey).toBool()) {
                    window->setProperty(hiddenKey, false);
                    window->show();
                }
            } else if (state == Qt::ApplicationInactive && window->property(hidesKey).toBool() && window->isVisible()) {
                window->setProperty(hiddenKey, true);
                window->hide();
            }
        }
    });
}

} // namespace

void setHidesOnDeactivate(QWidget *window, bool hides)
{
    window->setProperty(hidesKey, hides);
    // Without this, a window hidden by the watcher would reappear at the next activation although
    // it no longer takes part.
    if (!hides)
        window->setProperty(hiddenKey, false);
    watchApplication();
}

bool hidesOnDeactivate(const QWidget *window)
{
    return window->property(hidesKey).toBool();
}

bool isOpenWindow(const QWidget *window)
{
    return window->isVisible() || window->property(hiddenKey).toBool();
}

void showPanel(QWidget *panel)
{
    setHidesOnDeactivate(panel, defaults().boolDefault(QStringLiteral("hidePanels"), true));
    panel->show();
    panel->raise();
    panel->activateWindow();
}
