/*
 * Opens, checks, writes and closes the on-disk journal of uploads, and creates the temporary file
 * of a one-shot upload. Opening runs in a fixed order: recognise the directory without changing
 * it, take the lock, make it private, commit the marker, load the records, then remove leftovers.
 * A failure at any of these steps ends in reset(), which leaves the journal closed. The lock is
 * shared with uploads in flight, so it can outlive a reset and be picked up again by the next
 * open.
 */
#include "src/transfer/journal.h"

#include "src/core/logging.h"
#include "src/transfer/names.h"
#include "src/transfer/system_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace file_transfer {
namespace {

constexpr const char *format_name = "format.json";
constexpr const char *format_temporary = "format.json.new";
constexpr const char *lock_name = "store.lock";
constexpr std::int64_t max_touched = (std::int64_t {1} << 62) - 1;
// A record in any other state fails check_record and keeps the whole journal closed, so a new
// state must be listed here before a record carrying it is saved.
constexpr std::array<std::string_view, 7> state_names {"uploading", "publishing", "replacing", "skipped",
                                                       "complete",  "canceled",   "failed"};

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

bool has_hex_stem(std::string_view name, std::size_t length, std::string_view suffix) {
  return name.size() == length && name.ends_with(suffix) && is_hex_id(name.substr(0, 32));
}

// What a state directory may hold before its marker exists: the leftovers of
// a first open that stopped before the marker was committed.
void check_unmarked_entries(const dir_handle &state) {
  for (const auto &name : entry_names(state)) {
    if (name != format_temporary && name != lock_name && !name.starts_with(dir_pin_prefix)) {
      fail("Unrecognized transfer journal directory");
    }
  }
}

// Only reads, since it runs before the lock is held: a directory that is refused here is left
// without a new lock file or a changed mode.
void recognise_directory(const dir_handle &state) {
  if (entry_exists(state.fd, format_name)) {
    if (read_state_file(state, format_name, state_file_limit) != journal_marker) {
      fail("Unsupported transfer journal format");
    }
    return;
  }
  check_unmarked_entries(state);
  if (entry_exists(state.fd, format_temporary) &&
      read_state_file(state, format_temporary, state_file_limit) != journal_marker) {
    fail("Unrecognized transfer journal marker");
  }
}

// Takes the flock on "store.lock". Returns true when the lock is one that
// uploads of this process still hold from before a reset: it is already
// ours, and their temporary files in the state directory are live.
bool take_lock(transfer_journal &journal) {
  const auto &state = *journal.state;
  std::shared_ptr<journal_file> lock = open_component(state, lock_name, !entry_exists(state.fd, lock_name), true);
  // A flock belongs to the open file, so asking for it again through this new descriptor would
  // conflict with our own upload. Comparing identities first avoids that, and a store.lock that
  // was replaced on disk does not match and must be locked anew.
  if (auto held = journal.held_lock_.lock(); held && file_identity(held->fd) == file_identity(lock->fd)) {
    journal.lock = std::move(held);
    return true;
  }
  if (calls().flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
    fail("Another Host owns this transfer journal");
  }
  journal.lock = std::move(lock);
  return false;
}

void make_private(const dir_handle &state) {
  struct stat st {};
  // The owner is tested before the mode is changed: as root, fchmod would succeed on another
  // account's directory too.
  if (calls().fstat(state.fd, &st) != 0 || st.st_uid != ::geteuid() || calls().fchmod(state.fd, 0700) != 0) {
    fail("Transfer journal must be private to the Host account");
  }
}

std::uint64_t unsigned_field(const nlohmann::json &record, const char *key) {
  const auto &value = record.at(key);
  // The parser stores a whole number without a sign as unsigned, so -1 and 10.0 are both refused
  // here before get could convert them.
  if (!value.is_number_unsigned()) {
    fail("Invalid transfer journal record");
  }
  return value.get<std::uint64_t>();
}

void check_record(const nlohmann::json &record, const std::string &stem) {
  const bool valid = record.at("id") == stem && is_request_id(record.at("request_id").get<std::string>()) &&
                     is_portable_name(record.at("name").get<std::string>()) &&
                     is_sha256_hex(record.at("sha256").get<std::string>());
  if (!valid) {
    fail("Invalid transfer journal record");
  }
  const auto offset = unsigned_field(record, "offset");
  const auto bytes = unsigned_field(record, "bytes");
  (void)record.at("owner").get<std::string>();
  const auto &touched = record.at("touched");
  if (offset > bytes || !touched.is_number_integer()) {
    fail("Invalid transfer journal record");
  }
  // An unsigned value above the int64 range passes is_number_integer and wraps here: 2^64-1
  // becomes -1 and is caught by the test for negative values.
  const auto when = touched.get<std::int64_t>();
  const auto &state = record.at("state");
  const bool known_state = std::any_of(state_names.begin(), state_names.end(),
                                       [&](std::string_view name) { return state == name; });
  if (bytes > max_exact_bytes || when < 0 || when > max_touched || !known_state) {
    fail("Invalid transfer journal bounds or state");
  }
}

// One record that cannot be used keeps every upload out until a person
// mends it; say which one, once for as long as it stays the same.
void report_unusable_record(transfer_journal &journal, const std::string &name, const char *why) {
  const auto path = (journal.state->path / name).string();
  const std::string report = path + ": " + why;
  // The last report survives reset(), so a retry that meets the same record stays quiet; a
  // successful open clears it.
  if (report == journal.reported_record_) {
    return;
  }
  journal.reported_record_ = report;
  BOOST_LOG(logging::error) << "Transfer journal record " << path << " is unusable (" << why
                            << "); uploads stay unavailable until it is repaired or removed";
}

std::map<std::string, nlohmann::json> load_records(transfer_journal &journal, const std::vector<std::string> &names) {
  std::map<std::string, nlohmann::json> records;
  for (const auto &name : names) {
    if (!has_hex_stem(name, 37, ".json")) {
      continue;
    }
    // Checked before the insert, so 16384 records load and one more is refused. It stands outside
    // the try block because no single record is to blame.
    if (records.size() == journal_capacity) {
      fail("Transfer journal exceeds capacity");
    }
    const auto stem = name.substr(0, 32);
    try {
      auto record = nlohmann::json::parse(read_state_file(*journal.state, name, state_file_limit));
      check_record(record, stem);
      records.emplace(stem, std::move(record));
    } catch (const std::exception &e) {
      report_unusable_record(journal, name, e.what());
      throw;
    }
  }
  return records;
}

// A staging folder whose folder record was never written: it holds only its
// identity file, which must name it, or nothing yet (a stop between making
// the folder and committing its identity, whose temporary may remain).
void remove_staging_folder(const dir_handle &state, const std::string &name) {
  const auto key = name.substr(0, 70);
  const std::string id_file(folder_id_name);
  const std::string id_temporary = id_file + ".new";
  {
    const auto folder = open_folder(state, name, false);
    if (entry_exists(folder->fd, id_file) && read_state_file(*folder, id_file, state_file_limit) != key) {
      fail("Unrecognized staging folder");
    }
    if (entry_exists(folder->fd, id_temporary)) {
      (void)open_component(*folder, id_temporary, false, false);  // a regular file, never a link
      remove_entry(folder->fd, id_temporary);
    }
    // Also runs when no identity file was found, the case of a stop before it was committed.
    remove_entry(folder->fd, id_file);
  }
  // AT_REMOVEDIR takes only an empty folder, so one with other contents raises instead of losing
  // them.
  if (calls().unlinkat(state.fd, name.c_str(), AT_REMOVEDIR) != 0) {
    fail("Cannot remove empty staging folder");
  }
}

bool is_staging_folder(std::string_view name) {
  return name.size() == 76 && name.starts_with("group-") && name.ends_with(".stage") &&
         is_sha256_hex(name.substr(6, 64));
}

void remove_leftovers(transfer_journal &journal, const std::vector<std::string> &names, bool uploads_live) {
  const auto &state = *journal.state;
  for (const auto &name : names) {
    // A data file is an orphan only by comparison with the loaded records; with an empty map every
    // .part file would go, so load_records must have succeeded first.
    const bool orphan_part = has_hex_stem(name, 37, ".part") && !journal.records.contains(name.substr(0, 32));
    // Eight characters of prefix and 32 digits make 40. While an earlier lock is still held, such
    // a file may belong to a running upload and must stay.
    const bool stale_upload = !uploads_live && name.size() == 40 && name.starts_with(upload_prefix) &&
                              is_hex_id(std::string_view(name).substr(8));
    if (orphan_part || stale_upload || has_hex_stem(name, 41, ".json.new") || has_hex_stem(name, 38, ".check")) {
      remove_entry(state.fd, name);
    } else if (is_staging_folder(name) && !entry_exists(state.fd, name.substr(0, 70) + ".json")) {
      remove_staging_folder(state, name);
    }
  }
}

} // namespace

