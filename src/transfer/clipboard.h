// The clipboard service: the host's one owner of clipboard sessions and of the
// desktop clipboard backend.
//
// The GameStream server starts it with its listeners and shuts it down when
// it ends. A streaming session opens a clipboard session for a launch that
// carries a clipboard session id and makes it active once its client is
// connected. A client's request frame arrives through submit(); the service
// admits or refuses it at once and runs an admitted one on its own thread
// ("vt-clipboard"): it opens the frame, applies the sequence and text rules,
// hands the text to the backend and answers with a sealed reply frame. A
// session held by a VM guest is registered with a forwarder instead, and its
// frames go to the guest unopened.
//
// One request is in progress at a time for all clients together; another one
// meanwhile is answered 409, not queued. The service writes nothing to the log.
//
// Threads: every member may be called from any thread. Reply callbacks run
// either inside submit() or on the service thread, never under the service's
// lock; alive predicates run under that lock and must not call back in.
#pragma once

#include "src/transfer/clipboard_backend.h"
#include "src/transfer/clipboard_frames.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace clipboard {

// Whether this platform has a clipboard backend (Linux: yes).
bool supported();

// A session held by a VM guest.
struct pending_registration_t {
  int launch_id = 0;            // names the launch (the guest proxy's session number)
  std::function<bool()> alive;  // true while that launch lasts
  // Posts the frame to the guest: its HTTP status and body. May be empty.
  std::function<std::pair<int, std::string>(const std::string &)> forward;
};

class service {
public:
  using reply_t = std::function<void(int status, std::string body)>;

  // Starts the service thread around the backend (which may be null: every
  // text is then answered `unsupported`). An exception from starting the
  // thread propagates, and the backend goes with it.
  explicit service(std::unique_ptr<backend> backend);
  // Stops (once) and frees.
  ~service();
  service(const service &) = delete;
  service &operator=(const service &) = delete;

  // The process-wide service: made with the Linux backend on the first call.
  static std::shared_ptr<service> ensure_started();
  // The process-wide service, or empty before ensure_started and after shutdown.
  static std::shared_ptr<service> instance();
  // Takes the process-wide service out, then stops it once. Does nothing
  // without one.
  static void shutdown();

  // A new session (state opened) for a 16-byte id, or empty when the id is not
  // 16 bytes, already open or pending, 64 sessions are open, or the service
  // stopped. Throws std::runtime_error "Clipboard key derivation failed" when
  // the key is not 16 bytes. The caller owns the session and moves its state.
  std::shared_ptr<session> open_session(const std::string &key, const std::string &id);

  // Registers a guest's session id; false when the id is not 16 bytes, open or
  // already pending, alive is false, 64 are pending, or the service stopped.
  // First drops the registrations of the same launch and the dead ones.
  bool register_session(const std::string &id, int launch_id, std::function<bool()> alive,
                        std::function<std::pair<int, std::string>(const std::string &)> forward);

  // Hands a request frame in. reply is called exactly once: before submit
  // returns with 400 (framing), 403 (no active session), 409 (busy) or 503
  // (stopping), each with an empty body, or later from the service thread
  // with 200 and a "KCA1" reply frame, a guest's answer, 403 or 503.
  void submit(std::string frame, reply_t reply);

  // Stops the service once: closes every live session, answers what is
  // waiting or in progress, joins the thread and deletes the backend.
  void stop();

  struct impl;

private:
  std::unique_ptr<impl> impl_;
};

} // namespace clipboard
