// The host's virtual input on uinput and uhid: the process-wide mouse and
// keyboard with the 16 pad slots, and each session's touch screen and pen
// tablet, behind the platform input interface (src/platform/input.h).
#pragma once

#include "src/platform/input.h"
#include "src/platform/linux/input/uhid.h"
#include "src/platform/linux/input/uinput.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platf::uinput {

// The UTF-8 text as code points: malformed sequences are skipped, and
// surrogates (U+D800..U+DFFF) and anything above U+10FFFF are dropped.
std::u32string decode_utf8(const char *bytes, std::size_t size);

struct options_t {
  // Where devices are made; empty: the kernel's /dev/uinput.
  std::shared_ptr<backend_t> backend;
  // Where the DualSense pads are made; empty: the kernel's /dev/uhid.
  std::shared_ptr<uhid::backend_t> uhid_backend;
  // The keyboard re-sends held keys at this period; zero: never.
  std::chrono::milliseconds key_repeat_period {50};
  // The pauses of Unicode typing; empty: a real sleep that resumes with the
  // time left when a signal interrupts it.
  std::function<void(std::chrono::microseconds)> sleep;
  // The time of sessions' generic devices (silence, answer deadlines);
  // empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Makes the mouse, then the keyboard; one that cannot be made is logged
// (once per kind for the life of the process) and left out; pads and
// generic devices that cannot be made likewise, when they are asked for.
// Never empty.
std::unique_ptr<input_raw_t> make_input(options_t options = {});

} // namespace platf::uinput
