// The server's view of our devices for INDI 1.7 clients, without a bus: definitions and updates
// of our devices under INDI's names and units, the client's changes back in ours, and our bus RAW
// frames as FITS files, read back with CFITSIO.

#include "net/IndiNames.h"
#include "protocol/RawFits.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace velnor;

namespace {

// An item as the tests write it: a number, a switch ("On"/"Off") or a text.
struct Item
{
    // The order of the fields matters, as the tests fill them by position: {"FITS", "On"} is a
    // switch, {"EXPOSURE", "", 1.5} a number with its text left empty.
    std::string name;
    std::string text; // switches and texts
    double value = 0;
};

// Fills just the fields that go with the type. Numbers get the range -1000 to 1000 and the format
// "%.1f" unless a test edits them later; a switch is on for exactly "On" and off for other texts.
ItemSnap makeItem(velnor_property_type type, const Item &item)
{
    ItemSnap snap;
    snap.name = item.name;
    snap.label = item.name;
    if (type == VELNOR_TYPE_NUMBER) {
        snap.value = snap.target = item.value;
        snap.format = "%.1f";
        snap.min = -1000;
        snap.max = 1000;
        snap.step = 1;
    } else if (type == VELNOR_TYPE_SWITCH) {
        snap.sw = item.text == "On";
    } else {
        snap.text = item.text;
    }
    return snap;
}

// Builds a definition or an update, both of which carry a whole property snapshot. Tests that need
// other ranges or formats must change the snapshot before they pass the event on.
EventPtr event(EventKind kind, const std::string &device, const std::string &name, velnor_property_type type,
               const std::vector<Item> &items)
{
    auto prop = std::make_shared<PropSnap>();
    prop->device = device;
    prop->name = name;
    prop->type = type;
    prop->perm = VELNOR_PERM_RW;
    for (const Item &item : items)
        prop->items.push_back(makeItem(type, item));
    auto e = std::make_shared<Event>();
    e->kind = kind;
    e->prop = prop;
    return e;
}

// A delete has no property snapshot, just the two names, so tests read propertyName from the
// result and must not touch prop.
EventPtr deletion(const std::string &device, const std::string &name)
{
    auto e = std::make_shared<Event>();
    e->kind = EventKind::Delete;
    e->deviceName = device;
    e->propertyName = name;
    return e;
}

// Returns what one event turns into: nothing while a definition is held back, one event as a rule,
// two where "DRIVER_INFO" goes along. The translation also updates what names remembers, so the
// order of the calls is part of each test.
std::vector<EventPtr> shown(IndiNames &names, const EventPtr &e)
{
    std::vector<EventPtr> out;
    names.translate(e, out);
    return out;
}

// A device of ours: "INFO" with these interface bits (none: no "DEVICE_INTERFACE" item).
void defineInfo(IndiNames &names, const std::string &device, const char *bits)
{
    // The result is dropped on purpose: the call is made for what names learns about the device,
    // which decides how its later properties are renamed.
    std::vector<Item> items{{"DEVICE_NAME", device}, {"DEVICE_VERSION", "2.0"}};
    if (bits)
        items.push_back({"DEVICE_INTERFACE", bits});
    shown(names, event(EventKind::Define, device, "INFO", VELNOR_TYPE_TEXT, items));
}

// Turns numbers and switches into one comparable form, with 1 for on and 0 for off. The map sorts
// by name, so the order of the items is not compared.
std::map<std::string, double> numbersOf(const PropSnap &snap)
{
    std::map<std::string, double> values;
    for (const ItemSnap &item : snap.items)
        values[item.name] = snap.type == VELNOR_TYPE_NUMBER ? item.value : item.sw;
    return values;
}

} // namespace

