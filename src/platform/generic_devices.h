// A session's generic devices: the joysticks and wheels its client mirrors on
// the host, driven by frames (src/platform/generic_frame.h). The platform
// input makes one set per session when controller input is on
// (platf::input_raw_t::make_generic_devices); the input core hands it every
// frame that passes its packet checks and stops it when the session's input
// is reset.
#pragma once

#include "src/platform/generic_frame.h"

#include <functional>

namespace platf::generic {

// Called on the devices' own worker thread with every frame towards the
// client; must be safe to call from there.
using frame_callback_t = std::function<void(const zvq_gd_frame &frame)>;

class devices {
public:
  devices() = default;
  devices(const devices &) = delete;
  devices &operator=(const devices &) = delete;
  // Stops, then destroys every device without notices.
  virtual ~devices() = default;

  // On the caller's thread (the control stream's): queues a frame for the
  // worker, starting it with the first frame; a frame with a bad header, or
  // any frame after stop, is dropped. Never waits for device work.
  virtual void submit(const zvq_gd_frame &frame) = 0;

  // Acts once: drops what is queued and ends the worker (joined), which
  // destroys every device without notices. Not from the worker or the frame
  // callback.
  virtual void stop() = 0;
};

} // namespace platf::generic
