#pragma once

// Stand-ins for the agent panels, the image viewers, the sky map and the script editor until
// their own subsystems land. Each class has exactly the fields and hooks that the application
// shell uses of the real one, so that replacing it is a matter of deleting its file here and
// linking the panel's library. Their windows are plain panel windows with a toolbar and a note.

#include <QString>

class PanelWindow;
class QWidget;

// A panel window named `name` (its frame autosave name) with an empty toolbar and a note that
// the panel is not part of this build yet.
PanelWindow *makeStandInWindow(const QString &name, const QString &title);
// The same as a floating panel (a tool window).
QWidget *makeStandInPanel(const QString &name, const QString &title);
