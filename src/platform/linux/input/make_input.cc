// The host's platform input: virtual devices on the kernel's uinput.
#include "src/platform/linux/input/platform_input.h"

namespace platf {

input_t make_input() {
  return uinput::make_input();
}

} // namespace platf
