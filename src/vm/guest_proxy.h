// The guest proxy: makes a guest VM's own streaming server reachable at the
// host's address. Each guest gets one proxy session: a block of six host ports
// and one relay thread that carries the guest's RTSP, video, audio, control,
// HTTPS and HTTP traffic between those ports and the guest:
//
//   B      TCP  -> the guest's RTSP port (its replies get the relay's stream ports)
//   B + 1  UDP  -> video       B + 2  UDP -> audio       B + 3  UDP -> control
//   B + 4  TCP  -> HTTPS       B + 5  TCP -> HTTP
//
// B is port_start + 6 x VM id while that block lies in the range and no other
// session holds it, else the lowest free block of the range. Peers learn the
// ports only from the host's replies, the launch URL and RTSP. The UDP ports
// talk only to the guest and to the address of the latest client accepted on
// B (whichever source port it uses).
//
// forward_http sends the host's own requests to the guest's HTTPS port.
//
// Locks: op_mutex_ (serialises starting and stopping sessions) before
// state_mutex_ (the table; lookups take only this one). Both come after the
// VM manager's state_lock_ and registry_call_lock_; the proxy never calls the
// VM manager. Binding ports, joining relay threads and closing sockets happen
// without state_mutex_, so lookups never wait for them.
#pragma once

#include "src/core/thread_annotations.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

// SHA-256 of the DER form of the certificate a guest must present.
using cert_pin_t = std::array<std::uint8_t, 32>;

// Where a guest's streaming server listens (built from its registration).
struct GuestEndpoint {
  std::string address;  // dotted IPv4
  std::int32_t https_port = 0;
  std::int32_t http_port = 0;
  std::int32_t rtsp_port = 0;
  std::int32_t video_port = 0;
  std::int32_t audio_port = 0;
  std::int32_t control_port = 0;
  std::string token;  // kept with the session; decides nothing here
  std::string domain_uuid;
  // The certificate the guest must show to every forward; none: any.
  std::optional<cert_pin_t> cert_pin;
};

// The same guest for the proxy: address, the six ports, the domain UUID and
// the certificate pin (the token is not compared).
bool same_guest(const GuestEndpoint &a, const GuestEndpoint &b);

// One running session, as list_sessions reports it.
struct ProxySessionInfo {
  std::int32_t session_id = -1;
  std::int32_t vm_id = -1;
  std::string guest_address;
  std::int32_t guest_rtsp_port = 0;
  std::int32_t host_rtsp_port = 0;     // B
  std::int32_t host_video_port = 0;    // B + 1
  std::int32_t host_audio_port = 0;    // B + 2
  std::int32_t host_control_port = 0;  // B + 3
  std::int32_t host_https_port = 0;    // B + 4
  std::int32_t host_http_port = 0;     // B + 5
  bool active = true;
};

// Raised to end one run of a session; every start makes a new one, so an
// older holder can tell the session was stopped or restarted.
using stop_flag_t = std::shared_ptr<std::atomic<bool>>;
using stop_flag_ref_t = std::weak_ptr<std::atomic<bool>>;

class GuestProxyManager {
public:
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;

  // The host's manager, made on first use; it stops every session when it
  // is destroyed at process exit.
  static GuestProxyManager &instance();

  // Tests make managers of their own with a clock they move; the relay's
  // connect and send deadlines and forward_http's deadline follow it (the
  // 50 ms cycles stay real time). Empty: the steady clock.
  explicit GuestProxyManager(clock_fn clock = {});
  ~GuestProxyManager();
  GuestProxyManager(const GuestProxyManager &) = delete;
  GuestProxyManager &operator=(const GuestProxyManager &) = delete;

  // The inclusive range of host ports sessions may use. Ignored unless
  // 0 < start <= end <= 65535; the same range again changes nothing; another
  // range stops every session first.
  void init(int port_start, int port_end) VT_EXCLUDES(op_mutex_, state_mutex_);
  // Uninitialised again, every session stopped and gone; safe at any time.
  void stop_all() VT_EXCLUDES(op_mutex_, state_mutex_);

