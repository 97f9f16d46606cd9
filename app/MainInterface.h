#pragma once

// What the main interface makes when the application starts, in place of an interface file that
// holds objects: the bus wrapper, the main window with the log, the preferences sheet, every
// controller and the application delegate, with the delegate's outlets filled and the windows'
// actions connected. Controllers join the wrapper's delegates in this order: the log, the server
// list, the drivers, the ports, the control panel, the imager, guider and mount panels, the sky-map
// window, the auxiliary, script editor and plate-solving panels.
//
// The wrapper lives until the process ends (the bus library holds its records); the rest belongs
// to the returned delegate.

class QObject;
class Y2AppDelegate;

Y2AppDelegate *loadMainInterface(QObject *parent = nullptr);
