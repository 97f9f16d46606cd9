#pragma once

// The bases of every window controller.
//
// BaseController gives a controller a lock and the two preference hooks that the preferences
// sheet calls. The lock is a counting semaphore of value 1: not tied to a thread (a holder may
// release it from another thread) and not re-entrant. The GUI thread only ever uses tryLock.
//
// VELNORController is the base of every controller that follows the bus: setting its wrapper
// registers it as a delegate, so it receives every notification in registration order. Each
// notification does nothing here; subclasses override the ones they care about.

#include "bus/VELNORDelegate.h"

#include <QObject>
#include <QPointer>
#include <QSemaphore>

class VELNOR;

class BaseController : public QObject
{
    Q_OBJECT
public:
    explicit BaseController(QObject *parent = nullptr);

    // Waits for the semaphore without a time limit.
    virtual void lock();
    virtual void unlock();
    // Takes the semaphore when it is free; never blocks.
    virtual bool tryLock();
    // Puts the controller's settings into its controls of the preferences sheet.
    virtual void loadPreferences() {}
    // Stores and applies the controller's settings when the preferences sheet is confirmed.
    virtual void applyPreferences() {}

private:
    QSemaphore m_semaphore{1};
};

class VELNORController : public BaseController, public VELNORDelegate
{
    Q_OBJECT
public:
    explicit VELNORController(QObject *parent = nullptr);

    VELNOR *velnor() const;
    // Keeps `velnor` and appends this controller to its delegates. Nothing checks for an earlier
    // registration: setting the same wrapper twice registers twice, and a wrapper set before keeps
    // this controller too.
    virtual void setVelnor(VELNOR *velnor);

private:
    QPointer<VELNOR> m_velnor;
};
