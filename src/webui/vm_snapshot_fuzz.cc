// A snapshot creation's body as a browser sends it: parsed as the route
// parses it, then read member by member. Whatever the bytes, the reader
// either gives a request or throws one of the JSON library's errors, whose
// reply is in words; a request read from an object holds what it says.
#include "src/webui/vm_api.h"
#include "src/webui/vm_snapshots.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string body(reinterpret_cast<const char *>(data), size);
  try {
    const auto document = nlohmann::json::parse(body, nullptr, true, false);
    const auto request = confighttp::snapshot_request_of(document);
    if (!document.is_object()) {
      std::abort();
    }
    if (document.contains("name") ? request.name != document["name"].get<std::string>() : request.name != "Snapshot") {
      std::abort();
    }
    if (document.contains("set_baseline") && request.set_baseline != document["set_baseline"].get<bool>()) {
      std::abort();
    }
  } catch (const std::exception &e) {
    const auto reply = confighttp::vm_failure_of(e);
    const auto error = reply["error"].get<std::string>();
    // The library's tag must go; the body's own text may still be quoted.
    if (error.rfind("Invalid request: ", 0) != 0 || error.rfind("Invalid request: [json.exception", 0) == 0) {
      std::abort();
    }
  }
  return 0;
}
