// Input the host cannot replay yet: no generic devices. The input core runs on
// top of these and drops what it would hand them.
#include "src/platform/generic_devices.h"
#include "src/platform/input.h"

namespace platf {

namespace generic {

struct devices::impl_t {};

devices::devices(frame_callback_t) {}
devices::~devices() = default;
void devices::submit(const zvq_gd_frame &) {}
void devices::stop() {}

} // namespace generic

} // namespace platf
