/*
 * Runs each download command against the store the server owns, packing the command, its body, the
 * configured root and the size limit into one request. The sweep works on the same store under its
 * mutex and derives the same state path, so both reach one set of records.
 */
#include "src/gamestream/download_route.h"

#include "src/config/config.h"
#include "src/config/platf_host.h"
#include "src/gamestream/https_server.h"
#include "src/transfer/download_commands.h"
#include "src/transfer/names.h"

#include <mutex>

namespace file_transfer {

std::filesystem::path download_state_path() { return platf::config_directory() / std::string(download_dir_name); }

reply run_download_command(nvhttp::VantorelHTTPSServer &server, const nvhttp::transfer::command_t &command,
                           const std::string &body) {
  const auto settings = nvhttp::transfer::settings_t::from_config();
  download_command c;
  c.owner = command.owner;
  c.name = command.name;
  c.subject = command.subject;
  c.offset = command.offset;
  c.body = body;
  c.root = settings.download_dir;
  c.state_path = download_state_path();
  // The configured limit is in MiB, so 5 becomes 5242880 bytes.
  c.size_limit = settings.max_mb * 1048576;
  reply out;
  handle_download(out, server.downloads, c);
  return out;
}

void sweep_downloads(nvhttp::VantorelHTTPSServer &server) {
  auto &store = server.downloads;
  const std::filesystem::path root = config::core.file_download_dir;
  const auto state_path = download_state_path();
  std::lock_guard lock(store.mutex);
  if (root.empty()) {
    return;
  }
  try {
    std::error_code ec;
    // The error_code form makes a missing or unreadable marker count as absent instead of
    // throwing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(state_path / "format", ec))) {
      return;
    }
    open_download_store(store, root, state_path);
    expire_download_records(store);
  } catch (const std::exception &) {
    store.reset();
  }
}

} // namespace file_transfer