// Each device with a role shows the row's INDI names and units; the client's change with those
// names comes back in ours. Devices without a role and properties no row names keep our names.
TEST(IndiNamesForIndiClients, DefinitionsRenamedAndChangesComeBack)
{
    struct Case
    {
        const char *what;
        // The interface bits as decimal text: "5" is 4 + 1, a device with two roles.
        const char *bits; // null: INFO without interface bits
        const char *property;
        velnor_property_type type;
        std::vector<Item> ours;
        const char *wireProperty;
        std::map<std::string, double> wire; // switches: 1 on, 0 off
    };
    // The values follow from the units: 8 cm are 80 mm, 50 % is the fraction 0.5, and a longitude
    // of -2.5 becomes -2.5 + 360 = 357.5. In the format row "FITS" becomes "FORMAT_FITS" while
    // "RAW" has no INDI name and passes unchanged. The rows with "0" and with null differ on
    // purpose: interface 0 says the device has no role, while absent bits leave the role to be
    // found from the property name.
    const Case cases[] = {
            {"exposure",
             "2",
             "CCD_EXPOSURE",
             VELNOR_TYPE_NUMBER,
             {{"EXPOSURE", "", 1.5}},
             "CCD_EXPOSURE",
             {{"CCD_EXPOSURE_VALUE", 1.5}}},
            {"lens in cm as mm",
             "2",
             "CCD_LENS",
             VELNOR_TYPE_NUMBER,
             {{"APERTURE", "", 8}, {"FOCAL_LENGTH", "", 50}},
             "SCOPE_INFO",
             {{"APERTURE", 80}, {"FOCAL_LENGTH", 500}}},
            {"formats: named ones renamed, the rest kept",
             "2",
             "CCD_IMAGE_FORMAT",
             VELNOR_TYPE_SWITCH,
             {{"FITS", "On"}, {"RAW", "Off"}},
             "CCD_TRANSFER_FORMAT",
             {{"FORMAT_FITS", 1}, {"RAW", 0}}},
            {"connection",
             "2",
             "CONNECTION",
             VELNOR_TYPE_SWITCH,
             {{"CONNECTED", "Off"}, {"DISCONNECTED", "On"}},
             "CONNECTION",
             {{"CONNECT", 0}, {"DISCONNECT", 1}}},
            {"no row: our names",
             "2",
             "SIMULATOR_SKY",
             VELNOR_TYPE_NUMBER,
             {{"CLOUDS", "", 0.5}},
             "SIMULATOR_SKY",
             {{"CLOUDS", 0.5}}},
            {"guide rates in % as fractions",
             "4",
             "GUIDER_RATE",
             VELNOR_TYPE_NUMBER,
             {{"RATE", "", 50}, {"DEC_RATE", "", 25}},
             "GUIDE_RATE",
             {{"GUIDE_RATE_WE", 0.5}, {"GUIDE_RATE_NS", 0.25}}},
            {"longitude east of 0",
             "1",
             "GEOGRAPHIC_COORDINATES",
             VELNOR_TYPE_NUMBER,
             {{"LATITUDE", "", 51.5}, {"LONGITUDE", "", -2.5}},
             "GEOGRAPHIC_COORD",
             {{"LAT", 51.5}, {"LONG", 357.5}}},
            {"two roles: the guide port's row",
             "5",
             "GUIDER_GUIDE_RA",
             VELNOR_TYPE_NUMBER,
             {{"EAST", "", 0}, {"WEST", "", 200}},
             "TELESCOPE_TIMED_GUIDE_WE",
             {{"TIMED_GUIDE_E", 0}, {"TIMED_GUIDE_W", 200}}},
            {"rotator",
             "4096",
             "ROTATOR_POSITION",
             VELNOR_TYPE_NUMBER,
             {{"POSITION", "", 45.5}},
             "ABS_ROTATOR_ANGLE",
             {{"ANGLE", 45.5}}},
            {"light box",
             "1024",
             "AUX_LIGHT_SWITCH",
             VELNOR_TYPE_SWITCH,
             {{"ON", "On"}, {"OFF", "Off"}},
             "FLAT_LIGHT_CONTROL",
             {{"FLAT_LIGHT_ON", 1}, {"FLAT_LIGHT_OFF", 0}}},
            {"an agent (interface 0) keeps our names",
             "0",
             "CCD_EXPOSURE",
             VELNOR_TYPE_NUMBER,
             {{"EXPOSURE", "", 2}},
             "CCD_EXPOSURE",
             {{"EXPOSURE", 2}}},
            {"an agent's connection too",
             "0",
             "CONNECTION",
             VELNOR_TYPE_SWITCH,
             {{"CONNECTED", "On"}},
             "CONNECTION",
             {{"CONNECTED", 1}}},
            {"no bits: the role from our property names",
             nullptr,
             "CCD_EXPOSURE",
             VELNOR_TYPE_NUMBER,
             {{"EXPOSURE", "", 3}},
             "CCD_EXPOSURE",
             {{"CCD_EXPOSURE_VALUE", 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new translator for each case, since it remembers devices and names, and the cases
        // share the name "Device".
        IndiNames names;
        defineInfo(names, "Device", c.bits);
        const std::vector<EventPtr> out = shown(names, event(EventKind::Define, "Device", c.property, c.type, c.ours));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->prop->name, c.wireProperty);
        // The maps are compared exactly, without a tolerance. This works because the expected
        // numbers, such as 0.25 and 357.5, have an exact binary form.
        EXPECT_EQ(numbersOf(*out[0]->prop), c.wire);
        // The two lookups must be inverse to each other once the property is defined.
        EXPECT_EQ(names.wireName("Device", c.property), c.wireProperty);
        EXPECT_EQ(names.ourName("Device", c.wireProperty), c.property);

        // An update keeps the names of the definition.
        const std::vector<EventPtr> updated =
                shown(names, event(EventKind::Update, "Device", c.property, c.type, c.ours));
        ASSERT_EQ(updated.size(), 1u);
        EXPECT_EQ(updated[0]->prop->name, c.wireProperty);
        EXPECT_EQ(numbersOf(*updated[0]->prop), c.wire);

        // The client writes what it was shown; the device gets its own names and units.
        Change change;
        // The change is built from the expected wire names and values, not from the translated
        // event, so the way back is tested on its own.
        change.device = "Device";
        change.name = c.wireProperty;
        change.type = c.type;
        for (const auto &[item, value] : c.wire) {
            ItemSnap &written = change.items.emplace_back();
            written.name = item;
            // Value and target are both set, as in a number's snapshot; the check below reads
            // value.
            written.value = written.target = value;
            written.sw = value != 0;
        }
        // toOurs rewrites the change in place: the property name, the item names and the units.
        // 357.5 has to come back as -2.5, and 80 as 8.
        names.toOurs(change);
        EXPECT_EQ(change.name, c.property);
        std::map<std::string, double> back;
        for (const ItemSnap &item : change.items)
            back[item.name] = c.type == VELNOR_TYPE_NUMBER ? item.value : item.sw;
        std::map<std::string, double> ours;
        for (const Item &item : c.ours)
            ours[item.name] = c.type == VELNOR_TYPE_NUMBER ? item.value : item.text == "On";
        // A small tolerance here, since the values have been converted twice.
        for (const auto &[item, value] : ours)
            EXPECT_NEAR(back[item], value, 1e-9) << item;
    }
}

// Ranges and steps scale with the unit; a fraction shows two more decimals than its percentage;
// INDI's longitudes run from 0 to 360.
TEST(IndiNamesForIndiClients, RangesAndFormatsFollowTheUnit)
{
    IndiNames names;
    // Bits 4 + 1 give the port both roles this test needs: guide rates and a site.
    defineInfo(names, "Port", "5");
    auto rate = event(EventKind::Define, "Port", "GUIDER_RATE", VELNOR_TYPE_NUMBER, {{"RATE", "", 50}});
    // The event holds its property as const, so the cast is needed to set the range. It must
    // happen before shown(), which reads these values.
    auto editable = std::const_pointer_cast<PropSnap>(rate->prop);
    editable->items[0].min = 10;
    editable->items[0].max = 90;
    editable->items[0].step = 5;
    editable->items[0].format = "%.0f";
    // Copied, not bound by reference: the vector that shown() returns is gone at the end of this
    // statement.
    const ItemSnap fraction = shown(names, rate)[0]->prop->items[0];
    // Divided by 100 like the value: 10 to 90 in steps of 5 becomes 0.1 to 0.9 in steps of 0.05.
    // With "%.0f" kept, a rate of 0.5 would lose its fraction, hence "%.2f".
    EXPECT_DOUBLE_EQ(fraction.min, 0.1);
    EXPECT_DOUBLE_EQ(fraction.max, 0.9);
    EXPECT_DOUBLE_EQ(fraction.step, 0.05);
    EXPECT_EQ(fraction.format, "%.2f");

    auto site = event(EventKind::Define, "Port", "GEOGRAPHIC_COORDINATES", VELNOR_TYPE_NUMBER, {{"LONGITUDE", "", 10}});
    auto site2 = std::const_pointer_cast<PropSnap>(site->prop);
    site2->items[0].min = -180;
    site2->items[0].max = 180;
    const ItemSnap longitude = shown(names, site)[0]->prop->items[0];
    // The range is replaced, not converted end by end: -180 + 360 is 180, which would leave the
    // empty range 180 to 180. The value 10 is already east of 0 and stays.
    EXPECT_EQ(longitude.min, 0);
    EXPECT_EQ(longitude.max, 360);
    EXPECT_EQ(longitude.value, 10);
}

// "DRIVER_INFO" goes beside "INFO" (defined, updated, deleted with it); a deleted property is
// deleted under the name the client holds; "Server", INDI devices (they define "DRIVER_INFO"
// themselves) and the properties of devices without a role are left alone, but for "CONNECTION",
// which every device of ours shows with INDI's items.
TEST(IndiNamesForIndiClients, DriverInfoBesideInfoDeletesAndDevicesLeftAlone)
{
    // One translator serves the whole test, so what it has learned carries over from block to
    // block. The later blocks use new device names to start fresh.
    IndiNames names;
    const std::vector<EventPtr> info =
            shown(names, event(EventKind::Define, "Camera", "INFO", VELNOR_TYPE_TEXT,
                               {{"DEVICE_NAME", "Camera"}, {"DEVICE_VERSION", "2.0"}, {"DEVICE_INTERFACE", "2"}}));
    // "INFO" goes out first and unchanged, its companion second.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0]->prop->name, "INFO");
    EXPECT_EQ(info[0]->prop->items.size(), 3u);
    const PropSnap &driver = *info[1]->prop;
    EXPECT_EQ(driver.name, "DRIVER_INFO");
    std::map<std::string, std::string> texts;
    for (const ItemSnap &item : driver.items)
        texts[item.name] = item.text;
    // The device's name fills both "DRIVER_NAME" and "DRIVER_EXEC", so three items of ours become
    // four.
    EXPECT_EQ(texts, (std::map<std::string, std::string>{{"DRIVER_NAME", "Camera"},
                                                         {"DRIVER_EXEC", "Camera"},
                                                         {"DRIVER_VERSION", "2.0"},
                                                         {"DRIVER_INTERFACE", "2"}}));
    // An update may carry just some of the items. The companion then holds their counterparts
    // alone: one item in, one item out. The new bits 6 are 4 + 2, so the camera role that
    // "CCD_BIN" needs below is still there.
    const std::vector<EventPtr> infoUpdate =
            shown(names, event(EventKind::Update, "Camera", "INFO", VELNOR_TYPE_TEXT, {{"DEVICE_INTERFACE", "6"}}));
    ASSERT_EQ(infoUpdate.size(), 2u);
    EXPECT_EQ(infoUpdate[1]->prop->name, "DRIVER_INFO");
    ASSERT_EQ(infoUpdate[1]->prop->items.size(), 1u);
    EXPECT_EQ(infoUpdate[1]->prop->items[0].name, "DRIVER_INTERFACE");

    shown(names, event(EventKind::Define, "Camera", "CCD_BIN", VELNOR_TYPE_NUMBER, {{"HORIZONTAL", "", 1}}));
    const std::vector<EventPtr> gone = shown(names, deletion("Camera", "CCD_BIN"));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]->propertyName, "CCD_BINNING");
    // With the pair forgotten, ourName gives back the name it was asked for.
    EXPECT_EQ(names.ourName("Camera", "CCD_BINNING"), "CCD_BINNING"); // forgotten with the delete
    const std::vector<EventPtr> infoGone = shown(names, deletion("Camera", "INFO"));
    ASSERT_EQ(infoGone.size(), 2u);
    EXPECT_EQ(infoGone[1]->propertyName, "DRIVER_INFO");

    // Our devices define "CONNECTION" before "INFO", INDI's drivers before "DRIVER_INFO": the
    // next definition decides its names.
    struct First
    {
        // For the "Test Device" row, bits is simply the text of an item and not an interface, as
        // the property there is "NUMBERS".
        const char *device, *next, *nextItem, *bits;
        std::vector<std::string> names; // property, first item name, for each event out
    };
    // Four outcomes for a held "CONNECTION". "INFO" marks the device as ours, so "CONNECTED"
    // becomes "CONNECT", with or without a role; "DRIVER_INFO" or an unrelated property leaves our
    // item names as they are. "DRIVER_INFO" is added for "Wheel" alone, which has both an "INFO"
    // and a role.
    const First firsts[] = {
            {"Wheel",
             "INFO",
             "DEVICE_INTERFACE",
             "16",
             {"CONNECTION CONNECT", "INFO DEVICE_INTERFACE", "DRIVER_INFO DRIVER_NAME"}},
            {"Filter Simulator",
             "DRIVER_INFO",
             "DRIVER_INTERFACE",
             "16",
             {"CONNECTION CONNECTED", "DRIVER_INFO DRIVER_INTERFACE"}},
            {"Test Device", "NUMBERS", "A", "1", {"CONNECTION CONNECTED", "NUMBERS A"}},
            // Ours without a role (a power box's bits): INDI's connection items, no "DRIVER_INFO".
            {"Power Box", "INFO", "DEVICE_INTERFACE", "32768", {"CONNECTION CONNECT", "INFO DEVICE_INTERFACE"}},
    };
    for (const First &f : firsts) {
        SCOPED_TRACE(f.device);
        // No event yet: the definition is held, because its item names depend on what the device
        // defines next.
        EXPECT_TRUE(shown(names, event(EventKind::Define, f.device, "CONNECTION", VELNOR_TYPE_SWITCH,
                                       {{"CONNECTED", "Off"}, {"DISCONNECTED", "On"}}))
                            .empty());
        std::vector<std::string> out;
        // The held "CONNECTION" must come out ahead of the definition that released it, so clients
        // see the two in the device's own order.
        for (const EventPtr &e :
             shown(names, event(EventKind::Define, f.device, f.next, VELNOR_TYPE_TEXT, {{f.nextItem, f.bits}})))
            out.push_back(e->prop->name + " " + e->prop->items[0].name);
        EXPECT_EQ(out, f.names);
    }

    // The client connects the device without a role with INDI's item: ours comes back.
    Change connect;
    // This relies on the loop above, where "Power Box" was defined and its connection items were
    // renamed.
    connect.device = "Power Box";
    connect.name = "CONNECTION";
    connect.type = VELNOR_TYPE_SWITCH;
    ItemSnap &on = connect.items.emplace_back();
    on.name = "CONNECT";
    on.sw = true;
    names.toOurs(connect);
    // Read again through connect.items, as toOurs may have replaced the items and left the
    // reference above dangling.
    ASSERT_EQ(connect.items.size(), 1u);
    EXPECT_EQ(connect.items[0].name, "CONNECTED");

    // Left alone (but for their "CONNECTION", a device's properties without a role).
    struct Alone
    {
        const char *device, *infoProperty, *bits;
    };
    // Three reasons to be left alone: "Server" by its name although its bits say camera, "CCD
    // Simulator" because it defines "DRIVER_INFO" itself, "Shutter" because 32768 gives no role.
    for (const Alone &a : {Alone{"Server", "INFO", "2"}, Alone{"CCD Simulator", "DRIVER_INFO", "2"},
                           Alone{"Shutter", "INFO", "32768"}}) {
        SCOPED_TRACE(a.device);
        const std::string itemName = std::string(a.infoProperty) == "INFO" ? "DEVICE_INTERFACE" : "DRIVER_INTERFACE";
        const std::vector<EventPtr> defined = shown(
                names, event(EventKind::Define, a.device, a.infoProperty, VELNOR_TYPE_TEXT, {{itemName, a.bits}}));
        // One event out means that no "DRIVER_INFO" was added.
        EXPECT_EQ(defined.size(), 1u);
        const EventPtr exposure =
                event(EventKind::Define, a.device, "CCD_EXPOSURE", VELNOR_TYPE_NUMBER, {{"EXPOSURE", "", 1}});
        const std::vector<EventPtr> same = shown(names, exposure);
        ASSERT_EQ(same.size(), 1u);
        // Compares the pointers: an event that needs no renaming is passed on as the same object,
        // not as an equal copy.
        EXPECT_EQ(same[0], exposure);
    }
}

