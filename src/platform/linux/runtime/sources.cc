/*
 * Defines the two shared atomics, both starting as nothing found.
 */
#include "src/platform/linux/runtime/sources.h"

namespace platf {

std::atomic<window_system_e> window_system{window_system_e::none};
std::atomic<std::uint64_t> sources{0};

} // namespace platf
