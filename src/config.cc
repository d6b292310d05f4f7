#include "config.h"

namespace config {

core_t core;
stream_t stream;

} // namespace config
