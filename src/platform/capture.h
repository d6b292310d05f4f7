// What one read from a capture source (a display or a recorder) reports.
#pragma once

namespace platf {

enum class capture_e : int {
  ok = 0,           // the buffer was filled
  reinit = 1,       // the source is gone; make a new one and read again
  timeout = 2,      // nothing new yet; read again
  interrupted = 3,  // the read was cut short; the capture ends
  error = 4,        // the source failed; the capture ends
};

} // namespace platf