void transfer_journal::reset() {
  records.clear();
  state.reset();
  root.reset();
  // Guarded so that a second reset, with no lock left, does not wipe the reference to one that
  // uploads may still hold. The reference is weak, so it never prolongs the flock.
  if (lock) {
    held_lock_ = lock;
  }
  lock.reset();
}

namespace {

void open_closed_journal(transfer_journal &journal, const std::filesystem::path &root) {
  std::filesystem::create_directories(root);
  journal.root = open_root_directory(std::filesystem::canonical(root));
  journal.state = open_folder(*journal.root, std::string(journal_dir_name), true);
  const auto &state = *journal.state;
  recognise_directory(state);
  const bool uploads_live = take_lock(journal);
  make_private(state);
  if (!entry_exists(state.fd, format_name)) {
    // Looked at again under the lock, because another process may have changed the directory
    // between the first look and the flock.
    check_unmarked_entries(state);
    commit_record(state, format_name, journal_marker);
  }
  if (read_state_file(state, format_name, state_file_limit) != journal_marker) {
    fail("Unsupported transfer journal format");
  }
  const auto names = entry_names(state);
  // Assigned only when every record passed, so a bad one throws before remove_leftovers can delete
  // a file it might own.
  journal.records = load_records(journal, names);
  journal.reported_record_.clear();
  remove_leftovers(journal, names, uploads_live);
}

} // namespace

