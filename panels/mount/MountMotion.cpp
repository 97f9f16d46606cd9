#include "panels/mount/MountMotion.h"

#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "panels/mount/MountAgentController.h"
#include "panels/mount/MountMoveButton.h"
#include "panels/mount/MountMoveButtonWindow.h"
#include "panels/mount/MountUpdates.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>

namespace {

const QString motionRateProperty = QStringLiteral("MOUNT_SLEW_RATE");

// The agent's property of that name while the bus has it, or null.
std::shared_ptr<Property> motionAgentProperty(const std::shared_ptr<Device> &agent, const QString &name)
{
    if (!agent)
        return nullptr;
    std::shared_ptr<Property> property = agent->properties.value(name);
    return property && !property->deleted ? property : nullptr;
}

// A switch item of the property, or null.
std::shared_ptr<SwitchItem> motionSwitch(const std::shared_ptr<Property> &property, const QString &name)
{
    return property ? std::dynamic_pointer_cast<SwitchItem>(property->items.value(name)) : nullptr;
}

// "MOUNT_PARK" when the agent reports the mount parked, else null.
std::shared_ptr<Property> motionParkedProperty(const std::shared_ptr<Device> &agent)
{
    std::shared_ptr<Property> park = motionAgentProperty(agent, QStringLiteral("MOUNT_PARK"));
    const std::shared_ptr<SwitchItem> parked = motionSwitch(park, QStringLiteral("PARKED"));
    return parked && parked->value() ? park : nullptr;
}

} // namespace

MountMotion::MountMotion(MountAgentController &controller)
    : QObject(&controller)
    , c(controller)
{
    QAbstractButton *const speeds[] = {c.minSpeedButton,  c.slowSpeedButton,  c.fastSpeedButton,  c.maxSpeedButton,
                                       c.minSpeedButton2, c.slowSpeedButton2, c.fastSpeedButton2, c.maxSpeedButton2};
    for (int i = 0; i < 8; ++i)
        if (QAbstractButton *speed = speeds[i])
            connect(speed, &QAbstractButton::clicked, this, [this, i] { slewSpeed(i % 4); });

    for (MountMoveButton *button :
         {c.upButton.data(), c.downButton.data(), c.leftButton.data(), c.rightButton.data(), c.upButton2.data(),
          c.downButton2.data(), c.leftButton2.data(), c.rightButton2.data()})
        if (button)
            button->mountAgentController = &c;
    if (c.manualControlPanel) {
        c.manualControlPanel->mountAgentController = &c;
        c.manualControlPanel->installEventFilter(this);
    }
    if (c.window)
        c.window->installEventFilter(this);
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive)
                releaseAll();
        });
}

MountMotion::~MountMotion() = default;

// --- names ---------------------------------------------------------------------------------------------

QString MountMotion::motionItemName(int axis, int direction)
{
    SettingsStore &settings = defaults();
    if (settings.boolDefault(QStringLiteral("swapRADec"), false))
        axis = 3 - axis;
    if (axis == 1) {
        if (settings.boolDefault(QStringLiteral("swapNorthSouth"), false))
            direction = -direction;
        return direction > 0 ? QStringLiteral("NORTH") : QStringLiteral("SOUTH");
    }
    if (settings.boolDefault(QStringLiteral("swapEastWest"), false))
        direction = -direction;
    return direction > 0 ? QStringLiteral("EAST") : QStringLiteral("WEST");
}

QString MountMotion::motionPropertyName(int axis)
{
    if (defaults().boolDefault(QStringLiteral("swapRADec"), false))
        axis = 3 - axis;
    return axis == 1 ? QStringLiteral("MOUNT_MOTION_DEC") : QStringLiteral("MOUNT_MOTION_RA");
}

// --- presses -------------------------------------------------------------------------------------------

void MountMotion::press(MountMoveButton *button)
{
    button->isPressed = true;
    queueMotion(button);
}

void MountMotion::release(MountMoveButton *button)
{
    button->isPressed = false;
    queueMotion(button);
}

MountMoveButton *MountMotion::buttonOfKey(int key) const
{
    switch (key) {
    case Qt::Key_Left: return c.leftButton;
    case Qt::Key_Right: return c.rightButton;
    case Qt::Key_Down: return c.downButton;
    case Qt::Key_Up: return c.upButton;
    default: return nullptr;
    }
}

bool MountMotion::keyPressed(QKeyEvent *event)
{
    MountMoveButton *button = buttonOfKey(event->key());
    if (!button)
        return false;
    // Repeated presses of a held key each queue a further "on" step.
    button->setDown(true);
    press(button);
    return true;
}

bool MountMotion::keyReleased(QKeyEvent *event)
{
    MountMoveButton *button = buttonOfKey(event->key());
    if (!button)
        return false;
    // X11 sends a release before every repeated press of a held key: the key is still held.
    if (event->isAutoRepeat())
        return true;
    button->setDown(false);
    release(button);
    return true;
}

