// The route matcher over the web interface's whole route table and the
// GameStream routes, with the path taken from the input: as it is, or
// repeated to a length no client should send (a path of that length used to
// overflow the stack of a recursive matcher).
//
// First byte: bit 0 set = repeat the rest up to 40 KiB (beyond the length that
// overflowed). The rest: the path.
#include "src/http/http_server.h"
#include "src/webui/confighttp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::vector<http_server::route_pattern_t> &patterns() {
  static const std::vector<http_server::route_pattern_t> all = [] {
    std::vector<http_server::route_pattern_t> out;
    for (const auto &route : confighttp::route_table()) {
      out.emplace_back(route.pattern);
    }
    for (const char *pattern : {"^/serverinfo$", "^/pair$", "^/applist$", "^/appasset$", "^/launch$", "^/resume$",
                                "^/cancel$", "^/api/transfer/upload$", "^/api/display-matching$",
                                "^/api/clipboard/v1$"}) {
      out.emplace_back(pattern);
    }
    return out;
  }();
  return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string piece(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string path = piece;
  if ((data[0] & 1) != 0 && !piece.empty()) {
    while (path.size() < 40 * 1024) {
      path += piece;
    }
  }
  std::vector<std::string> groups;
  for (const auto &pattern : patterns()) {
    if (pattern.match(path, groups) && (groups.empty() || groups[0] != path)) {
      std::abort();  // a match is of the whole path
    }
  }
  return 0;
}
