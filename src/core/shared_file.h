// The one owner of the JSON files that more than one part of the host
// rewrites: the state file of the paired clients is also the web credentials
// file by default, and pairing, unpairing and credential changes run on
// different threads. Every change goes through update_json(): one lock for
// the whole process serialises reading the file, changing the tree and
// replacing the file, so that no change overwrites another made meanwhile.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <functional>
#include <string>

namespace shared_file {

enum class result_e {
  written,     // the changed tree replaced the file (atomically, mode 0600)
  unreadable,  // the file exists but could not be read as JSON: left alone
  not_written  // the file could not be replaced: left as it was
};

struct outcome_t {
  result_e result;
  std::string error;  // why, for the caller's log line; empty when written
};

// Reads the file (a missing one is an empty tree), applies `change` to the
// tree and writes it back pretty-printed. `change` runs under the lock and
// must not call update_json itself.
outcome_t update_json(const std::string &path, const std::function<void(boost::property_tree::ptree &)> &change);

} // namespace shared_file
