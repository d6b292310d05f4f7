/*
 * Wraps dlopen and dlsym for the run-time loaders, logging what could not be found.
 */
#include "src/platform/linux/runtime/loader.h"

#include "src/core/logging.h"

#include <dlfcn.h>

#include <sstream>

namespace platf {

void *load_library(const std::vector<const char *> &names) {
  for (const char *name : names) {
    if (void *handle = dlopen(name, RTLD_LAZY)) {
      return handle;
    }
  }
  std::ostringstream list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list << (i ? ", " : "") << names[i];
  }
  BOOST_LOG(logging::error) << "Couldn't find any of the following libraries: [" << list.str() << "]";
  return nullptr;
}

int load_functions(void *handle, const std::vector<function_slot_t> &funcs, bool strict) {
  bool missing = false;
  for (const auto &[slot, name] : funcs) {
    *slot = dlsym(handle, name);
    // No early return: the remaining slots are still written and each missing name gets its own
    // line. Without strict the null slot is the only sign.
    if (!*slot && strict) {
      BOOST_LOG(logging::error) << "Couldn't find function: " << name;
      missing = true;
    }
  }
  return missing ? -1 : 0;
}

} // namespace platf
