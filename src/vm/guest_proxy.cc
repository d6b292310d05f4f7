// The guest proxy manager: the session table, starting and stopping
// sessions, the port blocks, and the lookups the rest of the host makes.
#include "src/vm/guest_proxy.h"

#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/vm/guest_session.h"

#include <arpa/inet.h>

#include <limits>
#include <stdexcept>
#include <system_error>

namespace vm {

namespace {

// The stride between blocks has to match the number of ports one session binds: with a smaller
// one, neighbouring blocks would overlap and block_held would not notice.
constexpr std::int32_t ports_per_session = relay_socket_count;

using session_t = GuestProxyManager::session_t;

// What lookups see at once, before the relay thread is joined.
void mark_stopping(session_t &session) {
  // Stopping is split in two: callers do this quick part under state_mutex_ and leave the join in
  // stop() until that lock is released. The stop flag must already exist here.
  session.active = false;
  session.stop_flag->store(true);
}

// Works on a session in any state: one never started or already stopped has no joinable thread.
// The relay thread also closes the sockets when it ends, so close_relay_sockets must bear being
// called again.
void stop(session_t &session) {
  mark_stopping(session);
  if (session.relay_thread.joinable()) {
    // The join comes before the close, so no socket is closed here while the relay loop still uses
    // it.
    session.relay_thread.join();
  }
  close_relay_sockets(session.sockets);
}

// Binds the ports and starts the relay thread; false with the reason logged.
bool start(session_t &session, const GuestProxyManager::clock_fn &clock) {
  if (session.active) {
    return true;
  }
  // A relay that ended by an exception leaves active false but its thread still joinable, and
  // assigning a new std::thread over a joinable one would terminate the process.
  stop(session);
  // A fresh flag for each run, made only after the old thread is joined. Holders of the previous
  // flag keep seeing it raised.
  session.stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto error = bind_relay_sockets(session.base_port, session.sockets);
  if (error.empty()) {
    // Set before the thread exists, so that its failure can clear it.
    session.active = true;
    try {
      // The thread refers to the session itself, which is valid because the session's destructor
      // joins it. The flag and the clock are copied, so the thread does not depend on the
      // manager's clock.
      session.relay_thread = std::thread([&session, flag = session.stop_flag, clock] {
        host_threads::name_this_thread("vt-vm-relay");
        try {
          relay_loop(session.endpoint, session.base_port, session.sockets, *flag, clock);
        } catch (const std::exception &) {
          // The session stays in the table, not running, until it is restarted or stopped.
          session.active = false;
          flag->store(true);
        }
        close_relay_sockets(session.sockets);
      });
      return true;
    } catch (const std::system_error &e) {
      // Creating a thread throws system_error when the system cannot supply one. The ports are
      // bound by then, so control falls through to the stop() below, which releases them and
      // clears active; a failed bind takes the same path.
      error = e.what();
    }
  }
  stop(session);
  BOOST_LOG(logging::error) << "Failed to start VM proxy session " << session.session_id << ": " << error;
  return false;
}

bool valid_port(std::int32_t port) {
  return port >= 1 && port <= 65535;
}

bool valid_endpoint(const GuestEndpoint &endpoint) {
  for (const auto port : {endpoint.https_port, endpoint.http_port, endpoint.rtsp_port, endpoint.video_port,
                          endpoint.audio_port, endpoint.control_port}) {
    if (!valid_port(port)) {
      return false;
    }
  }
  return parse_ipv4(endpoint.address);
}

void replace_first(std::string &text, std::string_view from, std::string_view to) {
  // The empty check matters because find matches an empty string at position 0, which would insert
  // the new text at the front.
  if (const auto at = text.find(from); at != std::string::npos && !from.empty()) {
    text.replace(at, from.size(), to);
  }
}

} // namespace

GuestProxyManager::session_t::~session_t() {
  // Destroying a joinable std::thread terminates the process, and the thread still refers to this
  // object, so whoever drops the last reference waits for the relay to end.
  stop(*this);
}

bool same_guest(const GuestEndpoint &a, const GuestEndpoint &b) {
  return a.address == b.address && a.https_port == b.https_port && a.http_port == b.http_port &&
         a.rtsp_port == b.rtsp_port && a.video_port == b.video_port && a.audio_port == b.audio_port &&
         a.control_port == b.control_port && a.domain_uuid == b.domain_uuid && a.cert_pin == b.cert_pin;
}

bool parse_ipv4(const std::string &address, std::uint32_t *out) {
  if (address.find('\0') != std::string::npos) {
    return false;
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return false;
  }
  // The value is in network byte order, as inet_pton writes it. On failure the caller's variable
  // is left untouched.
  if (out) {
    *out = parsed.s_addr;
  }
  return true;
}

GuestProxyManager &GuestProxyManager::instance() {
  static GuestProxyManager manager;
  return manager;
}

GuestProxyManager::GuestProxyManager(clock_fn clock)
    : clock_(clock ? std::move(clock) : clock_fn([] { return std::chrono::steady_clock::now(); })) {}

GuestProxyManager::~GuestProxyManager() {
  stop_all();
}

std::vector<GuestProxyManager::session_ptr> GuestProxyManager::take_all() {
  std::vector<session_ptr> taken;
  for (auto &[id, session] : sessions_) {
    mark_stopping(*session);
    taken.push_back(std::move(session));
  }
  // The moves above leave null pointers in the map, so it has to be emptied before state_mutex_ is
  // released.
  sessions_.clear();
  return taken;
}

void GuestProxyManager::init(int port_start, int port_end) {
  if (!(port_start > 0 && port_start <= port_end && port_end <= 65535)) {
    return;
  }
  vt_sync::lock_t op(op_mutex_);
  std::vector<session_ptr> taken;
  {
    vt_sync::lock_t state(state_mutex_);
    if (initialised_ && port_start_ == port_start && port_end_ == port_end) {
      return;
    }
    taken = take_all();
    port_start_ = port_start;
    port_end_ = port_end;
    initialised_ = true;
  }
  // The new range is already visible here, but op_mutex_ is still held, so no session can be
  // started on it until the old ones have given up their ports.
  for (auto &session : taken) {
    stop(*session);
  }
}

void GuestProxyManager::stop_all() {
  vt_sync::lock_t op(op_mutex_);
  std::vector<session_ptr> taken;
  {
    vt_sync::lock_t state(state_mutex_);
    initialised_ = false;
    taken = take_all();
  }
  for (auto &session : taken) {
    stop(*session);
  }
}

// At most one session per VM is in the table, since create_session removes the old one before it
// adds another; the first match is therefore the only one.
GuestProxyManager::session_ptr GuestProxyManager::find_for_vm(std::int32_t vm_id) const {
  for (const auto &[id, session] : sessions_) {
    if (session->vm_id == vm_id) {
      return session;
    }
  }
  return nullptr;
}

bool GuestProxyManager::block_held(std::int64_t base, const session_t *replaced) const {
  for (const auto &[id, session] : sessions_) {
    // Comparing first ports is enough: each base is port_start_ plus a multiple of the block size,
    // and changing the range empties the table, so two blocks either coincide or do not touch.
    if (session.get() != replaced && session->base_port == base) {
      return true;
    }
  }
  return false;
}

std::int32_t GuestProxyManager::choose_base(std::int32_t vm_id, const session_t *replaced) const {
  const std::int64_t end = port_end_;
  // The whole block must fit, not just its first port. With a range of 50000 to 50023, VM 3 gets
  // 50018 to 50023, while VM 4 would begin at 50024 and is refused its own block. The 64-bit sum
  // keeps a large VM id from overflowing.
  const auto fits = [end](std::int64_t base) { return base > 0 && base + ports_per_session - 1 <= end; };
  // A VM's own block keeps its ports the same across restarts of the host.
  const std::int64_t own = std::int64_t{port_start_} + std::int64_t{ports_per_session} * vm_id;
  if (fits(own) && !block_held(own, replaced)) {
    return static_cast<std::int32_t>(own);
  }
  if (replaced) {
    // A replaced session hands its block on, so a new guest for the same VM succeeds even when the
    // range is full.
    return replaced->base_port;
  }
  for (std::int64_t base = port_start_; fits(base); base += ports_per_session) {
    if (!block_held(base, replaced)) {
      return static_cast<std::int32_t>(base);
    }
  }
  return -1;
}

std::int32_t GuestProxyManager::create_session(std::int32_t vm_id, const GuestEndpoint &endpoint, bool start_now) {
  vt_sync::lock_t op(op_mutex_);
  session_ptr old;
  session_ptr made;
  {
    vt_sync::lock_t state(state_mutex_);
    if (!initialised_ || vm_id < 0 || !valid_endpoint(endpoint)) {
      return -1;
    }
    old = find_for_vm(vm_id);
    if (old && same_guest(old->endpoint, endpoint)) {
      // With start_now false a session that is not running is returned as it is, without binding
      // anything.
      if (old->active || !start_now) {
        return old->session_id;
      }
      sessions_.erase(old->session_id);
    } else {
      const auto base = choose_base(vm_id, old.get());
      // Both refusals come before the old session is touched, so it stays in the table and keeps
      // running. The 64-bit counter can step past the largest id without overflowing.
      if (base < 0 || next_session_id_ > std::numeric_limits<std::int32_t>::max()) {
        return -1;
      }
      made = std::make_shared<session_t>();
      made->session_id = static_cast<std::int32_t>(next_session_id_++);
      made->vm_id = vm_id;
      made->base_port = base;
      made->endpoint = endpoint;
      if (old) {
        // Marked under the lock, so holders of the old stop flag learn of the replacement before
        // the slow join further down.
        mark_stopping(*old);
        sessions_.erase(old->session_id);
      }
    }
  }
  if (!made) {
    // The same guest, not running: the same session starts again (and stays out when it cannot).
    if (!start(*old, clock_)) {
      return -1;
    }
    made = std::move(old);
  } else {
    if (old) {
      stop(*old);  // frees its ports before the new session binds them
      old.reset();
    }
    // A failed start drops the new session, and its id is not used again; a replaced session is
    // gone by then too.
    if (start_now && !start(*made, clock_)) {
      return -1;
    }
  }
  vt_sync::lock_t state(state_mutex_);
  // A session being started enters the table only once it runs. Its block cannot be taken
  // meanwhile, because choosing one needs op_mutex_.
  sessions_[made->session_id] = made;
  return made->session_id;
}

std::int32_t GuestProxyManager::start_session(std::int32_t vm_id, const GuestEndpoint &endpoint) {
  return create_session(vm_id, endpoint, true);
}

bool GuestProxyManager::ensure_session(std::int32_t session_id) {
  vt_sync::lock_t op(op_mutex_);
  session_ptr session;
  {
    vt_sync::lock_t state(state_mutex_);
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      return false;
    }
    if (it->second->active) {
      return true;
    }
    session = it->second;
    // While the start is under way, lookups treat the id as unknown.
    sessions_.erase(it);
  }
  const bool started = start(*session, clock_);
  vt_sync::lock_t state(state_mutex_);
  // Put back under the same id whatever the outcome, so a later call can try again.
  sessions_[session_id] = session;
  return started;
}

