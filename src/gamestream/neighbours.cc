#include "src/gamestream/neighbours.h"

#include "src/gamestream/download_route.h"

#include <boost/property_tree/ptree.hpp>

#include <utility>

namespace nvhttp::neighbours {

std::size_t guest_registration_count() { return 0; }

std::vector<int> vm_ids() { return {}; }

void route_unavailable(response_ptr response, request_ptr) {
  xml_reply_t reply(std::move(response));
  reply.tree().put("root.<xmlattr>.status_code", 404);
}

std::string gpu_mode_name() { return "unknown"; }

std::vector<boost::property_tree::ptree> vm_app_entries() { return {}; }

void forward_vm_launch(bool &, response_ptr response, request_ptr request) {
  route_unavailable(std::move(response), std::move(request));
}

void cancel_guest_sessions() {}

std::optional<display_match_state_t> display_match_state() { return std::nullopt; }

file_transfer::reply run_transfer_command(VantorelHTTPSServer &server, const transfer::command_t &command,
                                          const std::string &body) {
  if (command.direction == transfer::direction_e::download) {
    return file_transfer::run_download_command(server, command, body);
  }
  return file_transfer::error_reply(400, "Unsupported transfer operation");
}

void transfer_maintenance_sweep(VantorelHTTPSServer &server) { file_transfer::sweep_downloads(server); }

} // namespace nvhttp::neighbours
