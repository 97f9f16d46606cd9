#pragma once

// Panels that hide while another application is active, and come back when this one is active
// again (the setting "hidePanels" decides for each panel when it is shown).

class QWidget;

// Sets whether `window` hides while the application is inactive. GUI thread only.
void setHidesOnDeactivate(QWidget *window, bool hides);
bool hidesOnDeactivate(const QWidget *window);
// The window is open for the user: visible, or hidden only while the application is inactive.
bool isOpenWindow(const QWidget *window);
// Shows a floating panel: it hides while the application is inactive when "hidePanels" (default
// on) is on; brings it to the front and makes it the active window.
void showPanel(QWidget *panel);
