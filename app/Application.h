#pragma once

class QApplication;

// Names, version and look that every window of the process relies on; called once right after
// the QApplication is made.
void configureApplication(QApplication &app);
