#include "modules/agents/common/AgentBase.h"

#include <algorithm>
#include <cctype>

namespace velnor::agents {

namespace {

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

AgentBase::AgentBase(Identity identity)
    : strand_(lowerCase(identity.deviceName))
    , device_(strand_, identity.deviceName, identity.version)
    , identity_(std::move(identity))
{}

// The strand, the BusView and the device stop themselves as they are freed, should an agent have
// been left without shutdown(); the hooks are not called from here.
AgentBase::~AgentBase() = default;

velnor_result AgentBase::attach()
{
    OpenedConfig opened = openAgentConfig(identity_.dataName, identity_.deviceName);
    if (!opened.config)
        return VELNOR_FAILED;
    device_.setNotice(opened.warning); // also for the clients that connect later
    config_ = std::move(opened.config);
    dataFolder_ = opened.folder;
    prepare();

    velnor_result result = VELNOR_FAILED;
    strand_.sync([&] {
        bus_ = std::make_unique<BusView>(strand_, identity_.deviceName);
        defineProperties();
        result = device_.attach();
        if (result != VELNOR_OK)
            return;
        announce(opened.warning);
        // The bus is seen once the device is there, so the lists it fills are defined to clients.
        result = bus_->start();
        if (result == VELNOR_OK)
            started();
    });
    return result;
}

void AgentBase::announce(const std::string &settingsWarning)
{
    if (!settingsWarning.empty())
        warn(settingsWarning);
}

void AgentBase::shutdown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    stopping();
    strand_.sync([this] { tearDown(); });
    strand_.stop();
    stopWorkers();
    if (bus_) {
        if (identity_.drainSeconds > 0)
            bus_->drain(identity_.drainSeconds);
        bus_->stop();
    }
    bus_.reset();
    device_.detach();
}

void AgentBase::warn(const std::string &text)
{
    if (identity_.lines == LineStyle::Named)
        device_.sendMessage(identity_.deviceName + ": " + text);
    else
        device_.sendMessage(text);
}

void AgentBase::saveConfig()
{
    strand_.assertCurrent("AgentBase::saveConfig");
    const QString error = config_->save();
    if (error.isEmpty())
        return;
    const std::string line = "settings not saved: " + error.toStdString();
    warn(identity_.lines == LineStyle::Named ? line : "Warning: " + line);
}

} // namespace velnor::agents
