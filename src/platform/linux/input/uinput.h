// Our layer over the kernel's uinput interface: a virtual input device is
// described once (identity and capabilities) and then fed frames of evdev
// events. A device that offers force feedback either hears what programs ask
// of its motors as rumble strengths, or leaves their requests to its owner,
// who answers each one. The backend is the seam: the kernel's /dev/uinput in
// the host, a recording one in tests. Only the kernel's own uinput records
// cross this header.
#pragma once

#include "src/core/utility.h"

#include <linux/uinput.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platf::uinput {

// One evdev event without its time stamp (the kernel stamps it).
struct event_t {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  bool operator==(const event_t &) const = default;
};

struct abs_axis_t {
  std::uint16_t code = 0;
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t resolution = 0;  // units per mm (per radian for tilt); 0: not given
  std::int32_t fuzz = 0;        // noise the system may filter out
  std::int32_t flat = 0;        // the dead zone around the centre
  std::int32_t value = 0;       // where it stands until the first event
  bool operator==(const abs_axis_t &) const = default;
};

// What a device shows the system: identity and every event code it may send.
struct device_desc_t {
  std::string name;
  std::uint16_t bustype = 0;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t version = 0;
  std::vector<std::uint16_t> keys;        // EV_KEY codes
  std::vector<std::uint16_t> relative;    // EV_REL codes
  std::vector<abs_axis_t> absolute;       // EV_ABS axes
  std::vector<std::uint16_t> properties;  // INPUT_PROP_* bits
  // EV_FF codes (FF_RUMBLE, FF_GAIN, ...): programs may upload and play such
  // effects, up to `ff_effects_max` of them at a time.
  std::vector<std::uint16_t> force_feedback;
  std::uint16_t ff_effects_max = 10;
  bool operator==(const device_desc_t &) const = default;
};

// The strengths of a device's two motors, 0..0xFFFF each, whenever the
// effects that play change them. Called on a thread of the backend's.
using rumble_handler_t = std::function<void(std::uint16_t strong, std::uint16_t weak)>;

// A live virtual device; destroying it removes it from the system.
class device_t {
public:
  virtual ~device_t() = default;
  // One frame, ending with its SYN_REPORT, handed over in one write; true
  // when every event of it was taken. A failed write is logged once per device.
  virtual bool write(std::span<const event_t> frame) = 0;
  // The device's /dev/input/event* node when known, empty otherwise.
  virtual std::string devnode() const = 0;

  // The force feedback of a device made without a rumble handler, for its
  // owner to answer, from one thread at a time. Programs' requests arrive as
  // events: EV_FF for plays (the code an effect id, the value a count),
  // FF_GAIN and FF_AUTOCENTER; EV_UINPUT UI_FF_UPLOAD and UI_FF_ERASE with a
  // request id as value, which the program waits for until it is ended.
  //
  // Up to out.size() whole events queued for the device, without waiting;
  // 0 when there are none or reading failed.
  virtual std::size_t read_feedback(std::span<event_t> out) = 0;
  // The upload or erasure behind a request id; false when it cannot be had.
  virtual bool begin_upload(std::uint32_t request_id, uinput_ff_upload &upload) = 0;
  virtual bool begin_erase(std::uint32_t request_id, uinput_ff_erase &erase) = 0;
  // Ends a begun request with its retval (0, or a negative errno value):
  // the program's call returns with it.
  virtual void end_upload(const uinput_ff_upload &upload) = 0;
  virtual void end_erase(const uinput_ff_erase &erase) = 0;
};

class backend_t {
public:
  virtual ~backend_t() = default;
  // A new device, or the reason it could not be made (a text for the log).
  // A device with force feedback reports its motors to `on_rumble` until
  // it is destroyed; without a handler its owner answers the requests.
  virtual util::expected_t<std::unique_ptr<device_t>> create(const device_desc_t &desc,
                                                             rumble_handler_t on_rumble) = 0;
};

// The kernel's uinput device node at `path`. Safe to use from several threads.
std::shared_ptr<backend_t> make_kernel_backend(std::string path = "/dev/uinput");

} // namespace platf::uinput
