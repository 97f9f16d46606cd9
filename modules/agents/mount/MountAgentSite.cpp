// The site and the time: where they come from, what the agent pushes to the mount and the dome,
// and the agent's own clock (the system clock plus the offset a client set through "HOST_TIME";
// the agent never changes the system clock).
#include "modules/agents/mount/MountAgent.h"
#include "modules/agents/mount/MountConstants.h"

#include "contract/AgentNames.h"
#include "contract/MountNames.h"

#include <QDateTime>
#include <QRegularExpression>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace velnor::agents::mount {

namespace {

// "yyyy-MM-ddTHH:mm:ss±hhmm" (also "±hh:mm", or "Z") to seconds since 1970 UTC; NaN when it is not one.
double parseClientTime(const std::string &text)
{
    // Compiled once. Group 1 is the date and time, 3 to 5 are the offset's sign, hours and
    // minutes. Fractions of a second are matched but dropped, and a text without a zone is read as
    // UTC.
    static const QRegularExpression form(
            QStringLiteral(R"(^\s*(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.\d+)?(Z|([+-])(\d{2}):?(\d{2}))?\s*$)"));
    const QRegularExpressionMatch match = form.match(QString::fromStdString(text));
    if (!match.hasMatch())
        return NAN;
    QDateTime when = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // The pattern checks the shape alone; a date such as 2023-02-30 fits it and is rejected here.
    if (!when.isValid())
        return NAN;
    // Relabels the digits as UTC without shifting them. Left as local time, the result would be
    // off by the host's own zone.
    when.setTimeSpec(Qt::UTC);
    double seconds = double(when.toSecsSinceEpoch());
    if (!match.captured(3).isEmpty()) {
        const int sign = match.captured(3) == QLatin1String("-") ? -1 : 1;
        const int hours = match.captured(4).toInt(), minutes = match.captured(5).toInt();
        if (hours > 14 || minutes > 59)
            return NAN;
        // Local time is ahead of UTC for a positive offset, so it is subtracted: 12:00:00+0200
        // gives 10:00:00 UTC, and 12:00:00-0330 gives 15:30:00.
        seconds -= sign * (hours * 3600 + minutes * 60);
    }
    return seconds;
}

double systemSeconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The angle between two sites, in degrees (for the message when a written site differs).
double siteDifference(double lat1, double lon1, double lat2, double lon2)
{
    // Wraps the difference, so longitudes written as 359.9 and -0.1 count as the same place.
    const double dLon = std::remainder(lon1 - lon2, 360.0);
    // A degree of longitude shrinks towards the poles: at latitude 60, one degree counts as 0.5.
    // The larger of the two parts is taken, which is close enough for a small threshold.
    return std::max(std::fabs(lat1 - lat2), std::fabs(dLon) * std::cos(lat1 * M_PI / 180));
}

} // namespace

double MountAgent::now() const
{
    return systemSeconds() + hostOffset_;
}

Answer MountAgent::onHostTime(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onHostTime");
    const Write::Item *time = write.item("TIME");
    if (!time)
        return Answer::accept();
    const double when = parseClientTime(time->text);
    if (!std::isfinite(when))
        return Answer::refuse("the host time must read yyyy-MM-ddTHH:mm:ss±hhmm");
    // An offset rather than a time is kept, so the agent's clock goes on running. A client's
    // 12:00:00 against a system clock at 11:59:30 gives +30 seconds.
    hostOffset_ = when - systemSeconds();
    property.setText("TIME", time->text);
    property.setState(VELNOR_STATE_OK);
    // Has to follow the new offset, because pushTime reads now().
    pushTimes();
    return Answer::accept();
}

// The name of the device the site is taken from. Empty has two meanings, the HOST source or a
// source with no device chosen, so callers that care also look at the source's switch.
std::string MountAgent::siteDevice() const
{
    const std::string source = const_cast<AgentDevice &>(device_).find(contract::kSiteDataSource)->onItem();
    if (source == "MOUNT")
        return mount_;
    if (source == "DOME")
        return dome_;
    if (source == "GPS")
        return gps_;
    return {};
}

