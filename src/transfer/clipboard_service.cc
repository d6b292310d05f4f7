/*
 * Answers sealed clipboard requests through callbacks, with one worker thread that drives the
 * backend. submit() checks the framing, looks up the frame's id among this host's sessions and the
 * guests' registrations, and puts an admitted request into a single slot. The worker then opens
 * it, sets the text and seals a reply, or relays the frame unopened to the guest. One mutex guards
 * both tables, the slot and the busy flag, and is released while the backend, a forwarder or a
 * reply callback runs. Stopping closes the sessions and joins the worker before the backend is
 * destroyed.
 */
#include "src/transfer/clipboard.h"

#include "src/core/host_threads.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace clipboard {

namespace {

constexpr std::size_t max_sessions = 64;
constexpr std::size_t max_pending = 64;
constexpr std::size_t max_guest_body = 256;
constexpr auto idle_interval = std::chrono::milliseconds(25);

using answer_t = std::pair<int, std::string>;

struct request_t {
  std::string frame;
  std::shared_ptr<clipboard::session> session;  // a session of this host
  std::optional<pending_registration_t> registration;  // or one held by a guest
  service::reply_t reply;
};

// register_session() and submit() call this with the service mutex held, so an `alive` callback
// must not call back into the service: it would deadlock.
bool is_alive(const pending_registration_t &registration) { return registration.alive && registration.alive(); }

} // namespace

bool supported() { return true; }

struct service::impl {
  std::unique_ptr<backend> backend_;
  std::mutex mutex;
  std::condition_variable wake;
  // Weak, so the table keeps no session open: when its holders let go, the id and the place become
  // free.
  std::map<std::string, std::weak_ptr<session>> sessions;
  std::map<std::string, pending_registration_t> pending;
  std::optional<request_t> request;
  // Set together with `request`, but kept after the worker has emptied the slot and until the
  // answer is ready, so waiting and running requests both count.
  bool busy = false;
  std::atomic<bool> stopping{false};
  std::once_flag stop_once;
  std::thread thread;

  explicit impl(std::unique_ptr<backend> b) : backend_(std::move(b)) {
    thread = std::thread([this] { run(); });
  }

  ~impl() { stop(); }

  bool open_live(const std::string &id) const {
    const auto it = sessions.find(id);
    return it != sessions.end() && !it->second.expired();
  }

  void run() {
    host_threads::name_this_thread("vt-clipboard");
    std::unique_lock lock(mutex);
    while (true) {
      const auto deadline = std::chrono::steady_clock::now() + idle_interval;
      while (!stopping && !request && wake.wait_until(lock, deadline) == std::cv_status::no_timeout) {
      }
      // The slot is looked at before `stopping`, so a request that waits when the service stops
      // still gets its answer.
      if (!request) {
        if (stopping) {
          break;
        }
        lock.unlock();
        if (backend_) {
          backend_->reap();
        }
        lock.lock();
        continue;
      }
      auto taken = std::move(*request);
      request.reset();
      lock.unlock();
      answer_t answer{503, {}};
      try {
        answer = taken.registration ? forward(taken) : process(taken);
      } catch (...) {
        answer = {503, {}};
      }
      lock.lock();
      // Cleared before the reply goes out: a client that sends its next request on receiving the
      // answer must not meet a 409.
      busy = false;
      lock.unlock();
      try {
        taken.reply(answer.first, std::move(answer.second));
      } catch (...) {
        // The caller's failure to answer is its own; the service goes on.
      }
      taken = {};  // drops the session reference outside the lock
      lock.lock();
    }
    lock.unlock();
    if (backend_) {
      backend_->stop();
    }
  }

  bool abandoned(const session &s) const { return stopping || s.state.load() != state_active; }

  // A request for a session of this host.
  answer_t process(request_t &r) {
    const auto &s = r.session;
    if (!s || abandoned(*s)) {
      return {403, {}};
    }
    auto plain = s->open_request(r.frame);
    if (!plain) {
      return {403, {}};
    }
    const auto sequence = read_sequence(plain->view());
    auto status = reply_status::stale_sequence;
    std::uint8_t detail = 1;
    // The number is used up before the text is checked, so a refused text cannot be followed by
    // another under the same number.
    if (s->take_sequence(sequence)) {
      const auto text = plain->view().substr(sequence_size);
      if (!text_acceptable(text)) {
        status = reply_status::invalid_text;
      } else if (!backend_) {
        status = reply_status::unsupported;
      } else {
        const int result = backend_->set_text(text.data(), text.size(), [&] { return abandoned(*s); });
        // 512 is 0x200: status 0, detail 2. 257 is 0x101: status 1, detail 1.
        status = static_cast<reply_status>(result & 0xFF);
        detail = static_cast<std::uint8_t>((result >> 8) & 0xFF);
      }
    }
    // `text` is a view into this buffer, so the wipe has to follow set_text.
    plain->wipe();
    if (abandoned(*s)) {
      return {403, {}};  // the text may be on the clipboard all the same
    }
    return {200, s->seal(true, reply_plaintext(sequence, status, detail))};
  }

