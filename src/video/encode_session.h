// One opened encoder for one stream. All operations run on the thread that
// owns the session (the session's video thread, or the probe), but for
// convert_ahead below.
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

  // Conversion ahead: the next image converted into a second input frame on
  // another thread while the encoder reads the current one, then taken in as
  // the next input. False where the session has no second frame; convert()
  // is then the only way in. convert_ahead() is the one operation that may run
  // on another thread, and never together with take_converted().
  virtual bool start_converting_ahead() { return false; }
  virtual int convert_ahead(platf::img_t &img) {
    (void)img;
    return -1;
  }
  virtual void take_converted() {}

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
