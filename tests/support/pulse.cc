#include "support/pulse.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

bool pulse_daemon_t::installed() {
  return !find_program("pulseaudio").empty() && !find_program("pactl").empty() && !find_program("paplay").empty();
}

pulse_daemon_t::pulse_daemon_t(bool vsink) {
  const auto runtime = dir_ / "pa";
  const auto home = dir_ / "pa-home";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(home);
  chmod(runtime.c_str(), 0700);
  env_ = std::make_unique<pulse_env_t>("unix:" + (runtime / "pulse/native").string());
  // A test process that dies (a sanitizer abort) takes its daemon along.
  std::vector<std::string> argv;
  if (const auto setpriv = find_program("setpriv"); !setpriv.empty()) {
    argv = {setpriv, "--pdeathsig", "KILL"};
  }
  argv.insert(argv.end(), {
    find_program("pulseaudio"),
    "--daemonize=no",
    "--exit-idle-time=-1",
    "--high-priority=no",
    "--realtime=no",
    "-n",
    "--load=module-native-protocol-unix",
    "--log-target=file:" + (dir_ / "pa.log").string(),
  });
  if (vsink) {
    argv.push_back("--load=module-null-sink sink_name=vsink rate=48000 channels=2");
  }
  daemon_ = std::make_unique<child_process_t>(
    argv, child_process_t::env_t{{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", home.string()}});
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  while (!pactl({"info"})) {
    if (daemon_->wait(0ms) || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the PulseAudio daemon did not start: " + log() + daemon_->err());
    }
    std::this_thread::sleep_for(50ms);
  }
}

pulse_daemon_t::~pulse_daemon_t() {
  daemon_->stop();
}

std::optional<std::string> pulse_daemon_t::pactl(const std::vector<std::string> &args) const {
  std::vector<std::string> argv{find_program("pactl")};
  argv.insert(argv.end(), args.begin(), args.end());
  child_process_t tool(argv);
  tool.close_stdin();
  auto exit = tool.wait(tool_timeout);
  if (!exit || exit->code != 0) {
    tool.stop();
    return std::nullopt;
  }
  return tool.out();
}

std::unique_ptr<child_process_t> pulse_daemon_t::play(const std::string &sink, int channels,
                                                      const std::string &channel_map,
                                                      const std::vector<float> &samples) {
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
  daemon_->send_signal(SIGKILL);
  daemon_->wait(10s);
}

std::string pulse_daemon_t::log() const {
  return dir_.read("pa.log");
}

} // namespace vt::test