  // A request for a session held by a guest: relayed unopened.
  answer_t forward(request_t &r) {
    const auto &registration = *r.registration;
    if (stopping || !is_alive(registration)) {
      return {403, {}};
    }
    auto answer = registration.forward(r.frame);  // an empty forwarder throws: 503
    if (stopping || !is_alive(registration) || answer.second.size() > max_guest_body) {
      return {403, {}};
    }
    return answer;
  }

  void stop() {
    std::call_once(stop_once, [this] {
      {
        std::lock_guard lock(mutex);
        // Set under the mutex, or the worker could check the flag, miss the notification and then
        // wait.
        stopping = true;
        for (auto &[id, weak] : sessions) {
          if (const auto s = weak.lock()) {
            s->state = state_closed;
          }
        }
        wake.notify_all();
      }
      if (thread.joinable()) {
        // A thread cannot join itself, so stop() must not be called from a callback that runs on
        // the worker.
        thread.join();
      }
      backend_.reset();
    });
  }
};

namespace {

std::mutex global_mutex;
std::shared_ptr<service> global_service;

} // namespace

service::service(std::unique_ptr<backend> backend) : impl_(std::make_unique<impl>(std::move(backend))) {}

service::~service() = default;

std::shared_ptr<service> service::ensure_started() {
  std::lock_guard lock(global_mutex);
  if (!global_service) {
    global_service = std::make_shared<service>(make_linux_backend());
  }
  return global_service;
}

std::shared_ptr<service> service::instance() {
  std::lock_guard lock(global_mutex);
  return global_service;
}

void service::shutdown() {
  std::shared_ptr<service> taken;
  {
    std::lock_guard lock(global_mutex);
    // Taken out under the lock but stopped after it, so instance() need not wait for the join.
    taken = std::move(global_service);
    global_service.reset();
  }
  if (taken) {
    taken->stop();
  }
}

void service::stop() { impl_->stop(); }

std::shared_ptr<session> service::open_session(const std::string &key, const std::string &id) {
  if (id.size() != id_size) {
    return nullptr;
  }
  auto s = std::make_shared<session>(key.data(), key.size(), id.data(), id.size());
  auto &i = *impl_;
  std::lock_guard lock(i.mutex);
  std::erase_if(i.sessions, [](const auto &entry) { return entry.second.expired(); });
  if (i.stopping || i.sessions.size() >= max_sessions || i.pending.count(id) || i.sessions.count(id)) {
    return nullptr;
  }
  i.sessions.emplace(id, s);
  return s;
}

bool service::register_session(const std::string &id, int launch_id, std::function<bool()> alive,
                               std::function<std::pair<int, std::string>(const std::string &)> forward) {
  if (id.size() != id_size) {
    return false;
  }
  auto &i = *impl_;
  std::lock_guard lock(i.mutex);
  // This comes before the checks, so a call that returns false has still removed the launch's
  // earlier registration.
  std::erase_if(i.pending, [&](const auto &entry) {
    return entry.second.launch_id == launch_id || !is_alive(entry.second);
  });
  if (i.stopping || !alive || !alive() || i.open_live(id) || i.pending.count(id) || i.pending.size() >= max_pending) {
    return false;
  }
  i.pending.emplace(id, pending_registration_t{launch_id, std::move(alive), std::move(forward)});
  return true;
}

void service::submit(std::string frame, reply_t reply) {
  if (!request_framing_ok(frame)) {
    reply(400, {});
    return;
  }
  auto &i = *impl_;
  int status = 403;
  {
    std::lock_guard lock(i.mutex);
    const std::string id = frame.substr(magic_size, id_size);
    std::shared_ptr<session> found;
    if (const auto it = i.sessions.find(id); it != i.sessions.end()) {
      found = it->second.lock();
    }
    std::optional<pending_registration_t> registration;
    if (const auto it = i.pending.find(id); it != i.pending.end()) {
      registration = it->second;
    }
    const bool by_session = found && found->state.load() == state_active;
    if (i.stopping) {
      status = 503;
    } else if (by_session || (registration && is_alive(*registration))) {
      if (i.busy) {
        status = 409;
      } else {
        i.busy = true;
        // `frame` and `reply` are moved on this path alone, so `reply` is still whole at the end
        // of the function.
        i.request = request_t{std::move(frame), by_session ? std::move(found) : nullptr,
                              by_session ? std::nullopt : std::move(registration), std::move(reply)};
        i.wake.notify_one();
        return;
      }
    }
  }
  reply(status, {});
}

} // namespace clipboard
