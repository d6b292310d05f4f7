/*
 * Runs a private sound server as child processes and points this process's PulseAudio clients at
 * it through environment variables. The constructor makes the directories, sets the environment
 * and only then calls start(), which launches the processes and polls until they answer. That
 * order matters because pactl() and play() pass no environment of their own. restart() empties the
 * process list and goes through the same start(), with the directories and variables kept.
 */
#include "support/pulse.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vt::test {

namespace {

using namespace std::chrono_literals;

constexpr auto start_timeout = 60s;
constexpr auto tool_timeout = 60s;

} // namespace

pulse_env_t::pulse_env_t(const std::string &server) {
  const auto client_conf = dir_.write("client.conf", "autospawn = no\n");
  const std::vector<std::pair<std::string, std::string>> values = {
    {"PULSE_SERVER", server},
    {"PULSE_CLIENTCONFIG", client_conf.string()},
  };
  for (const auto &[name, value] : values) {
    const char *old = std::getenv(name.c_str());
    // Copied before setenv, which may invalidate getenv's pointer. nullopt records a variable that
    // was unset, as distinct from one set to an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
}

pulse_env_t::~pulse_env_t() {
  for (const auto &[name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

sound_server_e default_sound_server() {
  const char *chosen = std::getenv("VT_SOUND_SERVER");
  // The match is exact: unset, empty or "PipeWire" all choose PulseAudio.
  return chosen && std::string(chosen) == "pipewire" ? sound_server_e::pipewire : sound_server_e::pulseaudio;
}

const char *name_of(sound_server_e server) {
  return server == sound_server_e::pipewire ? "PipeWire" : "PulseAudio";
}

bool pulse_daemon_t::installed(sound_server_e server) {
  if (find_program("pactl").empty() || find_program("paplay").empty()) {
    return false;
  }
  if (server == sound_server_e::pulseaudio) {
    return !find_program("pulseaudio").empty();
  }
  // pw-metadata is no server: start() runs it to see whether the default metadata exists. setpriv
  // is not required, since with_death_signal() does without it.
  for (const char *program : {"pipewire", "wireplumber", "pipewire-pulse", "pw-metadata", "dbus-daemon"}) {
    if (find_program(program).empty()) {
      return false;
    }
  }
  return true;
}

pulse_daemon_t::pulse_daemon_t(bool vsink, sound_server_e server) : server_(server), vsink_(vsink) {
  const auto runtime = dir_ / "pa";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(dir_ / "pa-home");
  // The XDG rules want a runtime directory only its owner can enter; create_directories alone
  // would leave the mode to the umask.
  chmod(runtime.c_str(), 0700);
  env_ = std::make_unique<pulse_env_t>("unix:" + (runtime / "pulse/native").string());
  start();
}

namespace {

// A test process that dies (a sanitizer abort) takes its servers along.
std::vector<std::string> with_death_signal(std::vector<std::string> argv) {
  // {"pulseaudio", "-n"} becomes {setpriv, "--pdeathsig", "KILL", "pulseaudio", "-n"}. setpriv
  // execs the program, so the child's PID is the server's own and signals reach it directly.
  if (const auto setpriv = find_program("setpriv"); !setpriv.empty()) {
    argv.insert(argv.begin(), {setpriv, "--pdeathsig", "KILL"});
  }
  return argv;
}

bool default_metadata_ready(const child_process_t::env_t &env) {
  child_process_t tool({find_program("pw-metadata"), "-n", "default"}, env);
  tool.close_stdin();
  if (!tool.wait(tool_timeout)) {
    tool.stop();
    return false;
  }
  // The printed line decides, not the exit code. A tool that hangs counts as not ready.
  return tool.out().find("Found \"default\" metadata") != std::string::npos;
}

} // namespace

void pulse_daemon_t::start() {
  const auto runtime = (dir_ / "pa").string();
  const auto home = (dir_ / "pa-home").string();
  child_process_t::env_t env{{"XDG_RUNTIME_DIR", runtime}, {"HOME", home},
                             {"XDG_CONFIG_HOME", home + "/.config"}, {"XDG_STATE_HOME", home + "/.local/state"}};
  // One deadline covers all the waits below: if the bus takes 10 s, 50 s remain for the rest. It
  // is looked at between probes, so a running probe is not cut short.
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  const auto wait_until = [&](const std::function<bool()> &ready, const std::string &what) {
    while (!ready()) {
      for (const auto &process : processes_) {
        // A zero time-out only polls. The servers run in the foreground, so one that ended is a
        // failure, reported at once with its log instead of after the full time-out.
        if (process->wait(0ms)) {
          throw std::runtime_error(what + ": a server process ended: " + log());
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error(what + " within " + std::to_string(start_timeout.count()) + " s: " + log());
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  if (server_ == sound_server_e::pulseaudio) {
    // With no default script, the modules loaded here are all there is, and the native protocol
    // module makes the socket that pactl connects to. The daemon stays in the foreground to remain
    // our child, and does not exit when idle.
    std::vector<std::string> argv{
      find_program("pulseaudio"),
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--high-priority=no",
      "--realtime=no",
      "-n",
      "--load=module-native-protocol-unix",
      "--log-target=file:" + (dir_ / "pa.log").string(),
    };
    if (vsink_) {
      argv.push_back("--load=module-null-sink sink_name=vsink rate=48000 channels=2");
    }
    processes_.push_back(std::make_unique<child_process_t>(with_death_signal(argv), env));
    wait_until([&] { return pactl({"info"}).has_value(); }, "the PulseAudio daemon did not start");
    return;
  }
  // WirePlumber wants a session bus: a private one.
  const auto bus = dir_ / "bus";
  // A socket file left by the previous instance would stop the new bus from binding, and would
  // satisfy the wait below too early.
  std::filesystem::remove(bus);
  processes_.push_back(std::make_unique<child_process_t>(
    with_death_signal({find_program("dbus-daemon"), "--session", "--address=unix:path=" + bus.string(), "--nofork",
                       "--nopidfile"}),
    env));
  wait_until([&] { return std::filesystem::exists(bus); }, "the session bus did not start");
  // Processes started from here on get the bus address; the bus itself was started without it.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus.string();
  // The session manager and the pulse server connect to PipeWire's socket
  // at once, and give up when it is not there yet.
  processes_.push_back(std::make_unique<child_process_t>(with_death_signal({find_program("pipewire")}), env));
  wait_until([&] { return std::filesystem::exists(dir_ / "pa" / "pipewire-0"); }, "PipeWire did not start");
  for (const char *program : {"wireplumber", "pipewire-pulse"}) {
    processes_.push_back(std::make_unique<child_process_t>(with_death_signal({find_program(program)}), env));
  }
  wait_until([&] { return pactl({"info"}).has_value(); }, "PipeWire's pulse server did not start");
  // Defaults live in metadata that WirePlumber makes once it is up; until
  // then the pulse server refuses to set a default sink ("Not supported").
  wait_until([&] { return default_metadata_ready(env); }, "WirePlumber did not make the default metadata");
  // Here the sink is loaded through pactl once the server runs, not by a start option. The last
  // wait repeats the set command until the server reports the name back; pactl ends its output
  // with a newline, hence "vsink\n".
  if (vsink_) {
    if (!pactl({"load-module", "module-null-sink", "sink_name=vsink", "rate=48000", "channels=2"})) {
      throw std::runtime_error("PipeWire did not take the test's sink: " + log());
    }
    // The default is kept in metadata that WirePlumber makes once it is up,
    // and WirePlumber then makes the configured default the server's own.
    wait_until([&] { return pactl({"set-default-sink", "vsink"}) && pactl({"get-default-sink"}) == "vsink\n"; },
               "PipeWire did not make vsink its default");
  }
}

void pulse_daemon_t::stop_processes() {
  // Newest first stops clients before what they connect to: the pulse server and WirePlumber, then
  // PipeWire, then the bus. The list must end empty, or start() would take an old, ended process
  // for a failure.
  while (!processes_.empty()) {
    processes_.back()->stop();
    processes_.pop_back();
  }
}

void pulse_daemon_t::restart() {
  stop_processes();
  start();
}

pulse_daemon_t::~pulse_daemon_t() {
  // Runs before the members are destroyed, so the servers are stopped while their directory still
  // exists.
  stop_processes();
}

std::optional<std::string> pulse_daemon_t::pactl(const std::vector<std::string> &args) const {
  std::vector<std::string> argv{find_program("pactl")};
  argv.insert(argv.end(), args.begin(), args.end());
  child_process_t tool(argv);
  tool.close_stdin();
  auto exit = tool.wait(tool_timeout);
  // A time-out and a non-zero exit both give nullopt. A command that succeeds silently gives an
  // empty string, which still counts as a value.
  if (!exit || exit->code != 0) {
    tool.stop();
    return std::nullopt;
  }
  return tool.out();
}

std::unique_ptr<child_process_t> pulse_daemon_t::play(const std::string &sink, int channels,
                                                      const std::string &channel_map,
                                                      const std::vector<float> &samples) {
  // The counter gives each call its own file, so a player still reading an earlier one is
  // undisturbed. The temporary stream closes at the end of its statement, before paplay opens the
  // file. With two channels, 960 floats are 3840 bytes, or 10 ms of sound.
  const auto file = dir_ / ("play-" + std::to_string(plays_++) + ".raw");
  std::ofstream(file, std::ios::binary)
    .write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  auto player = std::make_unique<child_process_t>(std::vector<std::string>{
    find_program("paplay"), "--raw", "--format=float32le", "--rate=48000", "--channels=" + std::to_string(channels),
    "--channel-map=" + channel_map, "--device=" + sink, file.string()});
  player->close_stdin();
  return player;
}

void pulse_daemon_t::kill() {
  // Waits up to 10 s for each process to end. The entries stay in the list, so log() can still
  // read their output and restart() clears them.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    (*it)->send_signal(SIGKILL);
    (*it)->wait(10s);
  }
}

std::string pulse_daemon_t::log() const {
  // Only PulseAudio is told to write pa.log. For PipeWire the read gives an empty string and the
  // text comes from the processes' standard error.
  std::string text = dir_.read("pa.log");
  for (const auto &process : processes_) {
    text += process->err();
  }
  return text;
}

} // namespace vt::test
