#pragma once

class QApplication;

// Names, version and look that every window of the process relies on; called once right after
// the QApplication is made.
void configureApplication(QApplication &app);

// The program: makes the application and its main interface, starts the launch once the event
// loop runs, turns SIGTERM, SIGINT and SIGHUP into a termination without questions, and runs the
// event loop until the application terminates. Returns the exit code.
int applicationMain(int argc, char **argv);

class VELNOR;

// Takes the application's client off the bus once the event loop has ended, so that no bus
// event reaches a window after the application object is gone. The bus's threads may be waiting
// for this thread in a callback: it keeps delivering until the client has left (at most 10 s).
void leaveBus(VELNOR *velnor);
