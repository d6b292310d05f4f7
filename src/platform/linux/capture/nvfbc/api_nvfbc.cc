/*
 * Keeps one library state for the whole process and calls every NvFBC function through the list
 * stored in it. A successful init fills that list, and handle_t::make refuses to work before then.
 * A handle then goes from make through capture and stop to reset, with two flags recording how far
 * it got, so that teardown undoes just the steps that succeeded. Failures are logged with
 * last_error, which reads the same shared list.
 */
#include "src/platform/linux/capture/nvfbc/api_nvfbc.h"

#include "src/core/logging.h"
#include "src/platform/linux/runtime/loader.h"

#include <dlfcn.h>

#include <utility>

namespace cuda::nvfbc {

namespace {

struct library_t {
  bool initialised = false;
  void *handle = nullptr;
  create_instance_fn create_instance = nullptr;
  api_function_list_t list{};
};

library_t &library() {
  static library_t lib;
  return lib;
}

// Leaves the list and the initialised flag alone; callers deal with those. The entry point is
// cleared too, since it would point into unloaded code.
void close_library(library_t &lib) {
  if (lib.handle) {
    dlclose(lib.handle);
    lib.handle = nullptr;
  }
  lib.create_instance = nullptr;
}

// The version must be set before the call, on an otherwise zeroed list. After a failure the list
// is zeroed again, so last_error finds no function to call and gives an empty text.
int create_instance(library_t &lib) {
  lib.list = {};
  lib.list.version = api_version;
  if (lib.create_instance(&lib.list) != success) {
    BOOST_LOG(logging::error) << "Unable to create NvFBC instance";
    lib.list = {};
    return -1;
  }
  lib.initialised = true;
  return 0;
}

} // namespace

int init() {
  auto &lib = library();
  if (lib.initialised) {
    return 0;
  }
  if (!lib.handle) {
    lib.handle = platf::load_library({"libnvidia-fbc.so.1", "libnvidia-fbc.so"});
    if (!lib.handle) {
      return -1;
    }
  }
  if (platf::load_functions(lib.handle, {platf::function_slot(lib.create_instance, "NvFBCCreateInstance")}, true) != 0 ||
      create_instance(lib) != 0) {
    close_library(lib);
    return -1;
  }
  return 0;
}

bool initialised() {
  return library().initialised;
}

const api_function_list_t &api() {
  return library().list;
}

// Afterwards init returns 0 at once if this succeeded, without opening the real library.
int init_for_test(create_instance_fn fn) {
  auto &lib = library();
  close_library(lib);
  lib.initialised = false;
  lib.list = {};
  if (!fn) {
    return -1;
  }
  lib.create_instance = fn;
  const int rc = create_instance(lib);
  lib.create_instance = nullptr;
  return rc;
}

const char *last_error(session_handle_t handle) {
  const char *text = api().get_last_error_str ? api().get_last_error_str(handle) : nullptr;
  return text ? text : "";
}

// Clearing created_ in the source makes its destructor's reset do nothing, so the handle is
// destroyed once.
handle_t::handle_t(handle_t &&other) noexcept
    : handle_(std::exchange(other.handle_, 0)), created_(std::exchange(other.created_, false)),
      capturing_(std::exchange(other.capturing_, false)) {}

handle_t &handle_t::operator=(handle_t &&other) noexcept {
  if (this != &other) {
    // Destroys the handle owned so far, which would otherwise leak when overwritten.
    reset();
    handle_ = std::exchange(other.handle_, 0);
    created_ = std::exchange(other.created_, false);
    capturing_ = std::exchange(other.capturing_, false);
  }
  return *this;
}

std::optional<handle_t> handle_t::make() {
  if (!initialised()) {
    return std::nullopt;
  }
  create_handle_params_t params{};
  params.version = create_handle_version;
  handle_t h;
  if (api().create_handle(&h.handle_, &params) != success) {
    BOOST_LOG(logging::error) << "Failed to create session: " << last_error(h.handle_);
    return std::nullopt;
  }
  // Set only now: on the failure path above, h is destroyed with created_ false and so makes no
  // destroy call.
  h.created_ = true;
  return h;
}

std::optional<status_t> handle_t::status() {
  status_t status{};
  status.version = status_version;
  if (api().get_status(handle_, &status) != success) {
    BOOST_LOG(logging::error) << "Failed to get NvFBC status: " << last_error(handle_);
    return std::nullopt;
  }
  return status;
}

int handle_t::capture(const create_capture_session_params_t &params) {
  // A copy, because the parameters arrive const and the call gets a pointer to a modifiable
  // record.
  auto session = params;
  if (api().create_capture_session(handle_, &session) != success) {
    BOOST_LOG(logging::error) << "Failed to start capture session: " << last_error(handle_);
    return -1;
  }
  capturing_ = true;
  to_cuda_setup_params_t setup{};
  setup.version = to_cuda_setup_version;
  setup.buffer_format = buffer_format_bgra;
  if (api().to_cuda_setup(handle_, &setup) != success) {
    BOOST_LOG(logging::error) << "Failed to setup cuda interop with nvFBC: " << last_error(handle_);
    return -1;
  }
  return 0;
}

// After a failure capturing_ stays true, so another call tries again.
int handle_t::stop() {
  if (!capturing_) {
    return 0;
  }
  version_only_params_t params{version_only_version};
  if (api().destroy_capture_session(handle_, &params) != success) {
    BOOST_LOG(logging::error) << "Couldn't destroy capture session: " << last_error(handle_);
    return -1;
  }
  capturing_ = false;
  return 0;
}

// Teardown carries on past failures and clears the fields regardless, so a second call returns at
// once and nothing is retried.
void handle_t::reset() {
  if (!created_) {
    return;
  }
  stop();
  {
    ctx_t ctx{*this};
    version_only_params_t params{version_only_version};
    if (api().destroy_handle(handle_, &params) != success) {
      BOOST_LOG(logging::error) << "Couldn't destroy session handle: " << last_error(handle_);
    }
    created_ = false;
  }
  handle_ = 0;
  capturing_ = false;
}

ctx_t::ctx_t(const handle_t &handle) : handle_(handle.get()) {
  version_only_params_t params{version_only_version};
  if (api().bind_context(handle_, &params) != success) {
    BOOST_LOG(logging::error) << "Couldn't bind NvFBC context to current thread: " << last_error(handle_);
  }
}

// Must run on the thread that constructed the object, since the release applies to the current
// thread.
ctx_t::~ctx_t() {
  version_only_params_t params{version_only_version};
  if (api().release_context(handle_, &params) != success) {
    BOOST_LOG(logging::error) << "Couldn't release NvFBC context from current thread: " << last_error(handle_);
  }
}

} // namespace cuda::nvfbc
