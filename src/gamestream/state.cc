#include "src/gamestream/state.h"

#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"
#include "src/core/shared_file.h"
#include "src/core/uuid.h"
#include "src/gamestream/host_creds.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nvhttp {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

vt_sync::mutex_t clients_mutex;
std::vector<named_cert_t> paired_clients;
crypto::cert_store_t client_cert_store;

namespace {

std::string new_identifier() { return util::uuid_t::generate().string(); }

// A member that must be there; a missing one makes the file damaged.
std::string required(const pt::ptree &node, const char *name) {
  const auto value = node.get_optional<std::string>(name);
  if (!value) {
    throw std::runtime_error(std::string("an entry has no \"") + name + "\"");
  }
  return *value;
}

// The clients a state tree holds: converted older entries first, then the
// named ones. Throws std::runtime_error for an entry that misses a member.
std::vector<named_cert_t> clients_of(const pt::ptree &root) {
  std::vector<named_cert_t> list;
  if (const auto devices = root.get_child_optional("devices")) {
    for (const auto &[key, device] : *devices) {
      const auto uniqueid = required(device, "uniqueid");
      if (const auto certs = device.get_child_optional("certs")) {
        for (const auto &[unused, cert] : *certs) {
          list.push_back({"", new_identifier(), uniqueid, cert.data()});
        }
      }
    }
  }
  if (const auto named = root.get_child_optional("named_devices")) {
    for (const auto &[key, device] : *named) {
      list.push_back({required(device, "name"), required(device, "uuid"),
                      device.get<std::string>("uniqueid", ""), required(device, "cert")});
    }
  }
  return list;
}

// Moves a damaged state file out of the way so that nothing in it is lost and
// the next save does not trip over it.
void keep_aside(const std::string &path) {
  std::error_code ec;
  std::string target = path + ".damaged";
  for (int n = 1; fs::exists(target, ec) && n < 1000; ++n) {
    target = path + ".damaged." + std::to_string(n);
  }
  fs::rename(path, target, ec);
  if (ec) {
    BOOST_LOG(logging::error) << "Couldn't move the damaged state file " << path << " aside: " << ec.message();
  } else {
    BOOST_LOG(logging::error) << "The damaged state file was kept as " << target
                              << "; starting with no paired clients";
  }
}

void rebuild_store() VT_REQUIRES(clients_mutex) {
  client_cert_store.clear();
  for (const auto &client : paired_clients) {
    // An unparseable certificate adds nothing: no client can match it.
    client_cert_store.add(crypto::read_cert(client.cert));
  }
}

bool load_locked(const std::string &path) VT_REQUIRES(clients_mutex) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) {
      BOOST_LOG(logging::error) << "Couldn't read " << path << ": " << ec.message();
    } else {
      BOOST_LOG(logging::info) << "File " << path << " doesn't exist";
    }
    http::set_unique_id(new_identifier());
    return !ec;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Not damaged, only unreadable for us: leave it where it is.
    BOOST_LOG(logging::error) << "Couldn't read " << path << ": cannot open the file";
    http::set_unique_id(new_identifier());
    return false;
  }
  pt::ptree tree;
  std::vector<named_cert_t> list;
  std::optional<std::string> id;
  try {
    pt::read_json(in, tree);
    if (const auto found = tree.get_optional<std::string>("root.uniqueid")) {
      id = *found;
      list = clients_of(tree.get_child("root"));
    }
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "Couldn't read " << path << ": " << e.what();
    in.close();
    keep_aside(path);
    http::set_unique_id(new_identifier());
    paired_clients.clear();
    rebuild_store();
    return false;
  }
  if (!id) {
    http::set_unique_id(new_identifier());
    return true;
  }
  http::set_unique_id(*id);
  paired_clients = std::move(list);
  rebuild_store();
  return true;
}

pt::ptree root_tree() VT_REQUIRES(clients_mutex) {
  pt::ptree root;
  root.put("uniqueid", http::unique_id());
  if (paired_clients.empty()) {
    root.put("named_devices", "");
    return root;
  }
  pt::ptree devices;
  for (const auto &client : paired_clients) {
    pt::ptree device;
    device.put("name", client.name);
    device.put("cert", client.cert);
    device.put("uuid", client.uuid);
    if (!client.uniqueid.empty()) {
      device.put("uniqueid", client.uniqueid);
    }
    devices.push_back({"", std::move(device)});
  }
  root.add_child("named_devices", devices);
  return root;
}

bool save_locked(const std::string &path) VT_REQUIRES(clients_mutex) {
  // The file may also hold the web credentials, changed by another thread:
  // the read, the change and the write are one step of the file's owner.
  auto root = root_tree();
  const auto outcome = shared_file::update_json(path, [&root](pt::ptree &tree) {
    tree.erase("root");
    tree.add_child("root", std::move(root));
  });
  switch (outcome.result) {
    case shared_file::result_e::written:
      return true;
    case shared_file::result_e::unreadable:
      // A damaged file is left for the user rather than overwritten.
      BOOST_LOG(logging::error) << "Couldn't read " << path << ": " << outcome.error;
      return false;
    case shared_file::result_e::not_written:
      break;
  }
  BOOST_LOG(logging::error) << "Couldn't write " << path << ": " << outcome.error;
  return false;
}

} // namespace

bool load_state() {
  vt_sync::lock_t lock(clients_mutex);
  return load_locked(config::nvhttp.file_state);
}

bool save_state() {
  vt_sync::lock_t lock(clients_mutex);
  return save_locked(config::nvhttp.file_state);
}

namespace {
std::atomic<std::uint64_t> revocation_count{0};
} // namespace

std::uint64_t revocations() { return revocation_count.load(); }

bool add_named_device(const std::string &name, const std::string &uniqueid, const std::string &cert_pem) {
  vt_sync::lock_t lock(clients_mutex);
  paired_clients.push_back({name, new_identifier(), uniqueid, cert_pem});
  // In the store together with the list, under one lock, so that no unpairing
  // can come between the two and leave the certificate admitted.
  client_cert_store.add(crypto::read_cert(cert_pem));
  if (config::core.has_flag(config::fresh_state)) {
    return true;
  }
  return save_locked(config::nvhttp.file_state);
}

bool erase_all_clients() {
  vt_sync::lock_t lock(clients_mutex);
  paired_clients.clear();
  client_cert_store.clear();
  ++revocation_count;
  return save_locked(config::nvhttp.file_state);
}

bool unpair_client(const std::string &uuid) {
  vt_sync::lock_t lock(clients_mutex);
  const auto before = paired_clients.size();
  std::erase_if(paired_clients, [&](const named_cert_t &client) { return client.uuid == uuid; });
  const bool removed = paired_clients.size() != before;
  const bool saved = save_locked(config::nvhttp.file_state);
  // The file is the truth: after a failed write the entry comes back from it.
  load_locked(config::nvhttp.file_state);
  ++revocation_count;
  return removed && saved;
}

nlohmann::json get_all_clients() {
  vt_sync::lock_t lock(clients_mutex);
  auto list = nlohmann::json::array();
  for (const auto &client : paired_clients) {
    list.push_back({{"name", client.name}, {"uuid", client.uuid}});
  }
  return list;
}

std::optional<std::string> find_client_cert(const std::string &uniqueid) {
  if (uniqueid.empty()) {
    return std::nullopt;
  }
  vt_sync::lock_t lock(clients_mutex);
  for (const auto &client : paired_clients) {
    if (client.uniqueid == uniqueid) {
      return client.cert;
    }
  }
  return std::nullopt;
}

} // namespace nvhttp
