// What one capture call of a source (a display's capture loop, a recorder's
// read) reports; shared by the display and the audio seams.
#pragma once

namespace platf {

enum class capture_e : int {
  ok = 0,           // display: the push callback asked the loop to stop; recorder: the frame was filled
  reinit = 1,       // the source must be re-created (a display's size or HDR metadata changed)
  timeout = 2,      // nothing new within the source's wait; try again
  interrupted = 3,  // display: the pull callback refused to hand out a free image
  error = 4,        // the capture failed
};

} // namespace platf
