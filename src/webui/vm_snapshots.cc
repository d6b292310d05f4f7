/*
 * Turns requests about one VM into calls on the VmManager instance and the results into JSON: its
 * snapshots, its console and the check before a GPU start. Each route reads the VM id from the
 * path inside the lambda given to serve_vm_request, so an id that does not convert ends as an
 * error reply. When a snapshot cannot be created, restored or deleted, the reason comes from the
 * manager's last_error. The preflight catches exceptions itself because it words them differently.
 */
#include "src/webui/vm_snapshots.h"

#include "src/vm/console.h"
#include "src/vm/vm_manager.h"

namespace confighttp {

namespace {

std::string snapshot_name_of(const http_server::request_t &request) {
  // Group 0 is the whole match, and the name is the second capture, hence more than two groups;
  // without it the name is empty.
  const auto &groups = request.path_match();
  return groups.size() > 2 ? groups[2] : std::string();
}

// Restore and delete answer alike; the manager sets the failure's own words.
template <class Act>
nlohmann::json snapshot_action(const http_server::request_t &request, Act act) {
  const auto vm_id = vm_id_of(request);
  const auto name = snapshot_name_of(request);
  auto &manager = vm::VmManager::instance();
  if (act(manager, vm_id, name)) {
    return vm_success({{"vm_id", vm_id}, {"name", name}});
  }
  // last_error is read straight after the failed act, before another manager call could replace
  // its text.
  return vm_failure(manager.last_error(), {{"vm_id", vm_id}, {"name", name}});
}

} // namespace

snapshot_request_t snapshot_request_of(const nlohmann::json &body) {
  snapshot_request_t r;
  // The defaults come from the struct, so an absent key keeps them: {"description":"x"} gives the
  // name "Snapshot" and no baseline. A key that is present with null is not absent and throws.
  r.name = body.value("name", r.name);
  r.description = body.value("description", r.description);
  r.set_baseline = body.value("set_baseline", r.set_baseline);
  return r;
}

void api_vm_snapshots_list(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] {
    const auto vm_id = vm_id_of(*request);
    auto snapshots = nlohmann::json::array();
    for (const auto &s : vm::VmManager::instance().list_snapshots(vm_id)) {
      snapshots.push_back({{"name", s.name},
                           {"description", s.description},
                           {"creation_time", s.creation_time},
                           {"is_baseline", s.is_baseline}});
    }
    return vm_success({{"vm_id", vm_id}, {"snapshots", std::move(snapshots)}});
  });
}

void api_vm_snapshot_create(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] {
    const auto vm_id = vm_id_of(*request);
    // The body is read completely before the manager is asked for anything, so a wrong type in
    // set_baseline alone already prevents the snapshot.
    const auto asked = snapshot_request_of(vm_request_json(*request));
    auto &manager = vm::VmManager::instance();
    if (!manager.create_snapshot(vm_id, asked.name, asked.description)) {
      return vm_failure(manager.last_error(), {{"vm_id", vm_id}, {"name", asked.name}});
    }
    auto reply = vm_success({{"vm_id", vm_id}, {"name", asked.name}});
    // Comes after the creation because the baseline refers to the snapshot by name. A reply to a
    // plain creation has no is_baseline key at all.
    if (asked.set_baseline) {
      manager.set_baseline_snapshot(vm_id, asked.name);
      reply["is_baseline"] = true;
    }
    return reply;
  });
}

void api_vm_snapshot_restore(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] {
    return snapshot_action(*request, [](vm::VmManager &m, std::int32_t id, const std::string &name) {
      return m.restore_snapshot(id, name);
    });
  });
}

void api_vm_snapshot_delete(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] {
    return snapshot_action(*request, [](vm::VmManager &m, std::int32_t id, const std::string &name) {
      return m.delete_snapshot(id, name);
    });
  });
}

void api_vm_console(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] {
    const auto vm_id = vm_id_of(*request);
    const auto domain = vm::VmManager::instance().domain_name_of(vm_id);
    if (!domain) {
      return vm_failure("VM not found: id " + std::to_string(vm_id));
    }
    // The error text is fixed; its -1 is not a code read from the program.
    if (!vm::launch_detached(vm::console_launch(*domain))) {
      return vm_failure("virt-manager launch failed (exit code -1)",
                        {{"vm_id", vm_id}, {"message", "Failed to launch console"}});
    }
    return vm_success({{"vm_id", vm_id}, {"message", "Console launched"}});
  });
}

void api_vm_preflight(response_ptr response, request_ptr request) {
  serve_vm_request(
    response, request,
    [&]() -> nlohmann::json {
      try {
        // The id is converted before the identity is looked at, so an id too large for an int
        // answers "Preflight failed: stoi" even with no query.
        const auto vm_id = vm_id_of(*request);
        const auto host_uuid = vm_query_value(*request, "host_uuid");
        const auto vm_uuid = vm_query_value(*request, "vm_uuid");
        // Each value is tested for presence before it is dereferenced, so the order within the
        // condition matters. An empty vm_uuid is refused like a missing one.
        if (!host_uuid || *host_uuid != vm_host_uuid() || !vm_uuid || vm_uuid->empty()) {
          return vm_failure("Host/VM identity missing or changed; refresh the VM list", {{"code", "identity_changed"}});
        }
        return vm_identity_reply(vm_id, vm::VmManager::instance().gpu_start_preflight(vm_id, *vm_uuid));
      } catch (const std::exception &e) {
        auto reply = vm_failure_of(e);
        // The same cleaned words as every other guard, under this route's own lead.
        const std::string text = reply["error"].get<std::string>();
        // Swaps one lead for the other: "Invalid request: stoi" becomes "Preflight failed: stoi".
        // A text without the lead is kept whole.
        const std::string lead = "Invalid request: ";
        reply["error"] = "Preflight failed: " + (text.starts_with(lead) ? text.substr(lead.size()) : text);
        return reply;
      }
    },
    vm_log_e::quiet);
}

} // namespace confighttp