// The object that goes with the name from siteDevice; null under HOST or when the source has no
// device.
SiteDevice *MountAgent::siteSource() const
{
    const std::string source = const_cast<AgentDevice &>(device_).find(contract::kSiteDataSource)->onItem();
    if (source == "MOUNT")
        return mountDevice_.get();
    if (source == "DOME")
        return domeDevice_.get();
    if (source == "GPS")
        return gpsDevice_.get();
    return nullptr;
}

Answer MountAgent::onSiteSource(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onSiteSource");
    std::string chosen;
    // If several items are on, the last one the property knows is taken.
    for (const Write::Item &item : write.items)
        if (item.on && property.item(item.name.c_str()))
            chosen = item.name;
    if (chosen.empty())
        return Answer::accept();
    // The dash stands for HOST, which needs no device, so that the empty test below refuses just
    // the device sources.
    const std::string device = chosen == "MOUNT" ? mount_ : chosen == "DOME" ? dome_ : chosen == "GPS" ? gps_ : "-";
    if (device.empty()) {
        const std::string kind = chosen == "MOUNT" ? "mount" : chosen == "DOME" ? "dome" : "GPS";
        return Answer::refuse("no " + kind + " is connected");
    }
    // A dome that has no site cannot be the source (INDI's domes mostly have none).
    if (chosen == "DOME" && domeDevice_ && !domeDevice_->site())
        return Answer::refuse(device + " has no site");
    // Switched before the site is touched: followSite and pushSite both look up the source through
    // this property.
    property.setOn(chosen.c_str());
    property.setState(VELNOR_STATE_OK);
    config_->setValue("siteSource", QString::fromStdString(chosen));
    saveConfig();
    if (chosen == "HOST") {
        // The stored site, or the one the agent starts with when none was stored: not the values
        // the previous source left.
        Property *site = device_.find(contract::kGeographicCoordinates);
        // Defaults first, then the stored values over them.
        site->setValue("LATITUDE", kDefaultLatitude);
        site->setValue("LONGITUDE", kDefaultLongitude);
        site->setValue("ELEVATION", kDefaultElevation);
        numbersFromJson(*site, config_->object("site"));
        site->setState(VELNOR_STATE_OK);
        device_.update(*site);
        pushSite(mountDevice_.get());
        pushSite(domeDevice_.get());
    } else {
        // Asks the receiver for fresh data before its site is judged. Until the site is usable,
        // followSite shows it as busy.
        if (chosen == "GPS" && gpsDevice_)
            gpsDevice_->refresh();
        followSite();
    }
    return Answer::accept();
}

// Under HOST the written site is taken, stored and pushed. Under any other source it is accepted
// but not used, with a message when it really differs.
Answer MountAgent::onSite(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onSite");
    const std::string source = siteDevice();
    if (!source.empty() || device_.find(contract::kSiteDataSource)->onItem() != "HOST") {
        // The site follows its source: the answer is the source's values.
        const double lat = property.value("LATITUDE"), lon = property.value("LONGITUDE");
        const Write::Item *wLat = write.item("LATITUDE");
        const Write::Item *wLon = write.item("LONGITUDE");
        // An item missing from the write is compared with itself and so counts as no difference.
        const double differs = siteDifference(wLat ? wLat->number : lat, wLon ? wLon->number : lon, lat, lon);
        // The threshold is one arcsecond: 0.0002 degrees (0.72") passes silently, 0.001 degrees
        // (3.6") brings the message.
        return Answer::accept(differs > 1.0 / 3600
                                      ? "the site follows " + device_.find(contract::kSiteDataSource)->onItem() +
                                                "; the written site is not used"
                                      : std::string());
    }
    if (const std::string why = checkRanges(property, write); !why.empty())
        return Answer::refuse(why);
    applyWrite(property, write);
    property.setState(VELNOR_STATE_OK);
    config_->setValue("site", numbersToJson(property));
    saveConfig();
    // Published here, ahead of the pushes, which is why the return value does not ask for another
    // answer.
    device_.update(property);
    pushSite(mountDevice_.get());
    pushSite(domeDevice_.get());
    return Answer::forward(); // answered above, before the pushes' messages
}

