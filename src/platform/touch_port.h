// Where a session's stream picture sits on the host desktop. The video
// pipeline raises one on the session's "touch_port" event each time it sets
// up a capture display; the input core maps absolute mouse, touch and pen
// positions through the last one it took.
#pragma once

namespace input {

struct touch_port_t {
  // Top-left corner of the captured display within the host desktop, host pixels.
  int offset_x = 0;
  int offset_y = 0;
  // Size of the stream picture, stream pixels.
  int width = 0;
  int height = 0;
  // Size of the whole host desktop (all displays), host pixels.
  int desktop_width = 0;
  int desktop_height = 0;
  // Empty margin left and right (x) and above and below (y) the display's
  // image inside the stream picture, stream pixels.
  float letterbox_x = 0.0f;
  float letterbox_y = 0.0f;
  // Host pixels per stream pixel.
  float scale_inverse = 0.0f;

  // Only a port with a picture and a desktop can map a position; before the
  // first capture display the port is all zero.
  bool valid() const { return width > 0 && height > 0 && desktop_width > 0 && desktop_height > 0; }
};

} // namespace input