void open_transfer_journal(transfer_journal &journal, const std::filesystem::path &root) {
  if (journal.is_open()) {
    return;
  }
  try {
    open_closed_journal(journal, root);
  } catch (...) {
    // A journal that did not open is closed, whoever forgets to reset it:
    // never half open without its lock or its records.
    journal.reset();
    throw;
  }
}

void report_stuck_record(transfer_journal &journal, const std::string &name, const std::string &why) {
  // Name and reason together form the entry, so the same record is logged again when its reason
  // differs.
  if (!journal.stuck_reported_.insert(name + "\n" + why).second) {
    return;
  }
  BOOST_LOG(logging::error) << "Transfer journal record " << name << " cannot expire (" << why
                            << "); it and its files are kept for recovery";
}

void forget_stuck_record(transfer_journal &journal, const std::string &name) {
  const auto prefix = name + "\n";
  // The set is sorted, so all reasons of one name stand together from the prefix on. The newline
  // keeps a name from matching a longer one that starts alike.
  auto it = journal.stuck_reported_.lower_bound(prefix);
  while (it != journal.stuck_reported_.end() && it->starts_with(prefix)) {
    it = journal.stuck_reported_.erase(it);
  }
}

void save_transfer_record(transfer_journal &journal, const nlohmann::json &record) {
  const auto name = record.at("id").get<std::string>() + ".json";
  if (!journal.is_open()) {
    fail("Transfer journal is not open");
  }
  // dump throws on invalid UTF-8 before commit_record is entered, so the stored file keeps its old
  // content.
  commit_record(*journal.state, name, record.dump());
}

void create_upload_file(upload_file &file, const std::filesystem::path &destination, const std::string &name,
                        std::uint64_t declared, const std::string &expected_sha256,
                        const std::filesystem::path &staging, std::shared_ptr<journal_file> lock) {
  file.destination = destination;
  file.name = name;
  file.expected_sha256 = expected_sha256;
  file.declared = declared;
  file.received = 0;
  file.digest.reset(calls().digest_new());
  file.lock = std::move(lock);
  if (!is_portable_name(name)) {
    fail("Invalid filename");
  }
  if (declared > max_exact_bytes) {
    fail("File exceeds the exact protocol byte-counter range");
  }
  if (!file.digest || calls().digest_init(file.digest.get()) != 1) {
    fail("Cannot initialize upload checksum");
  }
  std::filesystem::create_directories(destination);
  std::array<std::uint8_t, 16> id {};
  if (calls().random_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    fail("Cannot allocate upload identity");
  }
  const auto temporary = (staging.empty() ? destination : staging) / (std::string(upload_prefix) + hex_id(id));
  // O_EXCL refuses an existing name instead of writing into it. The name has the shape
  // remove_leftovers looks for, so a file left in the state directory by a crash goes at the next
  // open. A missing staging directory is not created and fails here.
  const int fd = calls().open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("Cannot create upload file; check destination permissions and free space");
  }
  // Only a file this call made is ever removed by the upload file's end.
  file.fd = fd;
  file.temporary = temporary;
}

} // namespace file_transfer
