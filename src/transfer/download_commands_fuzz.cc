// The download commands over arbitrary client input, against a real download
// root and store in a private temporary directory. The first byte picks the
// command; the rest is the folder path (browse, manifest), the download
// request, or the snapshot identifier, a space and the "count" text (read,
// release).
//
// Checked on every input: the reply has a status of 200 to 507, an error
// reply carries a message, and the store never holds more snapshots of the
// one owner than its quota.
#include "src/transfer/download_commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

struct world_t {
  world_t() {
    char pattern[] = "/tmp/vt-download-fuzz-XXXXXX";
    base = ::mkdtemp(pattern);
    fs::create_directories(base / "root" / "sub");
    std::ofstream(base / "root" / "a.txt") << "alpha";
    std::ofstream(base / "root" / "sub" / "b.bin") << std::string(70000, 'b');
  }
  ~world_t() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base;
  file_transfer::download_store store;
};

world_t &world() {
  static world_t w;
  return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  static const char *const names[] = {"browse", "manifest", "download", "read", "release", "other"};
  auto &w = world();
  file_transfer::download_command c;
  c.owner = std::string(64, 'f');
  c.name = names[data[0] % 6];
  c.offset = data[0] / 6;
  c.root = w.base / "root";
  c.state_path = w.base / "state";
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (c.name == "read" || c.name == "release") {
    const auto space = text.find(' ');
    c.subject = text.substr(0, space);
    c.body = space == std::string::npos ? std::string() : text.substr(space + 1);
  } else if (c.name == "download") {
    c.body = text;
  } else {
    c.subject = text;
  }
  file_transfer::reply out;
  file_transfer::handle_download(out, w.store, c);
  check(out.status >= 200 && out.status <= 507);
  check(out.status == 200 || !out.body.value("error", std::string()).empty());
  std::size_t unreleased = 0;
  for (const auto &[id, record] : w.store.records) {
    unreleased += record.value("state", std::string()) != "released";
  }
  check(unreleased <= file_transfer::snapshot_quota_per_owner);
  return 0;
}