bool GuestProxyManager::stop_session(std::int32_t session_id) {
  vt_sync::lock_t op(op_mutex_);
  session_ptr session;
  {
    vt_sync::lock_t state(state_mutex_);
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      return false;
    }
    // This copy keeps the session alive after the erase, so it can be joined without state_mutex_.
    session = it->second;
    mark_stopping(*session);
    sessions_.erase(it);
  }
  stop(*session);
  return true;
}

bool GuestProxyManager::stop_vm(std::int32_t vm_id) {
  vt_sync::lock_t op(op_mutex_);
  session_ptr session;
  {
    vt_sync::lock_t state(state_mutex_);
    session = find_for_vm(vm_id);
    if (!session) {
      return false;
    }
    mark_stopping(*session);
    sessions_.erase(session->session_id);
  }
  stop(*session);
  return true;
}

std::int32_t GuestProxyManager::session_for_vm(std::int32_t vm_id) {
  vt_sync::lock_t state(state_mutex_);
  const auto session = find_for_vm(vm_id);
  return session && session->active ? session->session_id : -1;
}

std::int32_t GuestProxyManager::https_port(std::int32_t session_id) {
  vt_sync::lock_t state(state_mutex_);
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? -1 : it->second->base_port + relay_https;
}

std::int32_t GuestProxyManager::http_port(std::int32_t session_id) {
  vt_sync::lock_t state(state_mutex_);
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? -1 : it->second->base_port + relay_http;
}

