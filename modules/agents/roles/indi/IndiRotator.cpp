#include "modules/agents/roles/indi/IndiRotator.h"

#include "modules/agents/roles/indi/IndiGps.h"
#include "modules/agents/roles/indi/IndiRoleDevices.h"

namespace velnor::agents {

namespace {

constexpr const char *kRotatorPosition = "ROTATOR_POSITION";

class IndiRotator final : public IndiRoleFollower<RotatorDevice>
{
public:
    IndiRotator(BusView &bus, const std::string &name)
        : IndiRoleFollower(bus, name, makeIndiTranslator(bus, name, indi::roleBit(indi::Role::Rotator)))
    {}

    std::optional<double> angle() const override
    {
        const std::optional<PropertySnapshot> p = ours(kRotatorPosition);
        const ItemSnapshot *position = p ? p->item("POSITION") : nullptr;
        return position ? std::optional<double>(position->value) : std::nullopt;
    }
    void rotateTo(double degrees) override
    {
        if (!send(kRotatorPosition, {numberItem("POSITION", degrees)}).empty() && onAngle)
            onAngle(VELNOR_STATE_ALERT, angle().value_or(0));
    }
    void abort() override { send("ROTATOR_ABORT_MOTION", {switchOn("ABORT")}, VELNOR_TYPE_SWITCH); }

private:
    void changed(const PropertySnapshot &property, bool) override
    {
        if (translator_->ourName(property.name) != kRotatorPosition || !onAngle)
            return;
        const PropertySnapshot translated = translator_->toOurs(property);
        if (const ItemSnapshot *position = translated.item("POSITION"))
            onAngle(translated.state, position->value);
    }
};

} // namespace

std::unique_ptr<RotatorDevice> makeIndiRotator(BusView &bus, const std::string &name)
{
    return std::make_unique<IndiRotator>(bus, name);
}

} // namespace velnor::agents
