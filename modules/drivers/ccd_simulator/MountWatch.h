#pragma once

// What the rig's cameras learn from the bus about the mount and the rotator they sit on.
//
// The rig attaches a client of its own bus, as agents do, and keeps, for every device it hears
// of, the last "SIMULATOR_TRUTH" ("RA" h, "DEC" °: the true J2000 pointing of a simulated mount,
// its errors included), "MOUNT_EQUATORIAL_COORDINATES" with "MOUNT_EPOCH" (where the mount
// believes it points), "MOUNT_SIDE_OF_PIER" and "ROTATOR_POSITION" "POSITION" (°). The cameras' "ACTIVE_DEVICES" name
// the telescope and the rotator whose values count; pointing() answers for them at once, since every device's values
// are kept, whatever is named.
//
// The client's callbacks take only the watch's own lock, never the module's: a camera asks
// pointing() with the module's lock held.

#include <velnor.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velnor::devices {

struct WatchedPointing
{
    // The true J2000 pointing, where the mount tells it.
    std::optional<double> trueRaDeg, trueDecDeg;
    // Where the mount believes it points, converted to J2000.
    std::optional<double> believedRaDeg, believedDecDeg;
    double rotatorDeg = 0; // 0 without a rotator
    // How far the mount's side of the pier turns the frame: 180 on the "WEST" side (pointing east
    // of the meridian, the tube turned over the pole), 0 on the "EAST" side or where the mount
    // tells no side. The camera angle is the one of the "EAST" side.
    double pierTurnDeg = 0;
};

class MountWatch
{
public:
    MountWatch();
    ~MountWatch();
    MountWatch(const MountWatch &) = delete;
    MountWatch &operator=(const MountWatch &) = delete;

    velnor_result start();
    void stop();

    void setDevices(const std::string &telescope, const std::string &rotator);
    WatchedPointing pointing() const;

private:
    struct Seen
    {
        std::optional<double> truthRaH, truthDecDeg;
        std::optional<double> coordRaH, coordDecDeg;
        bool jnow = true;
        bool pierWest = false;
        std::optional<double> rotatorDeg;
    };

    static velnor_result onDefine(velnor_client *self, velnor_device *, velnor_property *property, const char *);
    static velnor_result onDelete(velnor_client *self, velnor_device *, velnor_property *property, const char *);
    void take(velnor_property *property);
    void forget(velnor_property *property);

    velnor_client client_{};
    bool attached_ = false;
    mutable std::mutex mutex_;
    std::string telescope_, rotator_;
    std::map<std::string, Seen> seen_;
};

} // namespace velnor::devices
