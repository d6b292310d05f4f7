#include "src/gamestream/neighbours.h"

namespace nvhttp::neighbours {

probe_status_t probe_status() { return {}; }

std::size_t guest_registration_count() { return 0; }

std::vector<int> vm_ids() { return {}; }

std::shared_ptr<void> clipboard_ensure_started() { return nullptr; }

void clipboard_shutdown() {}

void route_unavailable(response_ptr response, request_ptr) {
  xml_reply_t reply(std::move(response));
  reply.tree().put("root.<xmlattr>.status_code", 404);
}

} // namespace nvhttp::neighbours