namespace {

// Builds a frame as it travels on the bus: four bytes of signature, width and height, the pixels,
// then the metadata text, without padding between them. kind must have at least four characters.
// The pixel count is not checked against the size, which lets the tests below build malformed
// frames.
std::vector<uint8_t> rawFrame(const char *kind, uint32_t width, uint32_t height, const std::vector<uint8_t> &pixels,
                              const std::string &metadata = {})
{
    std::vector<uint8_t> raw(kind, kind + 4);
    // Width and height go low byte first, whatever the machine's own order: 3 is written as 03 00
    // 00 00. Together with the signature the header takes 12 bytes.
    for (uint32_t v : {width, height})
        for (int shift = 0; shift < 32; shift += 8)
            raw.push_back(uint8_t(v >> shift));
    raw.insert(raw.end(), pixels.begin(), pixels.end());
    raw.insert(raw.end(), metadata.begin(), metadata.end());
    return raw;
}

struct ReadFits
{
    int equivalentBitpix = 0;
    std::vector<long> axes;
    std::vector<long> pixels; // as CFITSIO reads them, BZERO applied
    std::map<std::string, std::string> keys;
    std::string error;
};

// Opens the file straight from memory, so the FitsFile must outlive the call. CFITSIO's routines
// return at once when status already holds an error; the calls can therefore run in a row, with
// the first failure kept for the end.
ReadFits readWithCfitsio(const FitsFile &file, const std::vector<std::string> &keys)
{
    ReadFits read;
    void *memory = file.bytes.get();
    size_t size = file.size;
    fitsfile *fits = nullptr;
    int status = 0;
    // No growth step and no reallocation function are given, as the file is just read and the
    // buffer belongs to the FitsFile.
    fits_open_memfile(&fits, "frame.fits", READONLY, &memory, &size, 0, nullptr, &status);
    int naxis = 0;
    long axes[3] = {1, 1, 1};
    // The equivalent type takes BZERO into account: 16-bit samples stored as signed with an offset
    // of 32768 are reported as USHORT_IMG, not SHORT_IMG.
    fits_get_img_equivtype(fits, &read.equivalentBitpix, &status);
    fits_get_img_dim(fits, &naxis, &status);
    fits_get_img_size(fits, 3, axes, &status);
    if (status == 0) {
        // Keeps as many axes as the file has, so a grey image compares as {3, 2} without a
        // trailing 1.
        read.axes.assign(axes, axes + naxis);
        const long count = axes[0] * axes[1] * (naxis == 3 ? axes[2] : 1);
        read.pixels.resize(size_t(count));
        // CFITSIO counts pixels from 1, so this is the first one of the first plane.
        long first[3] = {1, 1, 1};
        fits_read_pix(fits, TLONG, first, count, nullptr, read.pixels.data(), nullptr, &status);
    }
    for (const std::string &key : keys) {
        char value[FLEN_VALUE] = "";
        // A status of its own for each keyword: a missing one is left out of the map and does not
        // count as a failed read.
        int keyStatus = 0;
        fits_read_keyword(fits, key.c_str(), value, nullptr, &keyStatus);
        if (keyStatus == 0)
            read.keys[key] = value;
    }
    if (status) {
        char text[FLEN_STATUS];
        fits_get_errstatus(status, text);
        read.error = text;
    }
    // A separate status again, so that closing does not depend on an earlier error.
    int closeStatus = 0;
    if (fits)
        fits_close_file(fits, &closeStatus);
    return read;
}

} // namespace

