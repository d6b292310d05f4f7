/*
 * Runs outside programs under a time limit and uses pactl to read and change the sound server's
 * routing. One routine starts the child, drains its output, waits for its exit and reports failure
 * as an empty result. The parsers turn listings into values, skipping lines that do not fit, and a
 * move pass compares them with the target sink. Background movers repeat that pass and share a
 * generation counter: raising it supersedes the older ones, and a condition variable cuts their
 * pauses short.
 */
#include "src/audio/bridge/tools.h"

#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/platform/linux/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace sonobus {

std::atomic<std::uint64_t> move_generation{0};

namespace {

using namespace std::chrono_literals;
using clock_t_ = std::chrono::steady_clock;

// pactl answers in well under a second; one that does not (a server that
// stopped answering) must not hold the bridge for ever.
std::atomic<std::chrono::milliseconds> tool_time_limit{10s};
// More than any listing a sound server gives; a tool that writes more is not
// the tool we meant.
constexpr std::size_t max_tool_output = 16 * 1024 * 1024;

constexpr const char *pactl = "pactl";
// With the pause below, 120 cycles keep a mover polling for about 30 s, plus the time its pactl
// runs take.
constexpr int mover_cycles = 120;
constexpr auto mover_pause = 250ms;
constexpr int switch_attempts = 3;
constexpr auto switch_pause = 500ms;

// Never negative, because poll takes a negative timeout as waiting without end. A passed deadline
// gives 0, which still lets poll report what is ready now.
int milliseconds_left(clock_t_::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count();
  return left > 0 ? int(left) : 0;
}

// A descriptor that becomes readable when the child ends; -1 where the
// kernel has none (the wait then blocks).
platf::unique_fd_t exit_descriptor(pid_t pid) {
  return platf::unique_fd_t(int(::syscall(SYS_pidfd_open, pid, 0)));
}

// Reads the pipe (when there is one) to its end and waits for the child's
// end, within the deadline. False when the deadline passed or the output
// grew too large.
bool collect(platf::child_t &child, platf::unique_fd_t pipe, std::string &out, clock_t_::time_point deadline) {
  const auto exited = exit_descriptor(child.id());
  while (pipe || exited) {
    pollfd fds[2];
    nfds_t n = 0;
    if (pipe) {
      fds[n++] = {pipe.get(), POLLIN, 0};
    }
    // The exit is watched only once the pipe is at its end: a child may exit with output still in
    // the pipe, and returning then would cut that output off.
    if (exited && !pipe) {
      fds[n++] = {exited.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds, n, milliseconds_left(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    if (!pipe) {
      return true;  // the child has ended
    }
    char chunk[16384];
    const ssize_t got = ::read(pipe.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A read of 0 means that the last write end is closed. A read error ends the reading too, and
    // what was read so far is kept.
    if (got <= 0) {
      pipe.reset();
      continue;
    }
    if (out.size() + std::size_t(got) > max_tool_output) {
      return false;
    }
    out.append(chunk, std::size_t(got));
  }
  return true;
}

// Runs the program; its raw output when it succeeded.
std::optional<std::string> run(const std::string &program, const std::vector<std::string> &args, bool capture) {
  const char *path_var = std::getenv("PATH");
  const auto path = platf::search_path(program, path_var ? path_var : "");
  if (path.empty()) {
    return std::nullopt;
  }
  int ends[2] = {-1, -1};
  if (capture && ::pipe2(ends, O_CLOEXEC) != 0) {
    BOOST_LOG(logging::warning) << "Sonobus: no pipe for " << program << ": " << std::strerror(errno);
    return std::nullopt;
  }
  // Without capture both ends stay -1, so collect has no pipe to read and goes straight to waiting
  // for the exit.
  platf::unique_fd_t read_end(ends[0]), write_end(ends[1]);
  std::vector<std::string> argv{path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::error_code ec;
  auto child = platf::run_program(argv, {}, platf::environment_t::from_host(), capture ? write_end.get() : -1, -1,
                                  ec, nullptr);
  // The parent's copy of the write end has to close before the reading starts: while it is open
  // the pipe never reaches its end, and a captured run would last until the deadline.
  write_end.reset();
  if (ec || !child.valid()) {
    BOOST_LOG(logging::warning) << "Sonobus: unable to start " << program << ": " << ec.message();
    return std::nullopt;
  }
  std::string out;
  if (!collect(child, std::move(read_end), out, clock_t_::now() + tool_time_limit.load())) {
    BOOST_LOG(logging::warning) << "Sonobus: " << program << " did not finish in time; stopping it.";
    child.kill(ec);
    return std::nullopt;
  }
  const int code = child.wait(ec);
  if (ec == std::errc::no_child_process) {
    return out;  // already collected elsewhere: its status is unknown, taken as success
  }
  if (ec) {
    BOOST_LOG(logging::warning) << "Sonobus: wait failed for " << program << ": " << ec.message();
    return std::nullopt;
  }
  const auto status = child.raw_status();
  if (!status || !WIFEXITED(*status) || code != 0) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
  }
  return lines;
}

// A whole word of decimal digits (0 .. INT_MAX).
std::optional<int> index_of(const std::string &word) {
  // The length check keeps stoll in range, as ten digits fit a long long. So "4294967295" passes
  // here and is refused by the limit below, while "-1" and "3a" already fail here.
  if (word.empty() || word.size() > 10 || word.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long long value = std::stoll(word);
  return value <= 0x7fffffff ? std::optional<int>(int(value)) : std::nullopt;
}

// The movers alive; kept for the process's life so that a mover never
// outlives what it uses.
struct movers_t {
  std::mutex mutex;
  std::condition_variable changed;
  int live = 0;
};

movers_t &movers() {
  static auto *m = new movers_t;
  return *m;
}

bool superseded(std::uint64_t generation) {
  return move_generation.load() != generation;
}

// Sleeps for `pause` unless the generation moves on first; false then.
bool pause_unless_superseded(std::uint64_t generation, std::chrono::milliseconds pause) {
  auto &m = movers();
  std::unique_lock lock(m.mutex);
  // wait_for returns the predicate's last value: false after a full pause, true once superseded,
  // hence the negation. A wakeup caused by another mover's end finds the predicate false and goes
  // back to sleep.
  return !m.changed.wait_for(lock, pause, [&] { return superseded(generation); });
}

// Callers change the generation first, without the mutex. Taking the lock once here waits out a
// mover that has tested the old generation but is not yet asleep; without it the notification
// could fall into that gap and the mover would sleep out its pause.
void notify_movers() {
  auto &m = movers();
  { std::lock_guard lock(m.mutex); }
  m.changed.notify_all();
}

// A move that pactl reports done is not always one the server made: PipeWire's
// pulse server turns a move onto the default sink into "follow the default",
// which its session manager may not apply to a stream that names a target of
// its own. So a pass that moved something is confirmed by the next listing:
// the mover ends once a pass finds every stream in place after a move.
void run_mover(const std::string &target, std::uint64_t generation) {
  bool target_was_default = false;
  bool move_failed = false;
  bool moved = false;
  for (int cycle = 0; cycle < mover_cycles; ++cycle) {
    if (superseded(generation)) {
      return;
    }
    const auto sink = run_tool_output(pactl, {"get-default-sink"});
    // Only a default sink that was read and differs holds the moves back. An unreadable one lets
    // the pass run, but does not count as the target having been the default.
    if (sink && *sink != target) {
      if (!pause_unless_superseded(generation, mover_pause)) {
        return;
      }
      continue;
    }
    target_was_default = target_was_default || sink.has_value();
    const auto r = move_sink_inputs(target, generation);
    if (r.listed && r.inputs_seen) {
      // Example: a pass moves two streams and sets `moved`; the next finds nothing to attempt, and
      // the mover ends. Without an earlier move such a pass does not end it, so streams that start
      // later are still caught.
      if (r.attempted == 0 && moved) {
        return;
      }
      moved = moved || r.moved > 0;
      move_failed = move_failed || (r.attempted > 0 && r.moved == 0);
    }
    if (!pause_unless_superseded(generation, mover_pause)) {
      return;
    }
  }
  if (move_failed && target_was_default) {
    BOOST_LOG(logging::warning) << "Sonobus: timed out waiting to move sink inputs to '" << target << "'.";
  }
}

} // namespace

void set_tool_time_limit_for_test(std::chrono::milliseconds limit) {
  tool_time_limit = limit;
}

std::optional<std::string> run_tool_output(const std::string &program, const std::vector<std::string> &args) {
  try {
    auto out = run(program, args, true);
    return out ? std::optional<std::string>(trim(*out)) : std::nullopt;
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "Sonobus: running " << program << " failed: " << e.what();
    return std::nullopt;
  }
}

bool run_tool(const std::string &program, const std::vector<std::string> &args) {
  try {
    return run(program, args, false).has_value();
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "Sonobus: running " << program << " failed: " << e.what();
    return false;
  }
}

std::string trim(const std::string &text) {
  constexpr const char *blanks = " \t\n\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    return {};
  }
  // A first non-blank character guarantees a last one, so the length cannot wrap. For "  a b\n"
  // first is 2 and the last is 4, which gives three characters, "a b".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

audio::PactlBackend microphone_backend() {
  return audio::PactlBackend([](const std::vector<std::string> &args) { return run_tool_output(pactl, args); });
}

std::vector<std::string> parse_short_sources(const std::string &text) {
  std::vector<std::string> names;
  for (const auto &line : lines_of(text)) {
    std::istringstream words(line);
    std::string index, name;
    if (words >> index >> name) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::pair<int, std::string>> parse_short_sinks(const std::string &text) {
  std::vector<std::pair<int, std::string>> sinks;
  std::set<int> seen;
  for (const auto &line : lines_of(text)) {
    std::istringstream words(line);
    std::string index_word, name;
    if (!(words >> index_word >> name)) {
      continue;
    }
    const auto index = index_of(index_word);
    if (index && seen.insert(*index).second) {
      sinks.emplace_back(*index, name);
    }
  }
  return sinks;
}

std::vector<std::pair<int, int>> parse_short_sink_inputs(const std::string &text) {
  std::vector<std::pair<int, int>> inputs;
  for (const auto &line : lines_of(text)) {
    std::istringstream words(line);
    std::string input_word, sink_word;
    if (!(words >> input_word >> sink_word)) {
      continue;
    }
    const auto input = index_of(input_word);
    const auto sink = index_of(sink_word);
    if (input && sink) {
      inputs.emplace_back(*input, *sink);
    }
  }
  return inputs;
}

std::optional<std::string> find_source(const std::string &name) {
  const auto listed = run_tool_output(pactl, {"list", "short", "sources"});
  if (!listed) {
    return std::nullopt;
  }
  for (const auto &source : parse_short_sources(*listed)) {
    if (source == name) {
      return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> output_device_monitor() {
  const auto &device = config::sonobus.sonobus_output_device;
  if (device.empty()) {
    return std::nullopt;
  }
  // A configured name that is itself a monitor is returned without asking whether the server has
  // it. Otherwise "speakers" becomes "speakers.monitor", which has to be listed.
  if (device.ends_with(".monitor")) {
    return device;
  }
  return find_source(device + ".monitor");
}

std::optional<std::string> get_default_source() {
  return run_tool_output(pactl, {"get-default-source"});
}

void switch_default_source(const std::string &target, const std::function<bool()> &cancelled) {
  if (!config::sonobus.sonobus_set_default_source) {
    return;
  }
  const auto current = get_default_source();
  if (!current) {
    BOOST_LOG(logging::warning) << "Sonobus: unable to read current default source; skipping auto-switch.";
    return;
  }
  if (*current == target) {
    return;
  }
  // A failed try sleeps on the caller's thread, the last one included, so three failures take at
  // least 1.5 s. Cancellation is noticed at the start of the next try.
  for (int attempt = 0; attempt < switch_attempts; ++attempt) {
    if (cancelled && cancelled()) {
      return;
    }
    if (run_tool(pactl, {"set-default-source", target})) {
      BOOST_LOG(logging::info) << "Sonobus: switched default source to '" << target << "' (was '" << *current
                               << "').";
      return;
    }
    std::this_thread::sleep_for(switch_pause);
  }
  BOOST_LOG(logging::warning) << "Sonobus: failed to switch default source to '" << target << "'.";
}

move_result_t move_sink_inputs(const std::string &target, std::uint64_t generation) {
  move_result_t result;
  if (target.empty()) {
    return result;
  }
  const auto sink_text = run_tool_output(pactl, {"list", "short", "sinks"});
  const auto sinks = sink_text ? parse_short_sinks(*sink_text) : decltype(parse_short_sinks("")){};
  if (sinks.empty()) {
    BOOST_LOG(logging::warning) << "Sonobus: unable to list sinks; skipping sink-input move.";
    return result;
  }
  std::map<int, std::string> names(sinks.begin(), sinks.end());
  bool target_listed = false;
  for (const auto &[index, name] : sinks) {
    target_listed = target_listed || name == target;
  }
  if (!target_listed) {
    BOOST_LOG(logging::warning) << "Sonobus: target sink '" << target << "' not found; skipping sink-input move.";
    return result;
  }
  result.listed = true;
  const auto input_text = run_tool_output(pactl, {"list", "short", "sink-inputs"});
  const auto inputs = input_text ? parse_short_sink_inputs(*input_text) : decltype(parse_short_sink_inputs("")){};
  if (inputs.empty()) {
    BOOST_LOG(logging::debug) << "Sonobus: no sink inputs yet; waiting for audio streams to start.";
    return result;
  }
  result.inputs_seen = true;
  for (const auto &[input, sink] : inputs) {
    // Asked before each stream because every move is a pactl run of its own; the counts reached so
    // far are still returned.
    if (superseded(generation)) {
      break;
    }
    // A stream whose sink index is not in the listing falls through and is moved too. Those on the
    // bridge's own two sinks stay where they are and do not count as attempted.
    if (const auto it = names.find(sink); it != names.end()) {
      const auto &name = it->second;
      if (name == target || name == audio::bridge_sink_name || name == audio::mic_sink_name) {
        continue;
      }
    }
    ++result.attempted;
    if (run_tool(pactl, {"move-sink-input", std::to_string(input), target})) {
      ++result.moved;
    }
  }
  if (result.moved > 0) {
    BOOST_LOG(logging::info) << "Sonobus: moved " << result.moved << " sink input(s) to '" << target << "'.";
  }
  return result;
}

void schedule_move_sink_inputs(const std::string &target) {
  if (target.empty()) {
    return;
  }
  // The generation rises before the wakeup, so that waiting movers find themselves superseded. The
  // new mover keeps this value as its own and runs until it changes again.
  const auto generation = ++move_generation;
  notify_movers();
  auto &m = movers();
  {
    std::lock_guard lock(m.mutex);
    // Counted here and not in the thread, so that end_movers cannot see zero while a mover already
    // started has yet to run.
    ++m.live;
  }
  std::thread([target, generation] {
    host_threads::name_this_thread("vt-sb-mover");
    try {
      run_mover(target, generation);
    } catch (const std::exception &e) {
      BOOST_LOG(logging::warning) << "Sonobus: sink-input mover failed: " << e.what();
    }
    auto &m = movers();
    // Reached after a caught exception as well; a count left standing would keep end_movers
    // waiting for ever.
    std::lock_guard lock(m.mutex);
    --m.live;
    m.changed.notify_all();
  }).detach();
}

void cancel_pending_moves() {
  ++move_generation;
  notify_movers();
}

int live_movers() {
  auto &m = movers();
  std::lock_guard lock(m.mutex);
  return m.live;
}

void end_movers() {
  // Comes before the lock, since notify_movers takes the same non-recursive mutex. A mover inside
  // a pactl run notices the new generation only after that run returns, so the wait below lasts at
  // least until then.
  cancel_pending_moves();
  auto &m = movers();
  std::unique_lock lock(m.mutex);
  m.changed.wait(lock, [&] { return m.live == 0; });
}

} // namespace sonobus
