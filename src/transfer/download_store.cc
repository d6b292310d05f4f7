/*
 * Keeps a directory of download records in step with an in-memory map, for one process at a time.
 * Opening takes the lock, narrows the permissions and checks the marker before it reads a record,
 * so a busy or foreign directory fails early. After that, saving writes one record's file, while
 * expiry removes files and map entries together. Failures are thrown, and reset() clears what an
 * incomplete open left behind.
 */
#include "src/transfer/download_store.h"

#include "src/transfer/listing.h"
#include "src/transfer/names.h"
#include "src/transfer/records.h"
#include "src/transfer/system_calls.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <stdexcept>

namespace file_transfer {
namespace {

namespace fs = std::filesystem;

constexpr const char *format_name = "format";
constexpr const char *format_temporary = "format.new";
constexpr const char *lock_name = "store.lock";
constexpr std::int64_t max_touched = (std::int64_t {1} << 62) - 1;
constexpr std::uint64_t max_bytes = (std::uint64_t {1} << 53) - 1;

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

// The length test comes first, so substr has its 32 characters. ID.json has 37 and ID.json.new 41,
// so neither passes for the other.
bool has_hex_stem(std::string_view name, std::string_view suffix) {
  return name.size() == 32 + suffix.size() && name.ends_with(suffix) && is_hex_id(name.substr(0, 32));
}

void take_lock(download_store &store) {
  const auto &state = *store.state;
  // An flock belongs to one opening of the file, so a lock still held here would make the new one
  // fail.
  store.lock.reset();
  store.lock = open_component(state, lock_name, !entry_exists(state.fd, lock_name), true);
  if (calls().flock(store.lock->fd, LOCK_EX | LOCK_NB) != 0) {
    fail("Another Host owns the download store");
  }
}

void make_private(const dir_handle &state) {
  struct stat st {};
  // Ownership is tested before fchmod, so a directory of another user is refused with its mode
  // unchanged.
  if (calls().fstat(state.fd, &st) != 0 || st.st_uid != ::geteuid() || calls().fchmod(state.fd, 0700) != 0) {
    fail("Unsafe download store");
  }
}

void ensure_marker(const dir_handle &state) {
  if (!entry_exists(state.fd, format_name)) {
    // Without a marker, the directory may hold just the lock, which take_lock has already made,
    // and the remains of an interrupted marker commit.
    for (const auto &name : list_names(state.fd, download_listing_limit)) {
      if (name != lock_name && name != format_temporary) {
        fail("Unrecognized download store");
      }
    }
    commit_record(state, format_name, download_marker);
  }
  if (read_state_file(state, format_name, state_file_limit) != download_marker) {
    fail("Unsupported download store");
  }
}

bool integer_within(const nlohmann::json &value, std::int64_t high) {
  // Parsed non-negative integers are unsigned. Comparing them as such keeps 2^63 from turning
  // negative.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
  }
  return value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= high;
}

void check_record(const nlohmann::json &record, std::string_view id) {
  const auto &request_id = record.at("request_id");
  if (record.at("id") != id || !request_id.is_string() || !is_request_id(request_id.get<std::string>()) ||
      !integer_within(record.at("bytes"), static_cast<std::int64_t>(max_bytes)) ||
      !integer_within(record.at("touched"), max_touched)) {
    fail("Invalid download record");
  }
}

void load_records(download_store &store, const std::vector<std::string> &names) {
  for (const auto &name : names) {
    if (!has_hex_stem(name, ".json")) {
      continue;
    }
    auto record = nlohmann::json::parse(read_state_file(*store.state, name, state_file_limit));
    const auto id = name.substr(0, 32);
    check_record(record, id);
    if (store.records.size() >= download_record_limit) {
      fail("Download store exceeds limit");
    }
    store.records.emplace(id, std::move(record));
  }
}

// Snapshot data and interrupted record commits whose record is gone: nothing
// can ever reach them again.
void remove_orphans(download_store &store, const std::vector<std::string> &names) {
  // Needs the map that load_records filled: with an empty one, each ID.data would count as an
  // orphan.
  bool removed = false;
  for (const auto &name : names) {
    const bool data = has_hex_stem(name, ".data");
    if ((data || has_hex_stem(name, ".json.new")) && !store.records.contains(name.substr(0, 32))) {
      remove_entry(store.state->fd, name);
      removed = true;
    }
  }
  if (removed) {
    sync_directory(store.state->fd);
  }
}

} // namespace

void download_store::reset() {
  records.clear();
  root.reset();
  state.reset();
  // The lock goes last, so the directory handles are closed before another process can get in.
  lock.reset();
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
    .count();
}

void open_download_store(download_store &store, const fs::path &root, const fs::path &state_path) {
  if (store.is_open()) {
    return;
  }
  store.root = open_root_directory(fs::canonical(root));
  fs::create_directories(state_path);
  store.state = open_root_directory(fs::canonical(state_path));
  // is_open() is already true here. If a later step throws, the caller must reset the store, or
  // the next open returns at once with records missing.
  take_lock(store);
  make_private(*store.state);
  ensure_marker(*store.state);
  const auto names = list_names(store.state->fd, download_listing_limit);
  load_records(store, names);
  remove_orphans(store, names);
}

void save_download_record(download_store &store, const nlohmann::json &record) {
  // Invalid UTF-8 throws here, before the file on disk is touched.
  const auto text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  commit_record(*store.state, record.at("id").get<std::string>() + ".json", text);
}

void expire_download_records(download_store &store) {
  for (auto it = store.records.begin(); it != store.records.end();) {
    const auto touched = it->second.at("touched").get<std::int64_t>();
    const auto now = now_seconds();
    if (now - touched < static_cast<std::int64_t>(transfer_expiry_seconds)) {
      ++it;
      continue;
    }
    // The record goes first and durably. A crash after that leaves orphans for the next open to
    // remove, whereas the other order could leave a record without its data.
    remove_entry(store.state->fd, it->first + ".json");
    sync_directory(store.state->fd);
    remove_entry(store.state->fd, it->first + ".data");
    remove_entry(store.state->fd, it->first + ".json.new");
    it = store.records.erase(it);
  }
}

} // namespace file_transfer
