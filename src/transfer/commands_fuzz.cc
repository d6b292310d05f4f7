// The plan and create commands over arbitrary JSON bodies, in a private
// transfer root: every body gets a filled reply (never a success without a
// record), and the journal reopens after any storage failure.
#include "src/transfer/commands.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string owner(64, 'f');

char scratch[] = "/tmp/vt-transfer-commands-fuzz-XXXXXX";

// A private directory, made once and removed when the process ends.
std::filesystem::path scratch_root() {
  static const bool made = [] {
    if (!::mkdtemp(scratch)) {
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch, ignored);
    });
    return true;
  }();
  (void)made;
  return std::filesystem::path(scratch) / "root";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static file_transfer::transfer_journal journal;
  const std::string body(reinterpret_cast<const char *>(data), size);
  for (const char *command : {"plan", "create"}) {
    file_transfer::reply out;
    file_transfer::dispatch_command(out, journal, owner, command, command, 0, body, scratch_root(), 1048576);
    if (out.status == 200 && !out.body.value("status", false)) {
      std::abort();
    }
    if (out.status != 200 && !out.body.contains("error")) {
      std::abort();
    }
  }
  if (journal.records.size() > 64) {
    journal.reset();
    std::filesystem::remove_all(scratch_root());
  }
  return 0;
}
