// The query of GET /launch and /resume as the launch session is built from it:
// rikey (32 hex digits), rikeyid (signed or unsigned 32-bit decimal), mode
// ("WxHxF"), appid and the other strict decimals, uniqueid, clipboard and the
// surround parameters. The input is the query string.
#include "src/gamestream/launch.h"

#include "fuzz/fuzz_kit.h"
#include "src/core/logging.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), true);
  (void)ready;
  const auto args = http_server::parse_query({reinterpret_cast<const char *>(data), size});
  for (const bool host_audio : {false, true}) {
    const auto session = nvhttp::build_launch_session(host_audio, args);
    if (!session) {
      continue;
    }
    vt::fuzz::check(session->aes_key.size() == 16, "a launch session whose key is not 16 bytes");
    vt::fuzz::check(session->iv.size() == 16, "a launch session whose IV is not 16 bytes");
    vt::fuzz::check(session->width >= 0 && session->height >= 0 && session->fps >= 0, "a negative display mode");
    vt::fuzz::check(session->host_audio == host_audio, "the host-audio flag not taken over");
  }
  logging::flush();  // the records of this input are written (and freed) within its run
  return 0;
}
