/*
 * Routes an admitted command by its direction and sweeps both stores, reading the upload directory
 * and limit from the configuration at each call.
 */
#include "src/gamestream/transfer_commands.h"

#include "src/config/config.h"
#include "src/gamestream/download_route.h"
#include "src/gamestream/https_server.h"
#include "src/transfer/commands.h"

#include <algorithm>
#include <cstdint>

namespace nvhttp {

file_transfer::reply run_transfer_command(VantorelHTTPSServer &server, const transfer::command_t &command,
                                          const std::string &body) {
  if (command.direction == transfer::direction_e::download) {
    return file_transfer::run_download_command(server, command, body);
  }
  // A negative limit counts as none, as 0 does.
  const auto megabytes = static_cast<std::uint64_t>(std::max(config::core.file_transfer_max_mb, 0));
  file_transfer::reply reply;
  // The limit goes on in bytes: 100 becomes 104857600 and 0 stays 0, meaning none. The 64-bit type
  // chosen above keeps the product from overflowing.
  file_transfer::dispatch_command(reply, server.journal, command.owner, command.name, command.subject, command.offset,
                                  body, config::core.file_transfer_dir, megabytes * 1048576);
  return reply;
}

void transfer_maintenance_sweep(VantorelHTTPSServer &server) {
  file_transfer::sweep_journal(server.journal, config::core.file_transfer_dir);
  file_transfer::sweep_downloads(server);
}

} // namespace nvhttp
