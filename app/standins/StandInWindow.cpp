/*
 * Builds the windows that the panel controllers show: a main window with a toolbar, or a tool
 * window with a layout, each holding one greyed, centred note. Neither gets a parent, so the
 * caller owns what it receives and must delete it.
 */
#include "app/standins/StandInWindow.h"

#include "ui/PanelWindow.h"

#include <QLabel>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

QLabel *note(const QString &title, QWidget *parent)
{
    // The title is put in lower case to fit the sentence: "Script Editor" gives "The script editor
    // is not part of this build yet."
    auto *label = new QLabel(QObject::tr("The %1 is not part of this build yet.").arg(title.toLower()), parent);
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);
    return label;
}

} // namespace

PanelWindow *makeStandInWindow(const QString &name, const QString &title)
{
    auto *window = new PanelWindow;
    window->setObjectName(name);
    window->setWindowTitle(title);
    auto *toolbar = new QToolBar(QObject::tr("Toolbar"), window);
    // MountAgentController looks the toolbar up by this name.
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    window->addToolBar(toolbar);
    window->setCentralWidget(note(title, window));
    window->resize(640, 420);
    return window;
}

QWidget *makeStandInPanel(const QString &name, const QString &title)
{
    auto *panel = new QWidget(nullptr, Qt::Tool);
    panel->setObjectName(name);
    panel->setWindowTitle(title);
    auto *layout = new QVBoxLayout(panel);
    layout->addWidget(note(title, panel));
    panel->resize(420, 320);
    return panel;
}
