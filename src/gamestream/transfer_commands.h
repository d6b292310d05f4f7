// Where an admitted command of the resumable transfer protocol goes: upload
// commands to the transfer journal's dispatcher, download commands to the
// download store; and the maintenance sweep over both.
#pragma once

#include "src/gamestream/transfer_admission.h"
#include "src/transfer/records.h"

#include <string>

namespace nvhttp {

class VantorelHTTPSServer;

// Runs on the transfer pool; the body is the collected request body, or the
// "count" text of a read.
file_transfer::reply run_transfer_command(VantorelHTTPSServer &server, const transfer::command_t &command,
                                          const std::string &body);

// Expires the transfer journal, then the download store. Raises nothing.
void transfer_maintenance_sweep(VantorelHTTPSServer &server);

} // namespace nvhttp
