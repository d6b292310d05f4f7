/*
 * Neutral answers: both request handlers end in one 404 document, and the other two functions
 * return an empty list or do nothing.
 */
#include "src/gamestream/neighbours.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace nvhttp::neighbours {

void route_unavailable(response_ptr response, request_ptr) {
  xml_reply_t reply(std::move(response));
  reply.tree().put("root.<xmlattr>.status_code", 404);
}

std::vector<boost::property_tree::ptree> vm_app_entries() { return {}; }

// The host_audio flag is left as it was.
void forward_vm_launch(bool &, response_ptr response, request_ptr request) {
  route_unavailable(std::move(response), std::move(request));
}

void cancel_guest_sessions() {}

} // namespace nvhttp::neighbours
