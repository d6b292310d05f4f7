/*
 * Keeps at most one session instance of the outside program, plus a separate instance for its
 * settings window, behind the free functions at the end. A start request goes through a one-thread
 * queue to start_locked, which checks prerequisites, connects the microphone route, picks a
 * connection server and then launches the program. The bridge lock covers that whole sequence, so
 * stop() and open_ui() wait for it. stop() and shutdown() therefore raise an epoch counter before
 * they wait, and a start that carries an older number gives up at its next check.
 */
#include "src/audio/bridge/bridge.h"

#include "src/audio/bridge/instance.h"
#include "src/audio/bridge/mic_route.h"
#include "src/audio/bridge/settings.h"
#include "src/audio/bridge/test_mic.h"
#include "src/audio/bridge/tools.h"
#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/core/thread_annotations.h"
#include "src/crypto/crypto.h"
#include "src/net/upnp.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace sonobus {

namespace {

using namespace std::chrono_literals;

// The derivation's fixed labels, part of what the client computes too.
constexpr std::string_view version_label = "zvq-sonobus-v1|";
constexpr std::string_view group_label = "group|";
constexpr std::string_view password_label = "pass|";
constexpr std::string_view group_prefix = "zvq-";
static_assert(version_label.size() == 15 && group_label.size() == 6 && password_label.size() == 5 &&
              group_prefix.size() == 4);

constexpr const char *default_public_host = "aoo.sonobus.net";
constexpr int default_public_port = 10998;
constexpr const char *session_label = "session instance";
constexpr const char *ui_label = "UI instance";
constexpr const char *default_user_name = "Quellaris Host";
constexpr const char *password_variable = "SONOBUS_GROUP_PASSWORD";
constexpr const char *stereo_sink = "sink-vantorel-stereo";
constexpr int mapping_reads = 15;
constexpr auto mapping_pause = 200ms;
constexpr auto settle_after_stop = 500ms;
constexpr auto start_settle = 1000ms;

// Writes the high half of a byte first and keeps leading zeros, so 0x05 becomes "05" and a 32-byte
// digest has 64 digits.
std::string lower_hex(const unsigned char *bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

// The bridge's own thread: session starts run there, one after another, so
// that no streaming session waits for them.
class worker_t {
public:
  ~worker_t() { end(); }

  // The thread is created by the first post, under the lock, so a process that starts no session
  // has no such thread. Once end() has set the stop flag a task is discarded unrun.
  void post(std::function<void()> task) {
    vt_sync::lock_t lock(mutex_);
    if (stopping_) {
      return;
    }
    tasks_.push_back(std::move(task));
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    }
    ready_.notify_one();
  }

  // Runs what is queued, then joins the thread. Later posts are dropped.
  void end() {
    {
      vt_sync::lock_t lock(mutex_);
      stopping_ = true;
      ready_.notify_one();
    }
    // After a join the thread is no longer joinable, which lets end() be called again: shutdown()
    // calls it first and the destructor repeats it without effect.
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  void run() {
    host_threads::name_this_thread("vt-sonobus");
    for (;;) {
      std::function<void()> task;
      {
        vt_sync::lock_t lock(mutex_);
        // The predicate runs with the mutex held, though the thread-safety analysis cannot see
        // that inside a lambda, hence the exemption.
        ready_.wait(lock.native(), [this]() VT_NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !tasks_.empty(); });
        // The wait ends with an empty queue only when stopping_ is set. With tasks left, the loop
        // goes on despite the flag, so queued work is drained before the thread returns.
        if (tasks_.empty()) {
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without the queue's mutex, so that post() returns promptly even while a start takes
      // seconds.
      task();
    }
  }

  vt_sync::mutex_t mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_ VT_GUARDED_BY(mutex_);
  bool stopping_ VT_GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started and joined under the rules above
};

// Process-wide state behind three locks. The bridge lock comes first: info_mutex and hooks_mutex
// are taken while it is held, so code holding one of those two must not go on to take the bridge
// lock.
struct bridge_state_t {
  vt_sync::mutex_t mutex;  // the bridge lock
  instance_t session_instance VT_GUARDED_BY(mutex);
  instance_t ui_instance VT_GUARDED_BY(mutex);
  bool ui_running VT_GUARDED_BY(mutex) = false;
  // Says that a session was started and not yet cleaned up, not that its process still lives. The
  // program may have quit by itself, so users of the flag also ask running() and clear the
  // leftovers.
  bool session_active VT_GUARDED_BY(mutex) = false;
  audio::MicRoute route VT_GUARDED_BY(mutex);
  // Client the session was started for; compared in start_locked to notice a request from another
  // one.
  std::string client_id VT_GUARDED_BY(mutex);

  // Written under both locks, read under this one alone: the microphone test
  // reads them without waiting for a start that holds the bridge lock.
  vt_sync::mutex_t info_mutex;
  bool mic_route_connected VT_GUARDED_BY(info_mutex) = false;
  std::string mic_source VT_GUARDED_BY(info_mutex);
  std::string bridge_sink VT_GUARDED_BY(info_mutex);

  // Moves on with every stop: a start of an older epoch gives up.
  std::atomic<std::uint64_t> epoch{0};

  vt_sync::mutex_t hooks_mutex;
  std::function<std::optional<std::string>(const std::string &)> client_cert VT_GUARDED_BY(hooks_mutex);

  worker_t worker;  // last: it ends before anything it uses goes

  void reset_session() VT_REQUIRES(mutex) {
    session_active = false;
    client_id.clear();
    session_instance = {};
  }

  // A failure is logged and not returned, so clean-up paths carry on with their remaining steps.
  void disconnect_route() VT_REQUIRES(mutex) {
    auto backend = microphone_backend();
    if (!route.disconnect_mic_route(backend)) {
      BOOST_LOG(logging::warning) << "Sonobus: " << route.last_error;
    }
  }

  // The lookup runs with hooks_mutex held, and during a start with the bridge lock too. A lookup
  // that called stop(), open_ui() or set_client_cert_lookup() would wait for a lock its own thread
  // holds.
  std::optional<std::string> find_client_cert(const std::string &id) {
    vt_sync::lock_t lock(hooks_mutex);
    return client_cert ? client_cert(id) : std::nullopt;
  }
};

bridge_state_t &bridge_state() {
  static bridge_state_t state;
  return state;
}

// The zero timeout makes this a poll that does not block. An instance without a valid process
// counts as not running.
bool running(instance_t &instance) {
  return instance.process.valid() && !wait_for_exit(instance.process, 0ms);
}

// The connection server and whether the instance starts it itself.
struct connection_t {
  server_address_t address;
  std::string text;
  bool local = false;
};

connection_t local_connection() {
  connection_t c{{"127.0.0.1", config::sonobus.sonobus_server_port}, {}, true};
  c.text = "127.0.0.1:" + std::to_string(c.address.port);
  BOOST_LOG(logging::info) << "Sonobus: using local connection server on port " << c.address.port;
  return c;
}

// An IPv6 host needs brackets to set its colons apart from the port's: host "a::b" with port 10998
// becomes "[a::b]:10998". A host that already begins with a bracket is left as it is.
connection_t public_connection() {
  connection_t c{parse_server_address(config::sonobus.sonobus_public_server), {}, false};
  const auto &host = c.address.host;
  const bool bracket = host.find(':') != std::string::npos && !host.starts_with("[");
  c.text = (bracket ? "[" + host + "]" : host) + ":" + std::to_string(c.address.port);
  BOOST_LOG(logging::info) << "Sonobus: using public connection server " << c.text;
  return c;
}

// A local server when the audio-bridge port is mapped on the gateway (or the
// mode says so), else the public one. Nothing once `cancelled` says so.
std::optional<connection_t> choose_connection(const std::function<bool()> &cancelled) {
  std::string mode = trim(config::sonobus.sonobus_connection_mode);
  // Takes unsigned char because std::tolower is undefined for negative values other than EOF,
  // which a plain char outside ASCII can be. With the trim above, " Local " matches "local".
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (mode == "local") {
    return local_connection();
  }
  // A mode other than "local" or "public" is treated as automatic, and without port mapping there
  // is no mapping state to wait for.
  if (mode == "public" || !config::sonobus.sonobus_portmap) {
    return public_connection();
  }
  // State 0 means no answer yet and is read again up to 15 times, 200 ms apart, so about 3 seconds
  // at most. State 1 picks the local server; another value, or still 0 at the end, picks the
  // public one.
  int state = upnp::get_sonobus_mapping_state();
  for (int i = 0; state == 0 && i < mapping_reads; ++i) {
    if (cancelled()) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(mapping_pause);
    state = upnp::get_sonobus_mapping_state();
  }
  return state == 1 ? local_connection() : public_connection();
}

// The first element is the program itself. The two server options are added just for a local
// connection, where the instance hosts the server it then connects to through --connectionserver.
std::vector<std::string> session_arguments(const std::string &program, const connection_t &connection,
                                           const group_t &group, const std::string &user) {
  std::vector<std::string> argv{program};
  if (connection.local) {
    argv.push_back("--start-server");
    argv.push_back("--server-port=" + std::to_string(connection.address.port));
  }
  argv.push_back("--connectionserver=" + connection.text);
  argv.push_back("--group=" + group.name);
  argv.push_back("--username=" + user);
  argv.push_back(std::string("--output=") + sound_server_device);
  return argv;
}

platf::environment_t session_environment(const group_t &group, const std::string &bridge_sink) {
  auto env = platf::environment_t::from_host();
  env.set(mic_role_marker, "receiver");  // the instance only receives the client's microphone
  env.set("SONOBUS_START_MINIMIZED", "1");
  env.set("SONOBUS_START_TRAY", "1");
  env.set(password_variable, group.password);
  // Both variables name the bridge's sink, one for PulseAudio clients and one for PipeWire
  // clients. They steer this process alone, so the default output of other programs stays
  // unchanged.
  if (!bridge_sink.empty()) {
    env.set("PULSE_SINK", bridge_sink);
    env.set("PIPEWIRE_NODE", bridge_sink);
  }
  return env;
}

void close_ui(bridge_state_t &s) VT_REQUIRES(s.mutex) {
  stop_instance(s.ui_instance, ui_label);
  s.ui_running = false;
  s.ui_instance = {};
}

// The identity of the group for this client, or nothing (logged).
std::optional<group_t> group_for(bridge_state_t &s, const std::string &client_id) {
  const auto client_cert = s.find_client_cert(client_id);
  if (!client_cert) {
    BOOST_LOG(logging::warning) << "Sonobus: missing client cert for unique_id '" << client_id << "'.";
    return std::nullopt;
  }
  const auto &cert_path = config::nvhttp.cert;
  std::string host_cert;
  // A read error leaves host_cert empty, so an unreadable file and an empty one share the warning
  // and the return below.
  try {
    host_cert = files::read_text(cert_path.c_str());
  } catch (const std::exception &) {
  }
  if (host_cert.empty()) {
    BOOST_LOG(logging::warning) << "Sonobus: failed to read host certificate at '" << cert_path << "'.";
    return std::nullopt;
  }
  const auto host_print = cert_fingerprint(host_cert);
  const auto client_print = cert_fingerprint(*client_cert);
  if (!host_print || !client_print) {
    BOOST_LOG(logging::warning) << "Sonobus: unable to derive certificate fingerprints.";
    return std::nullopt;
  }
  return derive_group(*host_print, *client_print);
}

void warn_no_isolation() {
  BOOST_LOG(logging::warning)
    << "Sonobus: isolated microphone routing is unavailable; microphone disabled to prevent speaker feedback.";
}

// Returns true when an instance runs for the session, whether new or already there. The checks
// that change nothing outside come before the route is connected; from that point on, a return of
// false has to disconnect the route first.
bool start_locked(bridge_state_t &s, const std::string &client_id, const std::function<bool()> &cancelled)
  VT_REQUIRES(s.mutex) {
  if (s.session_active) {
    // The program ended without stop(), so the route and pending moves of the old session are
    // cleared before a fresh start continues below.
    if (!running(s.session_instance)) {
      cancel_pending_moves();
      s.disconnect_route();
      s.reset_session();
    } else {
      // One session serves whoever asks: if client A is active and B asks, B gets true, but the
      // instance stays in A's group.
      if (!client_id.empty() && client_id != s.client_id) {
        BOOST_LOG(logging::warning) << "Sonobus: already active; ignoring request for different client.";
      }
      return true;
    }
  }
  if (s.ui_running) {
    BOOST_LOG(logging::info) << "Sonobus: closing settings UI before starting session.";
    close_ui(s);
  }
  const auto program = find_executable();
  if (!program) {
    BOOST_LOG(logging::warning) << "Sonobus: executable not found. Configure sonobus_path or add to PATH.";
    return false;
  }
  if (!has_mic_role_marker(*program)) {
    BOOST_LOG(logging::warning) << "Sonobus: bundled helper lacks one-way microphone support; install the complete "
                                   "matching Quellaris Host package.";
    return false;
  }
  const auto group = group_for(s, client_id);
  if (!group) {
    return false;
  }
  // Without the virtual sinks, received sound could reach the speakers and be picked up again, so
  // the start is refused rather than played to an ordinary output.
  if (!config::sonobus.sonobus_virtual_audio) {
    warn_no_isolation();
    return false;
  }
  {
    auto backend = microphone_backend();
    if (!s.route.connect_mic_route(backend)) {
      BOOST_LOG(logging::warning) << "Sonobus: " << s.route.last_error;
      warn_no_isolation();
      return false;
    }
  }
  std::string mic_source, bridge_sink;
  {
    // Held just for these assignments, so that connected_mic_source() can answer during the slow
    // steps that follow.
    vt_sync::lock_t info(s.info_mutex);
    s.mic_route_connected = true;
    s.mic_source = mic_source = audio::mic_source_name;
    s.bridge_sink = bridge_sink = audio::bridge_sink_name;
  }
  BOOST_LOG(logging::info) << "Sonobus: connected persistent microphone route (source: '" << mic_source << "').";
  schedule_move_sink_inputs(stereo_sink);

  const auto connection = choose_connection(cancelled);
  // An empty result means the wait for the port mapping was cancelled. The second test catches a
  // stop that came at another moment, such as during the route set-up, and is the last one before
  // the launch.
  if (!connection || cancelled()) {
    s.disconnect_route();
    return false;
  }
  const std::string &name = config::nvhttp.vantorel_name;
  const std::string user = name.empty() ? default_user_name : name;
  const auto path = settings_path();
  // A failed write is not fatal, because server, group and user name also go on the command line
  // and the password in the environment.
  if (!path || !write_settings(*path, {user, group->name, group->password, connection->address.host,
                                       connection->address.port, false})) {
    BOOST_LOG(logging::warning) << "Sonobus: unable to update settings; continuing with CLI connection args.";
  }
  BOOST_LOG(logging::info) << "Sonobus: virtual audio active; forcing output device to '" << sound_server_device
                           << "' and using process-scoped sink routing.";
  instance_t started;
  std::error_code ec;
  started.process = platf::run_program(session_arguments(*program, *connection, *group, user), {},
                                       session_environment(*group, bridge_sink), -1, -1, ec, &started.group);
  // An instance that ends within its first second (a program that refuses its
  // arguments) counts as not started.
  if (ec || !started.process.valid() || wait_for_exit(started.process, start_settle)) {
    const std::string reason = ec ? ec.message() : "exited immediately";
    BOOST_LOG(logging::warning) << "Sonobus: failed to start process (" << reason << ").";
    s.disconnect_route();
    return false;  // `started` kills what is left of it and its group
  }
  // Recorded only after the settle time has passed, so a failed launch leaves session_active false
  // and the next request tries again from the beginning.
  s.session_instance = std::move(started);
  s.session_active = true;
  s.client_id = client_id;
  switch_default_source(mic_source, cancelled);
  BOOST_LOG(logging::info) << "Sonobus: started session UI for group '" << group->name << "'.";
  return true;
}

// Checks the epoch twice. The first check spares an outdated start the wait for the lock; the
// second is needed because a stop() may have raised the number during that wait.
bool run_start(const std::string &client_id, std::uint64_t epoch) {
  auto &s = bridge_state();
  const auto cancelled = [&s, epoch] { return s.epoch.load() != epoch; };
  if (cancelled()) {
    return false;
  }
  vt_sync::lock_t lock(s.mutex);
  if (cancelled()) {
    return false;
  }
  // Runs on the worker thread, where an escaping exception would end the process, so a standard
  // exception becomes a failed start.
  try {
    return start_locked(s, client_id, cancelled);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "Sonobus: session start failed: " << e.what();
    return false;
  }
}

} // namespace

std::shared_future<bool> start_session(const std::string &client_id) {
  if (!config::sonobus.sonobus_enable) {
    std::promise<bool> off;
    off.set_value(false);
    return off.get_future().share();
  }
  auto &s = bridge_state();
  auto result = std::make_shared<std::promise<bool>>();
  auto future = result->get_future().share();
  // Read at the time of the request, not when the task runs. If the number is 3 here and stop()
  // makes it 4 while the task is queued, run_start sees the difference and returns false.
  const auto epoch = s.epoch.load();
  s.worker.post([client_id, epoch, result] { result->set_value(run_start(client_id, epoch)); });
  return future;
}

// The epoch goes up before the lock is requested. A start may hold that lock while it polls for
// the port mapping, and it gives up at its next poll instead of using the full wait.
void stop() {
  auto &s = bridge_state();
  ++s.epoch;
  vt_sync::lock_t lock(s.mutex);
  cancel_pending_moves();
  s.disconnect_route();
  // With no session to end, a settings window instance is left running.
  if (!s.session_active) {
    return;
  }
  if (s.ui_running) {
    close_ui(s);
  }
  stop_instance(s.session_instance, session_label);
  // The bridge lock stays held during this pause, so a start requested meanwhile cannot launch a
  // new instance before the old one has had half a second to settle and its state is reset.
  std::this_thread::sleep_for(settle_after_stop);
  s.disconnect_route();
  s.reset_session();
}

// Tries to reuse an instance before launching one: first the session's, then the settings
// window's. True after a launch means that the program was started, not that it stayed up; a later
// call finds a dead one through running().
bool open_ui() {
  auto &s = bridge_state();
  vt_sync::lock_t lock(s.mutex);
  if (s.session_active) {
    if (running(s.session_instance)) {
      // The id must be positive because kill() treats 0 as the caller's own process group and -1
      // as every process it may signal. A result of 0 says the signal was sent, not that the
      // window has appeared.
      if (s.session_instance.process.id() > 0 && ::kill(s.session_instance.process.id(), SIGUSR1) == 0) {
        BOOST_LOG(logging::info) << "Sonobus UI: showing active session instance.";
        return true;
      }
    } else {
      cancel_pending_moves();
      s.disconnect_route();
      s.reset_session();
    }
  }
  if (s.ui_running) {
    if (running(s.ui_instance) && s.ui_instance.process.id() > 0 &&
        ::kill(s.ui_instance.process.id(), SIGUSR1) == 0) {
      BOOST_LOG(logging::info) << "Sonobus UI: already running; reusing existing instance.";
      return true;
    }
    // Reached when the recorded instance has ended or could not be signalled; it is dropped so
    // that a new one can take its place.
    s.ui_running = false;
    s.ui_instance = {};
  }
  const auto program = find_executable();
  if (!program) {
    BOOST_LOG(logging::warning) << "Sonobus UI: executable not found. Configure sonobus_path or add to PATH.";
    return false;
  }
  instance_t started;
  std::error_code ec;
  started.process = platf::run_program({*program}, {}, platf::environment_t::from_host(), -1, -1, ec, &started.group);
  if (ec) {
    BOOST_LOG(logging::warning) << "Sonobus UI: failed to launch (" << ec.message() << ").";
    return false;
  }
  s.ui_instance = std::move(started);
  s.ui_running = true;
  return true;
}

// The order matters. The worker runs its queue to the end before it joins, so the epoch goes up
// first to make queued starts return at once. With the worker gone no further start can follow,
// and stop() then ends a session that still got through.
void shutdown() {
  auto &s = bridge_state();
  ++s.epoch;
  s.worker.end();
  stop();
  test_mic_stop();
  end_movers();
}

void set_client_cert_lookup(std::function<std::optional<std::string>(const std::string &)> lookup) {
  auto &s = bridge_state();
  vt_sync::lock_t lock(s.hooks_mutex);
  s.client_cert = std::move(lookup);
}

// Takes info_mutex alone, so it does not wait for a start in progress. Disconnecting the route
// leaves these fields untouched, so the name is still reported after a session has ended.
std::optional<std::string> connected_mic_source() {
  auto &s = bridge_state();
  vt_sync::lock_t lock(s.info_mutex);
  if (s.mic_route_connected && !s.mic_source.empty()) {
    return s.mic_source;
  }
  return std::nullopt;
}

server_address_t parse_server_address(const std::string &text) {
  server_address_t result{default_public_host, default_public_port};
  const std::string trimmed = trim(text);
  if (trimmed.empty()) {
    return result;
  }
  // A port of digits only; one too large for an int keeps the default.
  const auto port_of = [](std::string_view digits) -> std::optional<int> {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return ec == std::errc() ? std::optional<int>(port) : std::nullopt;
  };
  const std::string_view view(trimmed);
  // For "[a::b]:7000" the host becomes "a::b", without brackets, and the port 7000. Text after the
  // bracket that is no readable port leaves the default port. Without a closing bracket the text
  // falls through to the rules below.
  if (view.starts_with('[')) {
    if (const auto close = view.find(']'); close != std::string_view::npos) {
      result.host = std::string(view.substr(1, close - 1));
      const auto rest = view.substr(close + 1);
      if (rest.starts_with(':')) {
        if (const auto port = port_of(rest.substr(1))) {
          result.port = *port;
        }
      }
      return result;
    }
  }
  // Splits at the last colon, and only if digits alone follow it: "host:7000" is split, while
  // "host:abc" is kept whole as the host name. An IPv6 address therefore has to come in brackets,
  // or its last group may be read as a port.
  if (const auto colon = view.rfind(':'); colon != std::string_view::npos) {
    const auto digits = view.substr(colon + 1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      result.host = std::string(view.substr(0, colon));
      // Digits that overflow an int still count as a port part: they are cut from the host, and
      // the default port stays.
      if (const auto port = port_of(digits)) {
        result.port = *port;
      }
      return result;
    }
  }
  result.host = trimmed;
  return result;
}

std::optional<std::string> cert_fingerprint(const std::string &pem) {
  const auto cert = crypto::read_cert(pem);
  if (!cert) {
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The digest covers the certificate's DER encoding, so different line breaks in the PEM text
  // give the same fingerprint. The size check guarantees the 64 digits that derive_group's callers
  // pass on.
  if (X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1 || size != 32) {
    return std::nullopt;
  }
  return lower_hex(digest, size);
}

std::string sha256_lower_hex(std::string_view bytes) {
  const auto digest = crypto::sha256(crypto::bytes_of(bytes));
  return lower_hex(digest.data(), digest.size());
}

// Host first, then client; swapped arguments give another group. With two 64-digit fingerprints
// the material is 15 + 64 + 1 + 64 = 144 characters. It is hashed once behind "group|" and once
// behind "pass|", so the digits shown in the name are not a part of the password. The name keeps
// 12 digits, 16 characters with its prefix.
group_t derive_group(const std::string &host_fingerprint, const std::string &client_fingerprint) {
  const std::string material = std::string(version_label) + host_fingerprint + "|" + client_fingerprint;
  const auto group_digest = sha256_lower_hex(std::string(group_label) + material);
  return {std::string(group_prefix) + group_digest.substr(0, 12),
          sha256_lower_hex(std::string(password_label) + material)};
}

} // namespace sonobus
