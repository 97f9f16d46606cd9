/*
 * Wraps a semaphore as the controllers' lock and ties a controller to its bus wrapper.
 */
#include "ui/BaseController.h"

#include "bus/VELNOR.h"

BaseController::BaseController(QObject *parent)
    : QObject(parent)
{}

void BaseController::lock()
{
    m_semaphore.acquire();
}

void BaseController::unlock()
{
    m_semaphore.release();
}

bool BaseController::tryLock()
{
    return m_semaphore.tryAcquire();
}

VELNORController::VELNORController(QObject *parent)
    : BaseController(parent)
{}

VELNOR *VELNORController::velnor() const
{
    return m_velnor;
}

void VELNORController::setVelnor(VELNOR *velnor)
{
    // Null is ignored, so the wrapper set earlier and its registration both stay.
    if (!velnor)
        return;
    m_velnor = velnor;
    velnor->addDelegate(this);
}