  // The VM's session for this endpoint: the running one when it is the same
  // guest, else a new session (the old one stopped first, its ports freed).
  // -1 when not initialised, for a negative VM id, an endpoint with a port
  // outside 1..65535 or an address that is not dotted IPv4, when no block of
  // ports is free, or when the start fails ("Failed to start VM proxy
  // session N: ..." is logged).
  std::int32_t create_session(std::int32_t vm_id, const GuestEndpoint &endpoint, bool start_now)
    VT_EXCLUDES(op_mutex_, state_mutex_);
  std::int32_t start_session(std::int32_t vm_id, const GuestEndpoint &endpoint) VT_EXCLUDES(op_mutex_, state_mutex_);
  // Starts the session when it is not running; false for an unknown id or a
  // failed start (the session stays in the table).
  bool ensure_session(std::int32_t session_id) VT_EXCLUDES(op_mutex_, state_mutex_);
  // Stops the session (its relay thread joined, its sockets closed) and
  // removes it; false when there is none.
  bool stop_session(std::int32_t session_id) VT_EXCLUDES(op_mutex_, state_mutex_);
  bool stop_vm(std::int32_t vm_id) VT_EXCLUDES(op_mutex_, state_mutex_);

  // ---- lookups (state_mutex_ only) ----

  // The VM's running session, or -1.
  std::int32_t session_for_vm(std::int32_t vm_id) VT_EXCLUDES(state_mutex_);
  // B + 4 and B + 5 of an existing session, running or not; -1 for none.
  std::int32_t https_port(std::int32_t session_id) VT_EXCLUDES(state_mutex_);
  std::int32_t http_port(std::int32_t session_id) VT_EXCLUDES(state_mutex_);
  // The current run's stop flag; empty when the session is missing or not running.
  stop_flag_ref_t session_stop_flag(std::int32_t session_id) VT_EXCLUDES(state_mutex_);
  // One record per running session, by session id.
  std::vector<ProxySessionInfo> list_sessions() VT_EXCLUDES(state_mutex_);
  // The guest's launch URL for the client: "rtspenc://" becomes "rtsp://" and
  // the guest's address and RTSP port become "0.0.0.0:" B (the caller puts the
  // host's address there). Unchanged for an unknown session.
  std::string rewrite_session_url(std::int32_t session_id, const std::string &url) VT_EXCLUDES(state_mutex_);

  // ---- HTTP forwarding (guest_forward.cc) ----

  // One HTTP/1.1 request over TLS straight to the guest's HTTPS port; the
  // response body on success with `status` set to its code (4xx and 5xx
  // too). On failure `status` is -1 and the result one of the JSON texts
  // {"error":"session not found"}, {"error":"invalid proxy request"},
  // {"error":"proxy socket failed"}, {"error":"proxy request failed or
  // cancelled"}, {"error":"proxy request failed"}.
  //
  // `extra_headers`: complete header lines, each ending in CR LF. `stop_ref`:
  // the session_stop_flag taken earlier, or empty; a restarted session then
  // answers "session not found". With a `pin` (else the session endpoint's
  // own), any other guest certificate ends the request. The whole exchange ends after 15 s (5 s for
  // "/api/clipboard/v1"), or within about 50 ms of the session's stop.
  // Never takes op_mutex_; holds state_mutex_ only for the lookup.
  std::string forward_http(std::int32_t session_id, std::string_view method, std::string_view path,
                           std::string_view body, std::string_view extra_headers, int &status,
                           const stop_flag_ref_t &stop_ref = {}, const std::optional<cert_pin_t> &pin = std::nullopt)
    VT_EXCLUDES(state_mutex_);

  struct session_t;

private:
  using session_ptr = std::shared_ptr<session_t>;

  // The first port of a free block for the VM (its own block first); -1 when none.
  std::int32_t choose_base(std::int32_t vm_id, const session_t *replaced) const VT_REQUIRES(state_mutex_);
  // Another session than `replaced` has the block that begins at `base`.
  bool block_held(std::int64_t base, const session_t *replaced) const VT_REQUIRES(state_mutex_);
  session_ptr find_for_vm(std::int32_t vm_id) const VT_REQUIRES(state_mutex_);
  // Takes every session out of the table, each marked stopping.
  std::vector<session_ptr> take_all() VT_REQUIRES(state_mutex_);

  const clock_fn clock_;
  vt_sync::mutex_t op_mutex_ VT_ACQUIRED_BEFORE(state_mutex_);
  vt_sync::mutex_t state_mutex_;
  bool initialised_ VT_GUARDED_BY(state_mutex_) = false;
  std::int32_t port_start_ VT_GUARDED_BY(state_mutex_) = 0;
  std::int32_t port_end_ VT_GUARDED_BY(state_mutex_) = 0;
  std::int64_t next_session_id_ VT_GUARDED_BY(state_mutex_) = 1;
  std::map<std::int32_t, session_ptr> sessions_ VT_GUARDED_BY(state_mutex_);
};

} // namespace vm
