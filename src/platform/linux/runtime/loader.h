// Opening optional system libraries at run time instead of linking them, so
// the host starts on machines that lack them. Every run-time loader (GBM, EGL,
// the X11 family, Avahi, NvFBC) opens its library and fills its table of
// function pointers through these two calls.
#pragma once

#include <utility>
#include <vector>

namespace platf {

// Pointer to a function-pointer slot (any function type) and the symbol to put there.
using function_slot_t = std::pair<void **, const char *>;

// Writes `fn` through the slot as the untyped pointer that dlsym returns.
template <class Fn>
function_slot_t function_slot(Fn *&fn, const char *name) {
  return {reinterpret_cast<void **>(&fn), name};
}

// The handle of the first library of `names` (in order) that dlopen opens
// (RTLD_LAZY); null, with an error line naming them all, when none opens. The
// handle is never closed by anyone: loaded tables stay valid for the process.
void *load_library(const std::vector<const char *> &names);

// Resolves every slot from the library (a missing symbol leaves null). Strict:
// each missing symbol logs an error and the result is -1; otherwise 0.
int load_functions(void *handle, const std::vector<function_slot_t> &funcs, bool strict);

} // namespace platf
