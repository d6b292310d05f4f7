// Datagrams from the supervisor as the host reads them: each must be one JSON
// object, and the first one the start command. The input holds one datagram
// per NUL-separated part.
#include "src/supervision/host_supervision.h"

#include "fuzz/fuzz_kit.h"
#include "src/core/logging.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::quiet_logging(), true);
  (void)ready;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  for (const auto datagram : vt::fuzz::split(input, '\0')) {
    nlohmann::json message = 7;  // an object read replaces it; a refused datagram leaves it
    const int read = host_supervision::parse_message(datagram, message);
    vt::fuzz::check(read == 1 || read == -1, "a datagram read as neither a message nor a refusal");
    vt::fuzz::check(read == 1 ? message.is_object() : message == 7, "a refused datagram changed the message");
    if (read == 1 && host_supervision::is_start_command(message)) {
      // The word may also arrive with escaped letters ("st\u0061rt").
      vt::fuzz::check(datagram.find("start") != std::string_view::npos || datagram.find("\\u") != std::string_view::npos,
                      "a start command without the word start");
    }
  }
  logging::flush();  // the records of this input are written (and freed) within its run
  return 0;
}
