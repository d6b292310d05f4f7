// What the sound server's tool prints and the bridge program's settings file,
// through every reader of the bridge. Input: one selector byte, then the text.
// Selector 0 splits the text at NUL bytes into the successive outputs of pactl
// and runs a microphone-route connect and disconnect over them; 1 reads the
// text as each pactl listing; 2 as a settings file; 3 as a connection-server
// address.
#include "src/audio/bridge/bridge.h"
#include "src/audio/bridge/mic_route.h"
#include "src/audio/bridge/settings.h"
#include "src/audio/bridge/tools.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace {

void route_over(const std::string &text) {
  std::deque<std::string> outputs;
  std::size_t begin = 0;
  while (begin <= text.size() && outputs.size() < 64) {
    const auto end = text.find('\0', begin);
    outputs.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) {
      break;
    }
    begin = end + 1;
  }
  // An empty output stands for a failed command, so that failures in any
  // position are reached too.
  sonobus::audio::PactlBackend backend([&outputs](const std::vector<std::string> &) -> std::optional<std::string> {
    if (outputs.empty()) {
      return std::nullopt;
    }
    auto next = std::move(outputs.front());
    outputs.pop_front();
    return next.empty() ? std::nullopt : std::optional<std::string>(std::move(next));
  });
  sonobus::audio::MicRoute route;
  route.connect_mic_route(backend);
  route.disconnect_mic_route(backend);
}

void listings(const std::string &text) {
  using namespace sonobus::audio;
  parse_identity(text);
  parse_sinks(text);
  parse_sources(text);
  parse_short_modules(text);
  parse_module_index(text);
  try {
    parse_module_arguments(text);
  } catch (const std::exception &) {
  }
  sonobus::parse_short_sinks(text);
  sonobus::parse_short_sink_inputs(text);
  sonobus::parse_short_sources(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: route_over(text); break;
    case 1: listings(text); break;
    case 2: sonobus::edit_settings(text, {"user", "zvq-0123456789ab", "secret", "127.0.0.1", 10999, false}); break;
    default: sonobus::parse_server_address(text); break;
  }
  return 0;
}
