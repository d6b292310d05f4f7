// The bodies and queries of the VM routes as a browser sends them: a
// creation body, a stop body, a start body with its query (before the first
// line break), and an ISO path against a directory that does not exist. The
// input's first byte chooses. Every reader either throws a standard
// exception (answered in words) or gives a request within its rules.
#include "src/webui/vm_vms.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

void creation(std::string_view body) {
  const auto request = confighttp::read_create_request(body, "0000:03:00.0", "0000:03:00.1");
  const auto problem = confighttp::create_size_problem(request);
  if (problem.empty() && (request.cpu_cores < 1 || request.ram_mb < 256 || request.disk_size_gb < 1)) {
    std::abort();
  }
}

void stop(std::string_view body) {
  const auto identity = confighttp::read_stop_identity(body, "HOST");
  if (!identity.refused && !identity.expected_uuid.empty() && body.find("HOST") == std::string_view::npos) {
    std::abort();  // an identity check passed without this host's id
  }
}

void start(std::string_view input) {
  const auto cut = input.find('\n');
  const auto query = input.substr(0, cut);
  const auto body = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  (void) confighttp::read_start_request(body, query);
}

void iso(std::string_view path) {
  if (confighttp::library_iso("/nonexistent-vantorel-isos", std::string(path))) {
    std::abort();  // nothing lies in a library that does not exist
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
    case 0: creation(input); break;
    case 1: stop(input); break;
    case 2: start(input); break;
    default: iso(input); break;
    }
  } catch (const std::exception &) {
    // answered "Invalid request: ..." by the route's guard
  }
  return 0;
}
