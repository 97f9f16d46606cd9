#include "modules/agents/roles/indi/IndiCamera.h"

#include "modules/agents/roles/DeviceRole.h"

#include "indi/IndiTables.h"
#include "modules/agents/roles/indi/IndiFrames.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace velnor::agents {

namespace {

namespace indi = velnor::indi;

// INDI's property and item for one of ours, from the shared tables.
struct IndiName
{
    std::string property, item;
};

IndiName indiName(indi::Role role, std::string_view ourProperty, std::string_view ourItem)
{
    const std::optional<indi::Match> match = indi::toIndiName(role, ourProperty, ourItem);
    if (!match)
        return {};
    return {std::string(match->property), match->item};
}

const char *const kUploadMode = "UPLOAD_MODE";
const char *const kUploadLocal = "UPLOAD_LOCAL";
const char *const kUploadClient = "UPLOAD_CLIENT";
const char *const kVideoStream = "CCD_VIDEO_STREAM";
const char *const kStreamOn = "STREAM_ON";
const char *const kStreamOff = "STREAM_OFF";
const char *const kStreamFrame = "CCD_STREAM_FRAME";
const char *const kCaptureFormat = "CCD_CAPTURE_FORMAT";
const char *const kNoFrame = "exposure ended without a frame";

class IndiCamera final : public CameraDevice, public BusView::Listener
{
public:
    IndiCamera(BusView &bus, const std::string &name, bool guideHead)
        : bus_(bus)
        , strand_(bus.strand())
        , name_(name)
        , guideHead_(guideHead)
        , role_(guideHead ? indi::Role::GuideHead : indi::Role::Camera)
        , exposure_(indiName(role_, "CCD_EXPOSURE", "EXPOSURE"))
        , abort_(indiName(role_, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE"))
        , image_(indiName(role_, "CCD_IMAGE", "IMAGE"))
        , streaming_(indiName(indi::Role::Camera, "CCD_STREAMING", "EXPOSURE"))
        , frameProperty_(indiName(role_, "CCD_FRAME", "LEFT").property)
        , binProperty_(indiName(role_, "CCD_BIN", "HORIZONTAL").property)
        , infoProperty_(indiName(role_, "CCD_INFO", "WIDTH").property)
    {
        for (const char *item : {"LEFT", "TOP", "WIDTH", "HEIGHT"})
            frameItems_.push_back(indiName(role_, "CCD_FRAME", item).item);
        for (const char *item : {"HORIZONTAL", "VERTICAL"})
            binItems_.push_back(indiName(role_, "CCD_BIN", item).item);
        for (const char *item : {"WIDTH", "HEIGHT", "BITS_PER_PIXEL"})
            infoItems_.push_back(indiName(role_, "CCD_INFO", item).item);
        connected_ = connected();
        bus_.addListener(this);
        bus_.enableBlobs(name_, image_.property);
    }
    ~IndiCamera() override
    {
        bus_.removeListener(this);
        for (Strand::TimerId timer : {exposureState_.answerTimer, exposureState_.okTimer, streamState_.answerTimer})
            if (timer)
                strand_.cancel(timer);
    }

    const std::string &name() const override { return name_; }

    // ---- exposures -----------------------------------------------------------------------------

    void expose(double seconds) override
    {
        keepUploadAtClient();
        // An exposure aborted before the driver said BUSY for it is still to be answered (BUSY, then
        // the abort's end): neither answer is this exposure's.
        staleAnswers_ = exposureState_.active && exposureState_.aborted && !exposureState_.busy;
        endExposure();
        std::string lacking;
        if (!writeNumbers(exposure_.property, {{exposure_.item, seconds}}, lacking)) {
            if (onExposure)
                onExposure(VELNOR_STATE_ALERT, 0, lacking);
            return;
        }
        exposureState_.active = true;
        exposureState_.answerTimer = strand_.postAfter(kIndiAnswerSeconds, [this] {
            exposureState_.answerTimer = 0;
            if (!exposureState_.active)
                return;
            endExposure();
            if (onExposure)
                onExposure(VELNOR_STATE_ALERT, 0, name_ + " did not answer");
        });
    }

    void abort() override
    {
        if (exposureState_.active) {
            exposureState_.aborted = true;
            // The OK held for a frame is dropped: the exposure ends with the driver's answer to the abort.
            cancel(exposureState_.okTimer);
            exposureState_.okHeld = false;
        }
        if (hasItem(abort_.property, abort_.item))
            bus_.writeSwitch(name_, abort_.property, abort_.item);
        if (streamState_.active)
            stopStream();
    }

    // ---- streams -------------------------------------------------------------------------------

    void stream(double seconds, int count) override
    {
        auto refuse = [this](const std::string &reason) {
            if (onStream)
                onStream(VELNOR_STATE_ALERT, reason);
        };
        if (guideHead_) {
            refuse(name_ + "'s guide head cannot stream");
            return;
        }
        if (!hasItem(kVideoStream, kStreamOn) || !hasItem(kVideoStream, kStreamOff)) {
            refuse(name_ + " has no " + kVideoStream + " " + kStreamOn);
            return;
        }
        std::string lacking;
        if (!writeNumbers(streaming_.property, {{streaming_.item, seconds}}, lacking)) {
            refuse(lacking);
            return;
        }
        cancel(streamState_.answerTimer);
        streamState_ = {};
        streamState_.active = true;
        streamState_.count = count;
        bus_.writeSwitch(name_, kVideoStream, kStreamOn);
        streamState_.answerTimer = strand_.postAfter(kIndiAnswerSeconds, [this] {
            streamState_.answerTimer = 0;
            if (!streamState_.active || streamState_.busy)
                return;
            streamState_.active = false;
            if (onStream)
                onStream(VELNOR_STATE_ALERT, name_ + " did not answer");
        });
    }

    void stopStream() override
    {
        if (guideHead_ || !hasItem(kVideoStream, kStreamOff))
            return;
        streamState_.stopped = true;
        bus_.writeSwitch(name_, kVideoStream, kStreamOff);
    }

    // ---- settings ------------------------------------------------------------------------------

    void setFrame(int x, int y, int width, int height) override
    {
        std::string lacking;
        if (!writeNumbers(frameProperty_,
                          {{frameItems_[0], x}, {frameItems_[1], y}, {frameItems_[2], width}, {frameItems_[3], height}},
                          lacking))
            warn(lacking + "; the subframe was not set");
    }

    void setBinning(int horizontal, int vertical) override
    {
        std::string lacking;
        if (!writeNumbers(binProperty_, {{binItems_[0], horizontal}, {binItems_[1], vertical}}, lacking))
            warn(lacking + "; the binning was not set");
    }

    void setFormat(const std::string &format) override
    {
        const std::optional<indi::Match> match =
                guideHead_ ? std::nullopt : indi::toIndiName(role_, "CCD_IMAGE_FORMAT", format);
        const std::string property = match ? std::string(match->property) : std::string();
        if (!match || !hasItem(property, match->item)) {
            warn(name_ + (guideHead_ ? "'s guide head has no formats" : " has no format " + format) +
                 "; the format was not set");
            return;
        }
        if (property == transferFormat()) {
            streamFormat_.clear();
            bus_.writeSwitch(name_, property, match->item);
            return;
        }
        // A stream container: the driver's encoder for the stream's frames, FITS for exposures.
        streamFormat_ = format;
        bus_.writeSwitch(name_, property, match->item);
        const std::string fits = indiName(role_, "CCD_IMAGE_FORMAT", "FITS").item;
        if (const PropertySnapshot *transfer = this->property(transferFormat());
            transfer && transfer->item(fits) && transfer->onItem() != fits)
            bus_.writeSwitch(name_, transferFormat(), fits);
    }

    std::vector<std::string> formats() const override
    {
        std::vector<std::string> out;
        for (const std::string &name : {transferFormat(), streamEncoder()}) {
            const PropertySnapshot *p = guideHead_ ? nullptr : property(name);
            if (!p)
                continue;
            for (const ItemSnapshot &item : p->items)
                if (const std::string ours = ourFormat(name, item.name); !ours.empty())
                    out.push_back(ours);
        }
        return out;
    }

    std::string format() const override
    {
        if (guideHead_)
            return {};
        // A stream container chosen here, as long as the driver's encoder still says so.
        if (const PropertySnapshot *encoder = property(streamEncoder());
            encoder && !streamFormat_.empty() && ourFormat(streamEncoder(), encoder->onItem()) == streamFormat_)
            return streamFormat_;
        const PropertySnapshot *p = property(transferFormat());
        return p ? ourFormat(transferFormat(), p->onItem()) : std::string();
    }

    bool bulb() const override { return false; }
    Frame frameOf(const ItemSnapshot &blob, bool stream) const override
    {
        Frame frame = translate(blob);
        frame.stream = stream;
        return frame;
    }

    std::string geometry() const override
    {
        const Geometry g = frameGeometry();
        char text[120];
        std::snprintf(text, sizeof text, "%dx%d %d,%d %dx%d", g.binX, g.binY, g.left, g.top, g.width, g.height);
        return text;
    }

    Geometry frameGeometry() const override
    {
        Geometry g;
        g.sensorWidth = int(number(infoProperty_, infoItems_[0]));
        g.sensorHeight = int(number(infoProperty_, infoItems_[1]));
        g.left = int(number(frameProperty_, frameItems_[0]));
        g.top = int(number(frameProperty_, frameItems_[1]));
        g.width = int(number(frameProperty_, frameItems_[2], g.sensorWidth));
        g.height = int(number(frameProperty_, frameItems_[3], g.sensorHeight));
        g.binX = std::max(1, int(number(binProperty_, binItems_[0], 1)));
        g.binY = std::max(1, int(number(binProperty_, binItems_[1], 1)));
        return g;
    }

    // ---- connection ----------------------------------------------------------------------------

    // Connected, and able to expose: a driver defines its exposure property only after its
    // connect, so a camera that came back is not exposed before it is there.
    bool connected() const override
    {
        const PropertySnapshot *p = property(std::string(indi::connectionProperty));
        const ItemSnapshot *on = p ? p->item(std::string(indi::indiConnect)) : nullptr;
        return on && on->on && p->state == VELNOR_STATE_OK && property(exposure_.property);
    }

    void connect() override
    {
        bus_.writeSwitch(name_, std::string(indi::connectionProperty), std::string(indi::indiConnect));
    }

    // ---- choices -------------------------------------------------------------------------------

    std::string choiceProblem(Choice choice, const std::string &value) const override
    {
        const PropertySnapshot *p = choice == Choice::Mode && !guideHead_ ? property(kCaptureFormat) : nullptr;
        // A mode with one item is no choice: INDI cameras define one for their single format.
        if (!p || p->items.size() < 2)
            return name_ + " has no " + choiceWord(choice) + " choice";
        if (!findChoice(*p, value))
            return std::string(choiceWord(choice)) + " \"" + value + "\" is not a choice of " + name_;
        return {};
    }
    void choose(Choice choice, const std::string &value, ChoiceDone done) override
    {
        if (const std::string problem = choiceProblem(choice, value); !problem.empty()) {
            done(false, problem);
            return;
        }
        const PropertySnapshot *p = property(kCaptureFormat);
        const ItemSnapshot *item = findChoice(*p, value);
        if (item->on && p->state == VELNOR_STATE_OK) {
            done(true, {});
            return;
        }
        // A choice asked again before the camera answered the one before: the earlier asker hears no more.
        modeDone_ = std::move(done);
        bus_.writeSwitch(name_, kCaptureFormat, item->name);
    }

private:
    struct ExposureState
    {
        bool active = false;  // an exposure of ours is running
        bool busy = false;    // the driver said BUSY for it
        bool framed = false;  // its frame was delivered
        bool aborted = false; // we aborted it
        bool okHeld = false;  // the driver said OK before the frame
        std::string okMessage;
        Strand::TimerId answerTimer = 0, okTimer = 0;
    };
    struct StreamState
    {
        bool active = false;  // a stream of ours is on or asked for
        bool busy = false;    // the driver said BUSY for it
        bool stopped = false; // we asked it to stop (the count reached, or stopStream)
        int count = 0;        // frames wanted; -1 until stopped
        int received = 0;
        Strand::TimerId answerTimer = 0;
    };

    static const std::string &transferFormat()
    {
        static const std::string name = indiName(indi::Role::Camera, "CCD_IMAGE_FORMAT", "FITS").property;
        return name;
    }

    static const std::string &streamEncoder()
    {
        static const std::string name = indiName(indi::Role::Camera, "CCD_IMAGE_FORMAT", "RAW_SER").property;
        return name;
    }

    // Our format name of a transfer format or stream encoder item, "" for one we have no name for.
    std::string ourFormat(const std::string &property, const std::string &indiItem) const
    {
        const std::optional<indi::Match> match = indi::fromIndiName(role_, property, indiItem);
        return match ? std::string(match->pair->ours) : std::string();
    }

    const PropertySnapshot *property(const std::string &name) const
    {
        const DeviceSnapshot *device = bus_.device(name_);
        return device ? device->property(name) : nullptr;
    }
    bool hasItem(const std::string &property, const std::string &item) const
    {
        const PropertySnapshot *p = this->property(property);
        return p && p->item(item);
    }
    double number(const std::string &property, const std::string &item, double missing = 0) const
    {
        const PropertySnapshot *p = this->property(property);
        const ItemSnapshot *i = p ? p->item(item) : nullptr;
        return i ? i->value : missing;
    }

    // Writes a number vector whole: `values` over the values last known of the other items. False,
    // with what the device lacks in `lacking`, when the property or one of the items is not there.
    bool writeNumbers(const std::string &name, const std::vector<std::pair<std::string, double>> &values,
                      std::string &lacking)
    {
        const PropertySnapshot *p = property(name);
        if (!p || p->type != VELNOR_TYPE_NUMBER) {
            lacking = name_ + " has no " + name;
            return false;
        }
        for (const auto &[item, value] : values)
            if (!p->item(item)) {
                lacking = name_ + " has no " + name + " " + item;
                return false;
            }
        std::vector<std::pair<std::string, double>> whole;
        for (const ItemSnapshot &item : p->items) {
            const auto given = std::find_if(values.begin(), values.end(),
                                            [&](const auto &value) { return value.first == item.name; });
            whole.emplace_back(item.name, given != values.end() ? given->second : item.value);
        }
        bus_.writeNumbers(name_, name, whole);
        return true;
    }

    void warn(const std::string &message)
    {
        if (onWarning)
            onWarning(message);
    }

    void cancel(Strand::TimerId &timer)
    {
        if (timer)
            strand_.cancel(timer);
        timer = 0;
    }

    // Frames kept on the driver's disk never reach the agent: another client's "UPLOAD_LOCAL" is
    // put back before an exposure, once until the driver has answered.
    void keepUploadAtClient()
    {
        const PropertySnapshot *p = property(kUploadMode);
        const ItemSnapshot *local = p ? p->item(kUploadLocal) : nullptr;
        if (!local || !local->on || !p->item(kUploadClient) || uploadFixAsked_)
            return;
        uploadFixAsked_ = true;
        bus_.writeSwitch(name_, kUploadMode, kUploadClient);
        warn(name_ + " was set to keep its frames on its own disk (" + kUploadLocal + "); set back to " +
             kUploadClient + " so that they reach the agent");
    }

    void endExposure()
    {
        cancel(exposureState_.answerTimer);
        cancel(exposureState_.okTimer);
        exposureState_ = {};
    }

    // `driverEndsLater`: the driver still ends the exposure it ran (OK after a frame we could not
    // use); that end is not told, nor taken for the end of the exposure asked next.
    void failExposure(const std::string &reason, bool driverEndsLater = false)
    {
        endedByUs_ = driverEndsLater && exposureState_.busy;
        endExposure();
        if (onExposure)
            onExposure(VELNOR_STATE_ALERT, 0, reason);
    }

    // ---- what the device reports -----------------------------------------------------------------

    void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override
    {
        if (device.name != name_)
            return;
        if (property.name == image_.property)
            bus_.enableBlobs(name_, image_.property); // the device came (back): its frames are asked for again
        changed(property, true, {});
    }
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override
    {
        if (device.name == name_)
            changed(property, false, message);
    }
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override
    {
        if (device.name == name_ && (property.name == indi::connectionProperty || property.name == exposure_.property))
            connectionChanged();
    }

    void changed(const PropertySnapshot &property, bool defined, const std::string &message)
    {
        if (property.name == indi::connectionProperty || (defined && property.name == exposure_.property)) {
            connectionChanged();
        } else if (defined) {
            return; // definitions and replays carry no news of an exposure, a stream or a frame
        } else if (property.name == exposure_.property) {
            exposureChanged(property, message);
        } else if (property.name == image_.property) {
            imageChanged(property);
        } else if (property.name == kVideoStream) {
            streamChanged(property, message);
        } else if (property.name == kUploadMode) {
            uploadFixAsked_ = false;
            // Set while our exposure runs: put back before the driver ends it, or its frame stays on
            // the driver's disk and never comes.
            if (exposureState_.active)
                keepUploadAtClient();
        } else if (property.name == kCaptureFormat && modeDone_ &&
                   (property.state == VELNOR_STATE_OK || property.state == VELNOR_STATE_ALERT)) {
            ChoiceDone done = std::move(modeDone_);
            modeDone_ = nullptr;
            if (property.state == VELNOR_STATE_OK)
                done(true, {});
            else
                done(false, name_ + ": " + (message.empty() ? property.name + " refused" : driverReason(message)));
        }
    }

    void connectionChanged()
    {
        const bool now = connected();
        if (now == connected_)
            return;
        connected_ = now;
        if (!now) {
            // What was running ends with the connection; the agent hears of it through onConnection.
            endExposure();
            cancel(streamState_.answerTimer);
            streamState_ = {};
        }
        if (onConnection)
            onConnection(now);
    }

    void exposureChanged(const PropertySnapshot &property, const std::string &message)
    {
        ExposureState &e = exposureState_;
        if (staleAnswers_) {
            // The driver answers in order: up to its end, every update is the aborted exposure's.
            staleAnswers_ = property.state == VELNOR_STATE_BUSY;
            return;
        }
        cancel(e.answerTimer);
        const ItemSnapshot *item = property.item(exposure_.item);
        const double left = item ? item->value : 0;
        if (property.state == VELNOR_STATE_BUSY) {
            endedByUs_ = false;
        } else if (property.state != VELNOR_STATE_ALERT && (!e.active || !e.busy) && (endedByUs_ || e.active)) {
            // The end of an exposure before this one (INDI answers a new exposure BUSY first).
            endedByUs_ = false;
            return;
        }
        switch (property.state) {
        case VELNOR_STATE_BUSY:
            if (e.active)
                e.busy = true;
            if (onExposure)
                onExposure(VELNOR_STATE_BUSY, left, message);
            return;
        case VELNOR_STATE_OK:
            if (e.active && !e.framed && !e.aborted) {
                // The frame is still on its way: the agents take OK as "the frame is here".
                if (!e.okHeld) {
                    e.okHeld = true;
                    e.okMessage = message;
                    e.okTimer = strand_.postAfter(kIndiHeldOkSeconds, [this] {
                        exposureState_.okTimer = 0;
                        failExposure(kNoFrame);
                    });
                }
                return;
            }
            break;
        case VELNOR_STATE_IDLE:
            if (e.active && e.busy && !e.framed && !e.aborted) {
                failExposure(kNoFrame);
                return;
            }
            break;
        case VELNOR_STATE_ALERT: failExposure(driverReason(message)); return;
        }
        if (e.active && (e.busy || e.aborted))
            endExposure();
        if (onExposure)
            onExposure(property.state, left, message);
    }

    IndiFrameSource frameSource() const
    {
        IndiFrameSource source;
        source.device = QString::fromStdString(name_);
        source.frameWidth = int(number(frameProperty_, frameItems_[2]));
        source.frameHeight = int(number(frameProperty_, frameItems_[3]));
        source.binX = int(number(binProperty_, binItems_[0], 1));
        source.binY = int(number(binProperty_, binItems_[1], 1));
        source.bitsPerPixel = int(number(infoProperty_, infoItems_[2]));
        source.streamWidth = int(number(kStreamFrame, "WIDTH"));
        source.streamHeight = int(number(kStreamFrame, "HEIGHT"));
        return source;
    }

    // The frame of a BLOB update in our format; the bytes are shared, not copied, when they stay as they came.
    Frame translate(const ItemSnapshot &blob) const
    {
        Frame frame;
        const QByteArray sent = QByteArray::fromRawData(reinterpret_cast<const char *>(blob.bytes->data()),
                                                        qsizetype(blob.bytes->size()));
        const IndiFrame translated = IndiFrames::fromIndi(sent, QString::fromStdString(blob.blobFormat), frameSource());
        if (!translated) {
            frame.error = translated.error.toStdString();
            return frame;
        }
        frame.format = translated.format.toStdString();
        if (translated.bytes.constData() == sent.constData() && translated.bytes.size() == sent.size()) {
            frame.bytes = blob.bytes;
        } else {
            // The translated frame (wrapped or inflated) is kept as it was made; it keeps the bytes it
            // came from too, in case it points into them.
            const auto made =
                    std::make_shared<const std::pair<QByteArray, FrameBytesPtr>>(translated.bytes, blob.bytes);
            frame.bytes = std::make_shared<const FrameBytes>(
                    made, reinterpret_cast<const uint8_t *>(made->first.constData()), size_t(made->first.size()));
        }
        return frame;
    }

    static bool isStreamFormat(const std::string &format) { return format == ".stream" || format == ".stream_jpg"; }

    void imageChanged(const PropertySnapshot &property)
    {
        const ItemSnapshot *blob = nullptr;
        for (const ItemSnapshot &item : property.items)
            if (item.bytes && !item.bytes->empty()) {
                blob = &item;
                break;
            }
        if (!blob)
            return;
        StreamState &s = streamState_;
        if (s.active || isStreamFormat(blob->blobFormat)) {
            // Frames beyond the count, sent before the driver took our STREAM_OFF, are none of the stream's.
            if (!s.active || (s.count >= 0 && s.received >= s.count))
                return;
            ++s.received;
            Frame frame = translate(*blob);
            frame.stream = true;
            if (s.count >= 0 && s.received >= s.count)
                stopStream();
            if (onFrame)
                onFrame(frame);
            return;
        }
        Frame frame = translate(*blob);
        ExposureState &e = exposureState_;
        if (!e.active) {
            // Another client's exposure, or one the driver started itself: handed on as our cameras do.
            if (onFrame)
                onFrame(frame);
            return;
        }
        if (!frame.error.empty()) {
            failExposure(frame.error, !e.okHeld);
            return;
        }
        e.framed = true;
        const bool okHeld = e.okHeld;
        const std::string okMessage = e.okMessage;
        if (okHeld)
            endExposure();
        if (onFrame)
            onFrame(frame);
        if (okHeld && onExposure)
            onExposure(VELNOR_STATE_OK, 0, okMessage);
    }

    void streamChanged(const PropertySnapshot &property, const std::string &message)
    {
        StreamState &s = streamState_;
        cancel(s.answerTimer);
        const auto tell = [this](velnor_property_state state, const std::string &text) {
            if (onStream)
                onStream(state, text);
        };
        switch (property.state) {
        case VELNOR_STATE_BUSY:
            if (s.active)
                s.busy = true;
            tell(VELNOR_STATE_BUSY, message);
            return;
        case VELNOR_STATE_ALERT:
            s.active = false;
            tell(VELNOR_STATE_ALERT, driverReason(message));
            return;
        case VELNOR_STATE_IDLE:
        case VELNOR_STATE_OK: break;
        }
        // INDI ends a stream IDLE: after BUSY that is the stream's end.
        if (s.active && !s.busy && !s.stopped)
            return; // not started yet
        const bool cutShort = s.active && !s.stopped && (s.count < 0 || s.received < s.count);
        const int received = s.received, count = s.count;
        s.active = false;
        if (!cutShort) {
            tell(VELNOR_STATE_OK, message);
            return;
        }
        char text[160];
        if (count < 0)
            std::snprintf(text, sizeof text, "%s ended the stream after %d frames", name_.c_str(), received);
        else
            std::snprintf(text, sizeof text, "%s ended the stream after %d of %d frames", name_.c_str(), received,
                          count);
        tell(VELNOR_STATE_ALERT,
             message.empty() ? std::string(text) : std::string(text) + ": " + driverReason(message));
    }

    BusView &bus_;
    Strand &strand_;
    const std::string name_;
    const bool guideHead_;
    const indi::Role role_;
    const IndiName exposure_, abort_, image_, streaming_;
    const std::string frameProperty_, binProperty_, infoProperty_;
    std::vector<std::string> frameItems_, binItems_, infoItems_;

    bool connected_ = false;      // as last told through onConnection
    bool uploadFixAsked_ = false; // UPLOAD_CLIENT written, the driver's answer not yet heard
    bool endedByUs_ = false;      // an exposure failed here after BUSY; the driver's own end is still to come
    bool staleAnswers_ = false;   // an exposure aborted before its BUSY is still to be answered
    ExposureState exposureState_;
    StreamState streamState_;
    ChoiceDone modeDone_;      // a mode written and not yet answered
    std::string streamFormat_; // the stream container chosen ("RAW_SER", "JPEG_AVI"), "" for none
};

// ---- the mirrors' translator ---------------------------------------------------------------------

// A camera's mirrors in our names; its cooler switch stands on the temperature where the driver
// has no switch of its own (see makeIndiCameraTranslator).
class IndiCameraTranslator final : public IndiTranslator
{
public:
    using IndiTranslator::IndiTranslator;

    PropertySnapshot toOurs(const PropertySnapshot &deviceProperty) const override
    {
        PropertySnapshot ours = IndiTranslator::toOurs(deviceProperty);
        // INDI's lens labels name its millimetres; the values here are centimetres.
        if (ours.name == kOurLens)
            for (ItemSnapshot &item : ours.items)
                if (const size_t at = item.label.find("(mm)"); at != std::string::npos)
                    item.label.replace(at, 4, "(cm)");
        return ours;
    }

    std::vector<std::string> ourNames(const std::string &deviceProperty) const override
    {
        // A capture format with one item is no choice: no mode control for it.
        if (deviceProperty == kCaptureFormat) {
            const PropertySnapshot *formats = this->deviceProperty(deviceProperty);
            if (formats && formats->items.size() < 2)
                return {};
        }
        std::vector<std::string> names = IndiTranslator::ourNames(deviceProperty);
        if (standsInForCooler(deviceProperty) && !names.empty())
            names.push_back(kOurCooler);
        return names;
    }

    PropertySnapshot toOursAs(const PropertySnapshot &deviceProperty, const std::string &ours) const override
    {
        if (ours == kOurCooler && standsInForCooler(deviceProperty.name))
            return coolerOf(deviceProperty);
        return IndiTranslator::toOursAs(deviceProperty, ours);
    }

    DeviceWrite toDevice(const PropertySnapshot &deviceProperty, const BusView::Request &ours) const override
    {
        if (ours.property == kOurCooler && standsInForCooler(deviceProperty.name))
            return coolerWrite(deviceProperty, ours);
        DeviceWrite write = IndiTranslator::toDevice(deviceProperty, ours);
        if (write.refusal.empty() && ours.property == kOurTemperature)
            for (const BusView::Request::Item &item : ours.items)
                if (item.name == kOurTemperatureItem)
                    setPoint_ = item.number;
        return write;
    }

private:
    static constexpr const char *kOurLens = "CCD_LENS";
    static constexpr const char *kOurCooler = "CCD_COOLER";
    static constexpr const char *kOurTemperature = "CCD_TEMPERATURE";
    static constexpr const char *kOurTemperatureItem = "TEMPERATURE";

    static const IndiName &indiCooler()
    {
        static const IndiName name = agents::indiName(indi::Role::Camera, kOurCooler, "ON");
        return name;
    }
    static const IndiName &indiTemperature()
    {
        static const IndiName name = agents::indiName(indi::Role::Camera, kOurTemperature, kOurTemperatureItem);
        return name;
    }

    bool standsInForCooler(const std::string &deviceProperty) const
    {
        return (roles() & indi::roleBit(indi::Role::Camera)) && deviceProperty == indiTemperature().property &&
               !defines(indiCooler().property);
    }

    PropertySnapshot coolerOf(const PropertySnapshot &temperature) const
    {
        const bool on = temperature.state == VELNOR_STATE_BUSY || temperature.state == VELNOR_STATE_OK;
        PropertySnapshot cooler =
                standInChoice(temperature, kOurCooler, "Cooler", {{"ON", "On", on}, {"OFF", "Off", !on}});
        cooler.state = temperature.state == VELNOR_STATE_BUSY ? VELNOR_STATE_OK : temperature.state;
        return cooler;
    }

    DeviceWrite coolerWrite(const PropertySnapshot &temperature, const BusView::Request &ours) const
    {
        const auto chosen = std::find_if(ours.items.begin(), ours.items.end(),
                                         [](const BusView::Request::Item &item) { return item.on; });
        DeviceWrite refused;
        if (chosen == ours.items.end())
            refused.refusal = ours.property + " of " + device() + " is a choice: turn one item on";
        else if (chosen->name == "OFF")
            refused.refusal = device() + " has no cooler switch; set a warmer temperature";
        else if (chosen->name != "ON")
            refused.refusal = device() + " has nothing for " + ours.property + " " + chosen->name;
        if (!refused.refusal.empty())
            return refused;
        double setPoint = 0;
        if (setPoint_) {
            setPoint = *setPoint_;
        } else {
            const PropertySnapshot now = translate(temperature, kOurTemperature);
            const ItemSnapshot *item = now.item(kOurTemperatureItem);
            if (!item) {
                refused.refusal = device() + " has no " + indiTemperature().property + " " + indiTemperature().item;
                return refused;
            }
            setPoint = item->value;
        }
        return toDevice(
                temperature,
                {ours.device, kOurTemperature, VELNOR_TYPE_NUMBER, {numberItem(kOurTemperatureItem, setPoint)}});
    }

    mutable std::optional<double> setPoint_; // °C, the last written through this translator
};

} // namespace

std::unique_ptr<CameraDevice> makeIndiCamera(BusView &bus, const std::string &name, bool guideHead)
{
    return std::make_unique<IndiCamera>(bus, name, guideHead);
}

std::shared_ptr<IndiTranslator> makeIndiCameraTranslator(const BusView &bus, const std::string &name,
                                                         indi::RoleSet roles)
{
    return std::make_shared<IndiCameraTranslator>(bus, name, roles);
}

std::shared_ptr<IndiTranslator> makeIndiCameraTranslator(const std::string &name, indi::RoleSet roles,
                                                         IndiTranslator::Lookup lookup)
{
    return std::make_shared<IndiCameraTranslator>(name, roles, std::move(lookup));
}

} // namespace velnor::agents
