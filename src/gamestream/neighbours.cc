#include "src/gamestream/neighbours.h"

#include <boost/property_tree/ptree.hpp>

#include <utility>

namespace nvhttp::neighbours {


std::size_t guest_registration_count() { return 0; }

std::vector<int> vm_ids() { return {}; }

std::shared_ptr<void> clipboard_ensure_started() { return nullptr; }

void clipboard_shutdown() {}

void route_unavailable(response_ptr response, request_ptr) {
  xml_reply_t reply(std::move(response));
  reply.tree().put("root.<xmlattr>.status_code", 404);
}

namespace {

struct probe_outcome_t {
  std::mutex mutex;
  int result = 0;
  int state = probe_succeeded;
  bool probed = false;
};
probe_outcome_t &probe_outcome() {
  static probe_outcome_t outcome;
  return outcome;
}

} // namespace

probe_status_t probe_status() {
  probe_status_t status;
  auto &outcome = probe_outcome();
  std::lock_guard lock(outcome.mutex);
  if (outcome.probed) {
    status.state = outcome.state;
  }
  return status;
}

std::recursive_mutex &probe_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

int run_encoder_probe() {
  std::lock_guard<std::recursive_mutex> probe_lock(probe_mutex());
  auto &outcome = probe_outcome();
  std::lock_guard lock(outcome.mutex);
  outcome.probed = true;
  return outcome.result;
}

void set_probe_outcome_for_test(int result, int state) {
  auto &outcome = probe_outcome();
  std::lock_guard lock(outcome.mutex);
  outcome.result = result;
  outcome.state = state;
}

std::string gpu_mode_name() { return "unknown"; }

std::vector<boost::property_tree::ptree> vm_app_entries() { return {}; }

void forward_vm_launch(bool &, response_ptr response, request_ptr request) {
  route_unavailable(std::move(response), std::move(request));
}

void cancel_guest_sessions() {}

std::optional<display_match_state_t> display_match_state() { return std::nullopt; }

bool clipboard_supported() { return true; }

} // namespace nvhttp::neighbours
