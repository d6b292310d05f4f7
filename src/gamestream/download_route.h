// The download half of the resumable transfer protocol on the GameStream
// HTTPS server: an admitted download command runs against the server's
// download store with the configured root and size limit, and the
// maintenance sweep expires the store's old snapshots.
#pragma once

#include "src/gamestream/transfer_admission.h"
#include "src/transfer/records.h"

#include <filesystem>
#include <string>

namespace nvhttp {
class VantorelHTTPSServer;
}

namespace file_transfer {

// The store's state directory: ".quellaris-download-state" in the host's
// configuration directory.
std::filesystem::path download_state_path();

// Runs on the transfer pool; the body is the download request, or the
// "count" text of a read.
reply run_download_command(nvhttp::VantorelHTTPSServer &server, const nvhttp::transfer::command_t &command,
                           const std::string &body);

// The download store's step of the maintenance sweep: opens the store only
// where its format marker exists, expires old snapshots, and on any failure
// only resets the store. Raises nothing.
void sweep_downloads(nvhttp::VantorelHTTPSServer &server);

} // namespace file_transfer