stop_flag_ref_t GuestProxyManager::session_stop_flag(std::int32_t session_id) {
  vt_sync::lock_t state(state_mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second->active) {
    return {};
  }
  // Handed out as a weak reference, so a caller that keeps it does not keep the flag of a finished
  // run alive.
  return it->second->stop_flag;
}

std::vector<ProxySessionInfo> GuestProxyManager::list_sessions() {
  vt_sync::lock_t state(state_mutex_);
  std::vector<ProxySessionInfo> list;
  for (const auto &[id, session] : sessions_) {
    if (!session->active) {
      continue;
    }
    const auto b = session->base_port;
    list.push_back({.session_id = id,
                    .vm_id = session->vm_id,
                    .guest_address = session->endpoint.address,
                    .guest_rtsp_port = session->endpoint.rtsp_port,
                    .host_rtsp_port = b + relay_rtsp,
                    .host_video_port = b + relay_video,
                    .host_audio_port = b + relay_audio,
                    .host_control_port = b + relay_control,
                    .host_https_port = b + relay_https,
                    .host_http_port = b + relay_http,
                    .active = true});
  }
  return list;
}

std::string GuestProxyManager::rewrite_session_url(std::int32_t session_id, const std::string &url) {
  vt_sync::lock_t state(state_mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    return url;
  }
  const auto &session = *it->second;
  std::string out = url;
  replace_first(out, "rtspenc://", "rtsp://");
  replace_first(out, session.endpoint.address + ":" + std::to_string(session.endpoint.rtsp_port),
                "0.0.0.0:" + std::to_string(session.base_port));
  return out;
}

} // namespace vm