// Copies the source device's site into the agent's and passes it on. It can be called at any time:
// a repeat with nothing new publishes and pushes nothing.
void MountAgent::followSite()
{
    const std::string source = siteDevice();
    Property *site = device_.find(contract::kGeographicCoordinates);
    if (source.empty()) {
        // Under HOST there is nothing to follow. Otherwise busy is published once, not on each
        // call while the device is missing.
        if (device_.find(contract::kSiteDataSource)->onItem() != "HOST" && site->state() != VELNOR_STATE_BUSY) {
            site->setState(VELNOR_STATE_BUSY); // waiting for the source's device
            device_.update(*site);
        }
        return;
    }
    const SiteDevice *from = siteSource();
    const std::optional<SiteReport> theirs = from ? from->site() : std::nullopt;
    bool ready = theirs && theirs->state != VELNOR_STATE_BUSY && theirs->state != VELNOR_STATE_ALERT;
    // A receiver's site counts once it has a 3D fix.
    if (from && from == gpsDevice_.get())
        ready = ready && gpsDevice_->fix() == GpsDevice::Fix::ThreeD;
    // The last known values stay in place while the source is not ready; the state alone tells
    // that they are not current.
    if (!ready) {
        if (site->state() != VELNOR_STATE_BUSY) {
            site->setState(VELNOR_STATE_BUSY);
            device_.update(*site);
        }
        return;
    }
    // Coming back from busy counts as a change even with equal values, because pushSite held the
    // site back while it was not OK.
    bool changed = site->state() != VELNOR_STATE_OK;
    const std::pair<const char *, double> values[] = {
            {"LATITUDE", theirs->latitude}, {"LONGITUDE", theirs->longitude}, {"ELEVATION", theirs->elevation}};
    // A value the source does not report, such as a missing elevation, leaves the previous one
    // standing.
    for (const auto &[item, value] : values)
        if (std::isfinite(value)) {
            // Compared before the value is overwritten on the next line.
            changed = changed || site->value(item) != value;
            site->setValue(item, value);
        }
    site->setState(VELNOR_STATE_OK);
    // Ends the chain for repeated reports, so the other devices are not written again with the
    // same site.
    if (!changed)
        return;
    device_.update(*site);
    // The mount and the dome work with the site in use: the receiver's, or the one of the other.
    pushSite(mountDevice_.get());
    pushSite(domeDevice_.get());
}

void MountAgent::pushSite(SiteDevice *device)
{
    // The source itself is never told its own site; a followed site is pushed once it is known.
    if (!device || device == siteSource())
        return;
    const Property *site = device_.find(contract::kGeographicCoordinates);
    // Under HOST the site is usable as it stands. With a device as the source, it must have one
    // chosen and its site must have arrived, or stale values would be sent.
    if (device_.find(contract::kSiteDataSource)->onItem() != "HOST" &&
        (siteDevice().empty() || site->state() != VELNOR_STATE_OK))
        return;
    // Devices without a site, or with one that cannot be written, are passed over silently.
    const std::optional<SiteReport> theirs = device->site();
    if (!theirs || !theirs->writable)
        return;
    device->setSite(site->value("LATITUDE"), site->value("LONGITUDE"), site->value("ELEVATION"));
}

// Sends the UTC time and the local offset to a device whose clock can be written. Whether the user
// wants that is for the callers to check.
void MountAgent::pushTime(SiteDevice *device)
{
    if (!device)
        return;
    const std::optional<ClockReport> theirs = device->clock();
    if (!theirs || !theirs->writable)
        return;
    std::string utc;
    // Under the GPS source the receiver's clock is the time.
    if (device_.find(contract::kSiteDataSource)->onItem() == "GPS" && gpsDevice_)
        if (const std::optional<ClockReport> time = gpsDevice_->clock(); time && time->state == VELNOR_STATE_OK)
            utc = time->utc;
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(now() * 1000), Qt::UTC);
    if (utc.empty())
        utc = when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
    char offset[32];
    // The host's zone offset in hours at that moment, summer time included: 19800 s is sent as
    // "5.50", -12600 s as "-3.50".
    std::snprintf(offset, sizeof offset, "%.2f", when.toLocalTime().offsetFromUtc() / 3600.0);
    device->setClock(utc, offset);
}

