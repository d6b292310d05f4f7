// One opened encoder for one stream. All operations run on the thread that
// owns the session (the session's video thread, or the probe).
#pragma once

#include <cstdint>

namespace platf {
struct img_t;
} // namespace platf

namespace video {

struct encode_session_t {
  // An FFmpeg session drains and closes its encoder here.
  virtual ~encode_session_t() = default;

  // Turns a captured image into the encoder's next input. 0 on success,
  // negative on failure; -1 when the session has no encode device.
  virtual int convert(platf::img_t &img) {
    (void)img;
    return -1;
  }

  // The next frame sent to the encoder is to be a key frame, until
  // request_normal_frame() withdraws the request.
  virtual void request_idr_frame() {}
  virtual void request_normal_frame() {}

  // The client lost frames first..last. A session that cannot invalidate
  // references asks for a key frame instead.
  virtual void invalidate_ref_frames(std::int64_t first, std::int64_t last) {
    (void)first;
    (void)last;
  }
};

} // namespace video
