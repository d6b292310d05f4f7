// The paired clients: the list, the certificate store the HTTPS server checks
// client certificates against, and the state file that keeps both (with the
// host's unique identifier) across restarts.
//
// State file (JSON, every value a string):
//   { "root": { "uniqueid": "...",
//               "named_devices": [ {"name","cert","uuid"[,"uniqueid"]}, ... ] },
//     ...other top-level members (e.g. the web credentials) kept as they are }
// An empty list is written as "named_devices": "". The older layout
// root.devices = [ {"uniqueid", "certs": [pem...]} ] is read and converted.
//
// Threads: every operation takes clients_mutex for its whole run; it guards
// paired_clients and client_cert_store together (the HTTPS server's
// certificate check takes it too). Callers must not hold it.
#pragma once

#include "src/core/thread_annotations.h"
#include "src/crypto/crypto.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvhttp {

// One paired client.
struct named_cert_t {
  std::string name;      // device name typed with the PIN; may be empty
  std::string uuid;      // host-made identifier (36 characters); unpairing uses it
  std::string uniqueid;  // the client's own uniqueid; may be empty
  std::string cert;      // the client's certificate, PEM
};

extern vt_sync::mutex_t clients_mutex;
// In pairing order (file order after a load); re-pairing appends.
extern std::vector<named_cert_t> paired_clients VT_GUARDED_BY(clients_mutex);
// One parsed certificate per list entry, in list order.
extern crypto::cert_store_t client_cert_store VT_GUARDED_BY(clients_mutex);

// Reads the state file into the host's unique id, the list and the store.
// A missing file: a new unique id, nothing else changes. A file that cannot be
// read or is damaged (bad JSON, an entry missing name/cert/uuid): it is moved
// aside (path + ".damaged", numbered when taken), logged, and the host starts
// with a new unique id and no clients. Returns false in that case.
bool load_state() VT_EXCLUDES(clients_mutex);

// Writes the unique id and the list, keeping the file's other top-level
// members. A file that exists but cannot be read is left alone. The file is
// replaced atomically with mode 0600. False (logged) when nothing was written.
bool save_state() VT_EXCLUDES(clients_mutex);

// Appends a client with a fresh uuid, adds its certificate to the store (so
// the HTTPS server admits it from its next handshake) and saves, except in the
// fresh state (flag 1). False when the save failed (the client stays paired in
// memory).
bool add_named_device(const std::string &name, const std::string &uniqueid, const std::string &cert_pem)
  VT_EXCLUDES(clients_mutex);

// Forgets every client (list and store) and saves. False when the save failed.
bool erase_all_clients() VT_EXCLUDES(clients_mutex);

// Removes every entry with this uuid, saves and reloads from the file. True
// only when an entry was removed and the file was written; after a failed
// write the reload brings the entry back, so false then too.
bool unpair_client(const std::string &uuid) VT_EXCLUDES(clients_mutex);

// Counts unpairings (one or all). A connection whose certificate was checked
// before the latest one is checked again before it is trusted.
std::uint64_t revocations();

// [{"name": ..., "uuid": ...}, ...] in list order.
nlohmann::json get_all_clients() VT_EXCLUDES(clients_mutex);

// The first entry's certificate with this uniqueid; none for an empty text.
std::optional<std::string> find_client_cert(const std::string &uniqueid) VT_EXCLUDES(clients_mutex);

} // namespace nvhttp
