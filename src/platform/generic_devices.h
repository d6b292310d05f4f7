// A session's generic devices: the joysticks and wheels its client mirrors on
// the host, driven by frames (src/platform/generic_frame.h). The input core
// makes one per session when controller input is on, hands it every frame
// that passes its packet checks and stops it when the session's input is reset.
#pragma once

#include "src/platform/generic_frame.h"

#include <functional>
#include <memory>

namespace platf::generic {

class devices {
public:
  // Called on the devices' own worker thread with every frame towards the
  // client; must be safe to call from there. Never empty.
  using frame_callback_t = std::function<void(const zvq_gd_frame &frame)>;

  // Stores the callback; no thread starts before the first accepted frame.
  explicit devices(frame_callback_t callback);
  devices(const devices &) = delete;
  devices &operator=(const devices &) = delete;
  // Stops, then destroys every device without notices.
  ~devices();

  // On the caller's thread (the control stream's): queues a frame for the
  // worker; a frame with a bad header, or any frame after stop, is dropped.
  // Never waits for device work.
  void submit(const zvq_gd_frame &frame);

  // Acts once: drops what is queued and ends the worker (joined). Not from the
  // worker or the frame callback.
  void stop();

  struct impl_t;

private:
  std::unique_ptr<impl_t> impl_;
};

} // namespace platf::generic
