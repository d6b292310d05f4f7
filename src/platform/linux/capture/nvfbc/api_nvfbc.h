// The NvFBC library, opened at run time (libnvidia-fbc.so.1), and the two
// owners its sessions are driven through: a session handle, and the binding
// of a handle's context to the calling thread. Every failure is logged with
// the text the library gives for the handle.
//
// Threads: the library state is written only by init (and the test hook),
// which discovery and the display factory call one at a time. A handle's
// context is current on one thread at a time: bind it (ctx_t) on the thread
// that uses the handle.
#pragma once

#include "src/platform/linux/capture/nvfbc/records_nvfbc.h"

#include <optional>

namespace cuda::nvfbc {

// 0 once the library is open and its instance made (later calls at once);
// -1 when the library or its entry point is missing or the instance cannot
// be made (the library is closed again, and the next call tries anew).
int init();
bool initialised();

// The filled function list; valid only once initialised.
const api_function_list_t &api();

// Tests: makes the instance with `create_instance` in place of the library's
// entry point, as init does (null: back to not initialised).
int init_for_test(create_instance_fn create_instance);

class handle_t {
public:
  handle_t() = default;
  handle_t(handle_t &&other) noexcept;
  handle_t &operator=(handle_t &&other) noexcept;
  ~handle_t() { reset(); }

  // A new session handle, or none ("Failed to create session: ").
  static std::optional<handle_t> make();

  // The library's status, or none ("Failed to get NvFBC status: ").
  std::optional<status_t> status();

  // Starts a capture session with these parameters and sets it up for CUDA
  // buffers in BGRA; 0, or -1 (logged). A session made before a failed setup
  // stays, and stop() destroys it.
  int capture(const create_capture_session_params_t &params);

  // Destroys the capture session, if any; 0, or -1 (logged).
  int stop();

  // Destroys the session and the handle, with the handle's context bound.
  void reset();

  session_handle_t get() const { return handle_; }
  bool created() const { return created_; }
  bool capturing() const { return capturing_; }

private:
  session_handle_t handle_ = 0;
  bool created_ = false;
  bool capturing_ = false;
};

// Binds the handle's context to the calling thread for the object's scope. A
// failed binding is logged and the object still made.
class ctx_t {
public:
  explicit ctx_t(const handle_t &handle);
  ~ctx_t();
  ctx_t(const ctx_t &) = delete;
  ctx_t &operator=(const ctx_t &) = delete;

private:
  session_handle_t handle_;  // the value: the handle object may move meanwhile
};

// The library's text for the last error on the handle (never null).
const char *last_error(session_handle_t handle);

} // namespace cuda::nvfbc
