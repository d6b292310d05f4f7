// A client's POST body for display matching, as the GameStream server hands
// it over: parsed without exceptions (a body that is not JSON arrives as the
// library's discarded value), then answered. No X display is named, so the
// answer ends at the latest where the display would be read; every answer must
// be one JSON object that serialises, whatever text it quotes.
#include "src/apps/display_matching.h"

#include "fuzz/fuzz_kit.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), unsetenv("DISPLAY"), true);
  (void)ready;
  const std::string body(reinterpret_cast<const char *>(data), size);
  const auto request = nlohmann::json::parse(body, nullptr, false);
  const auto answer =
    display_matching::apply("5D0E4C1A-0000-4000-8000-00000000A11C", request, [] { return false; });
  vt::fuzz::check(answer.is_object(), "an answer that is not an object");
  vt::fuzz::check(answer.value("protocol", 0) == 1, "an answer without protocol 1");
  vt::fuzz::check(answer.contains("status") && answer["status"].is_boolean(), "an answer without a status");
  vt::fuzz::check(answer["status"] == false, "a display changed without a display");
  const auto text = display_matching::dump(answer);
  vt::fuzz::check(nlohmann::json::accept(text), "an answer that does not read back as JSON");
  vt::fuzz::check(!display_matching::is_current_mode(body, 1280, 720, 60), "a current mode without a display");
  return 0;
}
