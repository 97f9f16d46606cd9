#pragma once

// Stand-in for the script editor (see StandInWindow.h).

#include "ui/BaseController.h"

class PanelWindow;
class QTreeView;

class ScriptEditorController : public VELNORController
{
    Q_OBJECT
public:
    explicit ScriptEditorController(QObject *parent = nullptr);
    ~ScriptEditorController() override;

    // Shown at launch when "ScriptEditorIsVisible" is on, with "ScriptEditorToolbarMode".
    PanelWindow *const panel;
    // The outline of scripts, reloaded when the preferences are confirmed.
    QTreeView *const propertiesOutlineView;
};
