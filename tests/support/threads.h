// This process's threads, as tests that watch a worker start and end see them.
#pragma once

#include <string_view>

namespace vt::test {

// How many of this process's threads carry `name` (as pthread_setname_np set it).
int threads_named(std::string_view name);

} // namespace vt::test
