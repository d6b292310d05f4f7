// The isolated microphone route on the sound server: the bridge program plays
// into the null sink "zvq-sonobus-out"; a loopback copies that sink's monitor
// into the null sink "zvq-vantorel-mic", whose monitor is the host's
// microphone. The null sinks are persistent (made when missing, never
// removed); the loopback comes and goes with the route.
//
// Every change is confirmed against a fresh listing of the server, and nothing
// is changed while a reserved name belongs to something else. Nothing here
// logs: a failure leaves its reason in MicRoute::last_error.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonobus::audio {

inline constexpr const char *bridge_sink_name = "zvq-sonobus-out";
inline constexpr const char *mic_sink_name = "zvq-vantorel-mic";
inline constexpr const char *mic_source_name = "zvq-vantorel-mic.monitor";

struct ModuleInfo {
  int index = -1;
  std::string name;
  std::map<std::string, std::string> arguments;
};

struct SinkInfo {
  std::string name;
  int owner_module = -1;  // -1 when the listing names none (or one out of range)
};

// One consistent listing of the server: the null-sink and loopback modules,
// every sink and every source, in listing order.
struct ServerSnapshot {
  // The server's cookie (compact JSON) followed by its server string: two
  // listings with equal identities come from the same server instance.
  std::string identity;
  std::vector<ModuleInfo> modules;
  std::vector<SinkInfo> sinks;
  std::vector<std::string> sources;
};

// What the route needs of the sound server. Implementations report every
// failure as an empty result or false, never by throwing.
class Backend {
public:
  virtual ~Backend() = default;
  virtual std::optional<ServerSnapshot> list_modules() = 0;
  // The new module's index.
  virtual std::optional<int> load_module(const std::vector<std::string> &name_and_arguments) = 0;
  virtual bool unload_module(int index) = 0;
};

// Runs the sound server's command-line tool with the arguments (without the
// program name): its standard output when it succeeded, nothing otherwise.
using command_runner_t = std::function<std::optional<std::string>(const std::vector<std::string> &)>;

// The backend over `pactl` output: JSON for the server, its sinks and
// sources, the short module list for the modules. The outputs are outside
// input: anything malformed makes the listing fail as a whole.
class PactlBackend : public Backend {
public:
  explicit PactlBackend(command_runner_t runner) : runner_(std::move(runner)) {}

  std::optional<ServerSnapshot> list_modules() override;
  std::optional<int> load_module(const std::vector<std::string> &name_and_arguments) override;
  bool unload_module(int index) override;

private:
  command_runner_t runner_;
};

// The route's state, kept across sessions. Calls must not overlap.
class MicRoute {
public:
  std::string identity;                // the server the route was last set up on
  std::optional<int> loopback_module;  // present while connected
  std::string last_error;              // why the last operation failed

  // True when the route is connected afterwards.
  bool connect_mic_route(Backend &backend);
  // True when the route is gone afterwards (or was never there).
  bool disconnect_mic_route(Backend &backend);

private:
  bool fail(const char *reason);
};

// The key=value tokens of a module argument text, with shell-like quoting and
// backslash escapes. Throws std::runtime_error "Malformed module arguments"
// (an open quote or a trailing backslash) or "Duplicate module argument".
std::map<std::string, std::string> parse_module_arguments(const std::string &text);

// The parts of the listing, for the fuzzer: each gives nothing on anything
// malformed. The identity of the info output, the sinks and sources of the
// JSON lists, the kept modules of the short module list; and load-module's
// reply.
std::optional<std::string> parse_identity(const std::string &info_json);
std::optional<std::vector<SinkInfo>> parse_sinks(const std::string &sinks_json);
std::optional<std::vector<std::string>> parse_sources(const std::string &sources_json);
std::optional<std::vector<ModuleInfo>> parse_short_modules(const std::string &short_list);
std::optional<int> parse_module_index(const std::string &load_reply);

} // namespace sonobus::audio
