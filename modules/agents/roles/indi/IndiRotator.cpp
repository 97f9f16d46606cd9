/*
 * Rotator role over an INDI device: calls go out as requests in our own property names, and a
 * shared translator turns them into the driver's. Updates come back through changed(), already
 * translated, and end in onAngle; angle() reads the last record instead of asking the driver.
 */
#include "modules/agents/roles/indi/IndiRotator.h"

#include "modules/agents/roles/RoleFollower.h"
#include "modules/agents/roles/indi/IndiRoleDevices.h"

#include <utility>

namespace velnor::agents {

namespace {

constexpr const char *kRotatorPosition = "ROTATOR_POSITION";

class IndiRotator final : public RotatorDevice, public RoleFollower
{
public:
    IndiRotator(BusView &bus, const std::string &name)
        : IndiRotator(bus, name, makeIndiTranslator(bus, name, indi::roleBit(indi::Role::Rotator)))
    {}

    const std::string &name() const override { return name_; }
    std::shared_ptr<PropertyTranslator> translator() const override { return translator_; }

    // Empty until a position record with its item is known.
    std::optional<double> angle() const override
    {
        const PropertySnapshot *p = property(kRotatorPosition);
        const ItemSnapshot *position = p ? p->item("POSITION") : nullptr;
        return position ? std::optional<double>(position->value) : std::nullopt;
    }
    void rotateTo(double degrees) override
    {
        // A non-empty result from send() is a refusal; with no angle known yet, the ALERT carries
        // 0.
        if (!send(kRotatorPosition, {numberItem("POSITION", degrees)}).empty() && onAngle)
            onAngle(VELNOR_STATE_ALERT, angle().value_or(0));
    }
    void abort() override { send("ROTATOR_ABORT_MOTION", {switchOn("ABORT")}, VELNOR_TYPE_SWITCH); }

private:
    // The reader gets a copy of the pointer before the member takes it by move: bases are
    // initialised first, so both share one translator and its memory.
    IndiRotator(BusView &bus, const std::string &name, std::shared_ptr<IndiTranslator> translator)
        : RoleFollower(bus, name, makeIndiReader(bus, name, translator))
        , translator_(std::move(translator))
    {}

    void changed(const PropertySnapshot &ours, bool, const std::string &) override
    {
        if (ours.name != kRotatorPosition || !onAngle)
            return;
        if (const ItemSnapshot *position = ours.item("POSITION"))
            onAngle(ours.state, position->value);
    }

    std::shared_ptr<IndiTranslator> translator_;
};

} // namespace

std::unique_ptr<RotatorDevice> makeIndiRotator(BusView &bus, const std::string &name)
{
    return std::make_unique<IndiRotator>(bus, name);
}

} // namespace velnor::agents
