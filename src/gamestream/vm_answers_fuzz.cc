// What a guest answers the host's forwarded requests: its launch answer and
// its application list. The input is the body as the guest sent it.
#include "src/gamestream/vm_launch.h"

#include "fuzz/fuzz_kit.h"
#include "src/core/logging.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), true);
  (void)ready;
  const std::string body(reinterpret_cast<const char *>(data), size);
  if (const auto root = nvhttp::parse_vm_launch_response(body)) {
    (void)root->get<std::string>("<xmlattr>.status_code", "");
    (void)root->get<std::string>("sessionUrl0", "");
  }
  (void)nvhttp::guest_desktop_id_of(body);
  logging::flush();
  return 0;
}