void MountMotion::releaseButtons(std::initializer_list<MountMoveButton *> buttons)
{
    for (MountMoveButton *button : buttons)
        if (button && (button->isPressed || button->isDown())) {
            button->setDown(false);
            release(button);
        }
}

void MountMotion::releaseFirstSet()
{
    releaseButtons({c.upButton, c.downButton, c.leftButton, c.rightButton});
}

void MountMotion::releaseSecondSet()
{
    releaseButtons({c.upButton2, c.downButton2, c.leftButton2, c.rightButton2});
}

void MountMotion::releaseAll()
{
    releaseFirstSet();
    releaseSecondSet();
}

bool MountMotion::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // The manual-control panel gets the arrow keys: losing focus in any way ends their hold. The
    // mount window's buttons are held with the mouse only. A window being destroyed (no longer of
    // its class, so the casts give none) is not compared with the outlets, whose reading would cast
    // it.
    if (auto *panel = qobject_cast<MountMoveButtonWindow *>(watched); panel && panel == c.manualControlPanel) {
        if (type == QEvent::WindowDeactivate || type == QEvent::Hide || type == QEvent::FocusOut)
            releaseFirstSet();
    } else if (auto *window = qobject_cast<PanelWindow *>(watched); window && window == c.window) {
        if (type == QEvent::WindowDeactivate || type == QEvent::Hide)
            releaseSecondSet();
    }
    return QObject::eventFilter(watched, event);
}

// --- steps ------------------------------------------------------------------------------------------------

void MountMotion::queueMotion(MountMoveButton *button)
{
    if (!button || !c.agent)
        return;
    m_steps.push_back({button, c.agent});
    runNext();
}

void MountMotion::runNext()
{
    if (m_running || m_steps.empty())
        return;
    VELNOR *bus = c.velnor();
    if (!bus) {
        m_steps.clear();
        return;
    }
    m_running = true;
    // Held until the step ran on the GUI thread, so that its device and property are let go there.
    auto step = std::make_shared<Step>(std::move(m_steps.front()));
    m_steps.pop_front();
    // Read on the GUI thread, which owns the model; the steps before this one have all run.
    std::shared_ptr<Property> park = motionParkedProperty(step->agent);
    const QPointer<MountMotion> self(this);
    asyncGlobal([self, bus, step, park]() mutable {
        // The unpark answer comes at once from the agent; a failed or timed-out wait ends the step.
        const bool unparked =
                !park || bus->changeSwitchAndWait(park, QStringLiteral("UNPARKED"), {}, MountMotion::unparkSeconds);
        syncMain([&] {
            const Step done = std::move(*step);
            step.reset();
            park.reset();
            if (!self)
                return;
            self->m_running = false;
            if (unparked)
                self->manualMotion(done.button, done.agent);
            self->runNext();
        });
    });
}

void MountMotion::manualMotion(MountMoveButton *button, const std::shared_ptr<Device> &agent)
{
    VELNOR *bus = c.velnor();
    if (!button || !agent || !bus)
        return;
    const bool pressed = button->isPressed;

    // The rate first: the first speed button of the first set that is on and whose rate is off.
    if (pressed)
        if (const std::shared_ptr<Property> rate = motionAgentProperty(agent, motionRateProperty)) {
            QAbstractButton *const speeds[] = {c.minSpeedButton, c.slowSpeedButton, c.fastSpeedButton,
                                               c.maxSpeedButton};
            for (int i = 0; i < 4 && i < c.slewRates.size(); ++i) {
                if (!speeds[i] || !speeds[i]->isChecked())
                    continue;
                const std::shared_ptr<SwitchItem> item = motionSwitch(rate, c.slewRates.at(i));
                if (!item || item->value())
                    continue;
                bus->changeSwitch(rate, item->name, true);
                break;
            }
        }

    int axis = 0;
    int direction = 0;
    if (button == c.upButton || button == c.upButton2) {
        axis = 1;
        direction = 1;
    } else if (button == c.downButton || button == c.downButton2) {
        axis = 1;
        direction = -1;
    } else if (button == c.rightButton || button == c.rightButton2) {
        axis = 2;
        direction = 1;
    } else if (button == c.leftButton || button == c.leftButton2) {
        axis = 2;
        direction = -1;
    } else {
        return;
    }
    const std::shared_ptr<Property> motion = motionAgentProperty(agent, motionPropertyName(axis));
    const QString name = motionItemName(axis, direction);
    if (motionSwitch(motion, name))
        bus->changeSwitch(motion, name, pressed);
}

void MountMotion::slewSpeed(int index)
{
    const std::shared_ptr<Property> rate = motionAgentProperty(c.agent, motionRateProperty);
    if (rate && index >= 0 && index < c.slewRates.size() && motionSwitch(rate, c.slewRates.at(index)) && c.velnor())
        c.velnor()->changeSwitch(rate, c.slewRates.at(index), true);
    // A click toggled the button; the buttons show the agent's rate until its answer comes.
    if (rate)
        c.updates().changed(rate);
}
