/*
 * Makes the script editor's window with a tree view as its child, so deleting the window in the
 * destructor deletes the view as well.
 */
#include "app/standins/ScriptEditorController.h"

#include "app/standins/StandInWindow.h"
#include "ui/PanelWindow.h"

#include <QTreeView>

ScriptEditorController::ScriptEditorController(QObject *parent)
    : VELNORController(parent)
    , panel(makeStandInWindow(QStringLiteral("ScriptEditor"), tr("Script Editor")))
    , propertiesOutlineView(new QTreeView(panel))
{
    // The view is in no layout; left visible, it would lie over the note in the window's corner.
    propertiesOutlineView->hide();
}

ScriptEditorController::~ScriptEditorController()
{
    delete panel;
}