void MountAgent::pushTimes()
{
    strand_.assertCurrent("MountAgent::pushTimes");
    const Property *pushes = device_.find(contract::kSetHostTime);
    if (pushes->isOn("MOUNT"))
        pushTime(mountDevice_.get());
    if (pushes->isOn("DOME"))
        pushTime(domeDevice_.get());
}

Answer MountAgent::onSetHostTime(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onSetHostTime");
    // Each item on its own: the panel sends them separately.
    std::vector<std::string> switchedOn;
    for (const Write::Item &item : write.items)
        if (property.item(item.name.c_str())) {
            // Tested before the switch is set, otherwise an item just turned on could not be told
            // from one that already was.
            if (item.on && !property.isOn(item.name.c_str()))
                switchedOn.push_back(item.name);
            property.setOn(item.name.c_str(), item.on);
        }
    QJsonObject pushes;
    // Both switches are stored whatever the write held, so writing one does not lose the other.
    for (const char *item : {"MOUNT", "DOME"})
        pushes.insert(item, property.isOn(item));
    config_->setValue("setHostTime", pushes);
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    // Sent at once to a newly chosen device; writing on to a switch that is already on sends
    // nothing.
    for (const std::string &item : switchedOn)
        pushTime(item == "MOUNT" ? static_cast<SiteDevice *>(mountDevice_.get()) : domeDevice_.get());
    return Answer::accept();
}

// Brings a device up to date as soon as it defines its site or its clock. The time depends on the
// user's switch for that device, while pushSite makes its own checks.
void MountAgent::siteOrClockDefined(const std::string &device, const std::string &property)
{
    // With no mount or dome chosen those names are empty, and an empty device name would match
    // them.
    if (device.empty() || (device != mount_ && device != dome_))
        return;
    SiteDevice *target = device == mount_ ? static_cast<SiteDevice *>(mountDevice_.get()) : domeDevice_.get();
    if (property == contract::kGeographicCoordinates)
        pushSite(target);
    else if (property == contract::kTimeUtc &&
             device_.find(contract::kSetHostTime)->isOn(device == mount_ ? "MOUNT" : "DOME"))
        pushTime(target);
}

void MountAgent::siteEvent(const std::string &device, const char *property, bool defined)
{
    strand_.assertCurrent("MountAgent::siteEvent");
    // Both steps can apply to one device. When it is the source itself, pushSite turns it away and
    // followSite then reads its site.
    if (defined)
        siteOrClockDefined(device, property);
    const std::string source = siteDevice();
    if (!source.empty() && device == source)
        followSite();
}

// Shows the mount's own site as a read-only property, apart from the site in use, which the source
// decides.
void MountAgent::mountSite(const SiteReport &site)
{
    strand_.assertCurrent("MountAgent::mountSite");
    Property *mine = device_.find(contract::kMountGeographicCoordinates);
    // Created with the first report, so no location is shown for a mount that has given none.
    if (!mine) {
        Property record = Property::numbers(deviceName, contract::kMountGeographicCoordinates, "Site", "Mount location",
                                            VELNOR_PERM_RO,
                                            {{"LATITUDE", "Latitude (°)", "%9.6m", -90, 90, 0, 0},
                                             {"LONGITUDE", "Longitude (° east)", "%10.6m", -180, 360, 0, 0},
                                             {"ELEVATION", "Elevation (m)", "%g", -500, 10000, 0, 0}});
        // Points at the stored property that add returns; the local record has been moved from.
        mine = &device_.add(std::move(record));
    }
    const std::pair<const char *, double> values[] = {
            {"LATITUDE", site.latitude}, {"LONGITUDE", site.longitude}, {"ELEVATION", site.elevation}};
    for (const auto &[item, value] : values)
        if (!std::isnan(value)) // NaN: not reported
            mine->setValue(item, value);
    mine->setState(site.state);
    device_.update(*mine);
}

} // namespace velnor::agents::mount