// Each RAW kind becomes a FITS file CFITSIO reads back to the same samples (16-bit through
// BZERO, colour as three planes), with the frame's keywords; whole 2880-byte blocks.
TEST(RawFramesAsFits, EachKindReadsBackWithCfitsio)
{
    struct Case
    {
        const char *kind;
        uint32_t width, height;
        std::vector<uint8_t> pixels;
        int bitpix;
        std::vector<long> axes, samples;
    };
    // RAW2 samples come low byte first: d2 04 is 0x04d2 = 1234, and 00 80 is 32768, the first
    // value a signed 16-bit sample could not hold. RAW3 comes pixel by pixel, (10, 20, 30) and
    // (11, 21, 31), and is expected plane by plane: 10, 11, then 20, 21, then 30, 31.
    const Case cases[] = {
            {"RAW1", 3, 2, {0, 1, 2, 127, 128, 255}, BYTE_IMG, {3, 2}, {0, 1, 2, 127, 128, 255}},
            {"RAW2",
             3,
             2,
             {0x00, 0x00, 0x01, 0x00, 0xff, 0x7f, 0x00, 0x80, 0xff, 0xff, 0xd2, 0x04},
             USHORT_IMG,
             {3, 2},
             {0, 1, 32767, 32768, 65535, 1234}},
            {"RAW3", 2, 1, {10, 20, 30, 11, 21, 31}, BYTE_IMG, {2, 1, 3}, {10, 11, 20, 21, 30, 31}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // The last two entries must not damage the header: "bad key" has a space, which a FITS
        // keyword cannot have, and "NAXIS1=99" would contradict the real width, which the check of
        // the axes below would show.
        const std::vector<uint8_t> raw =
                rawFrame(c.kind, c.width, c.height, c.pixels, "EXPTIME=1.5;FILTER=Red Ha;bad key=1;NAXIS1=99;");
        ASSERT_TRUE(isBusRaw(raw.data(), raw.size()));
        const FitsFile fits = busRawToFits(raw.data(), raw.size());
        ASSERT_EQ(fits.error, "");
        EXPECT_EQ(fits.size % 2880, 0u);
        const ReadFits read = readWithCfitsio(fits, {"EXPTIME", "FILTER", "ROWORDER"});
        ASSERT_EQ(read.error, "");
        EXPECT_EQ(read.equivalentBitpix, c.bitpix);
        EXPECT_EQ(read.axes, c.axes);
        EXPECT_EQ(read.pixels, c.samples);
        // Strings are compared as they stand in the header, with quotes and padded to eight
        // characters: "Red Ha" gets two spaces, "TOP-DOWN" fits exactly. "ROWORDER" is not in the
        // metadata, so the conversion adds it.
        EXPECT_EQ(read.keys, (std::map<std::string, std::string>{
                                     {"EXPTIME", "1.5"}, {"FILTER", "'Red Ha  '"}, {"ROWORDER", "'TOP-DOWN'"}}));
    }
}

TEST(RawFramesAsFits, MalformedFramesRefusedWithTheNumbers)
{
    struct Case
    {
        const char *what;
        std::vector<uint8_t> raw;
        const char *error;
    };
    // The first row needs 12 + 4 * 4 * 2 = 44 bytes and has 12 + 31 = 43, one too few. The second
    // has the length it needs and is still refused, as it holds no pixels. In the third, width
    // times height times 3 is more than 64 bits can hold; a product that wrapped round could look
    // small enough to pass.
    const Case cases[] = {
            {"short of pixels", rawFrame("RAW2", 4, 4, std::vector<uint8_t>(31)),
             "a RAW2 frame of 4 x 4 needs 44 bytes, has 43"},
            {"no pixels at all", rawFrame("RAW1", 0, 5, {}), "a RAW1 frame of 0 x 5 needs 12 bytes, has 12"},
            {"huge sizes", rawFrame("RAW3", 0xffffffff, 0xffffffff, {1, 2, 3}), "needs"},
            {"another signature", rawFrame("RAW4", 1, 1, {0}), "not a bus RAW frame"},
            {"shorter than a header", std::vector<uint8_t>{'R', 'A', 'W', '1'}, "not a bus RAW frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const FitsFile fits = busRawToFits(c.raw.data(), c.raw.size());
        EXPECT_NE(fits.error.find(c.error), std::string::npos) << fits.error;
        // A refusal leaves no half-made file behind: either error is set or there are bytes.
        EXPECT_EQ(fits.size, 0u);
    }
}
