#pragma once

// An INDI camera behind the agents' CameraDevice: its first chip for the imager, or its second
// chip (the guide head) for the guider, in INDI's names and with INDI's habits turned into what
// the agents expect of our cameras.
//
//  - Exposures: "CCD_EXPOSURE" "CCD_EXPOSURE_VALUE" (guide head "GUIDER_EXPOSURE"), seconds left
//    while BUSY. OK is told only once the frame has been delivered: an OK before the frame's
//    "CCD1" update ("CCD2" for the guide head) is held until the frame comes, at most
//    kIndiHeldOkSeconds. IDLE after BUSY without a frame and without an abort of ours fails the
//    exposure: ALERT "exposure ended without a frame". An ALERT carries the driver's message
//    without INDI's "[ERROR] " mark. A write the driver does not answer within
//    kIndiAnswerSeconds is ALERT "<device> did not answer". INDI answers a new exposure BUSY
//    first: an OK or IDLE before it is the end of the exposure before, and is not told (nor is
//    the driver's OK of an exposure whose frame we could not use).
//  - Frames: only updates of "CCD1" ("CCD2") with bytes, turned into our formats by IndiFrames
//    with the frame size, binning and depth the device last reported. A frame that cannot be
//    used fails its exposure (ALERT with the reason); a stream frame that cannot be used comes
//    to onFrame with Frame::error set and no bytes. BLOBs are asked for that one property only,
//    never the whole device, so the imager and the guider each get only their chip's frames.
//  - Streams: "STREAMING_EXPOSURE" "STREAMING_EXPOSURE_VALUE", then "CCD_VIDEO_STREAM"
//    "STREAM_ON". INDI streams until told to stop, so the adapter counts the frames and sends
//    "STREAM_OFF" after the count (-1: until stopStream()); frames beyond the count are not
//    delivered. BUSY streaming; the stream's IDLE or OK after BUSY is OK when the count was
//    reached or the stream was stopped by us, ALERT when the driver ended it sooner. The guide
//    head does not stream.
//  - Upload: before each exposure, and as soon as it is seen while one of ours runs, an
//    "UPLOAD_MODE" of "UPLOAD_LOCAL" (set by another client: the frames would stay on the driver's
//    disk) is put back to "UPLOAD_CLIENT" and onWarning says so once; "UPLOAD_BOTH" is left.
//  - Writes: number vectors are written whole, the items not changed completed from the values
//    last known; a property or item the driver lacks is never sent: the write is refused
//    (exposures and streams with ALERT, settings through onWarning) naming what is missing.
//  - Settings: "CCD_FRAME" X, Y, WIDTH, HEIGHT (unbinned), "CCD_BINNING" HOR_BIN, VER_BIN
//    (guide head "GUIDER_FRAME", "GUIDER_BINNING"); formats over "CCD_TRANSFER_FORMAT"
//    ("FORMAT_FITS" "FITS", "FORMAT_XISF" "XISF", "FORMAT_NATIVE" "NATIVE"; none for the guide
//    head), and the stream containers the agent writes over "CCD_STREAM_ENCODER" ("RAW"
//    "RAW_SER", "MJPEG" "JPEG_AVI": the encoder of the stream's frames, with "FORMAT_FITS" for
//    exposures; format() names the container while the encoder still says so); the mode over "CCD_CAPTURE_FORMAT" when
//    it offers two items or more; INDI cameras have no ISO, aperture or shutter choices of ours and never a bulb
//    shutter.
//  - Connection: "CONNECTION" "CONNECT" on and OK, and the exposure property defined (drivers
//    define it only after their connect); connect() writes "CONNECT".
//
// Threads: the strand's, as every role device (RoleDevices.h). Destroy it before the BusView.

#include "modules/agents/roles/RoleDevices.h"
#include "modules/agents/roles/indi/IndiTranslator.h"

#include <memory>
#include <string>

namespace velnor::agents {

// How long an exposure's OK waits for its frame, and a write for the driver's first answer.
inline constexpr double kIndiHeldOkSeconds = 30;
inline constexpr double kIndiAnswerSeconds = 5;

std::unique_ptr<CameraDevice> makeIndiCamera(BusView &bus, const std::string &name, bool guideHead);

// The translator of an INDI camera's mirrors (roles with the camera's): the tables ("CCD_LENS" in
// centimetres from "SCOPE_INFO"'s millimetres, labelled so), and for a camera without a cooler
// switch of its own ("CCD_COOLER") one of ours standing on its temperature, so that the panels
// still turn cooling on:
//  - "ON" is lit while "CCD_TEMPERATURE" is BUSY (reaching the set point) or OK (holding it);
//    the switch reads OK then, IDLE while the temperature is IDLE, ALERT with it;
//  - "ON" written writes the set point: the one last written through this translator, else the
//    temperature now (the camera holds where it is);
//  - "OFF" is refused "<camera> has no cooler switch; set a warmer temperature".
// Once the driver defines its own "CCD_COOLER", that one is shown instead.
std::shared_ptr<IndiTranslator> makeIndiCameraTranslator(const BusView &bus, const std::string &name,
                                                         indi::RoleSet roles);
// The same with the device's properties answered by `lookup`.
std::shared_ptr<IndiTranslator> makeIndiCameraTranslator(const std::string &name, indi::RoleSet roles,
                                                         IndiTranslator::Lookup lookup);

} // namespace velnor::agents
