#include "src/transfer/commands.h"
#include "src/transfer/folders.h"
#include "src/transfer/names.h"
#include "src/transfer/publication.h"

#include <ctime>
#include <mutex>
#include <vector>

namespace file_transfer {
namespace {

constexpr std::int64_t expiry_period = static_cast<std::int64_t>(transfer_expiry_seconds);

bool is_due(const nlohmann::json &record, std::int64_t now) {
  return now - record.at("touched").get<std::int64_t>() >= expiry_period;
}

// Puts the stored form of a record that failed half way back in memory, so
// that memory never runs ahead of the disk; keeps what memory has when even
// that read fails.
void reload_record(transfer_journal &journal, const std::string &id, nlohmann::json &record) {
  try {
    record = nlohmann::json::parse(read_state_file(*journal.state, id + ".json", state_file_limit));
  } catch (const std::exception &) {
  }
}

// Removes the record's data; what stays is named in the log.
void remove_data(transfer_journal &journal, const std::string &id) {
  for (const char *suffix : {".part", ".swap", ".old", ".failed"}) {
    try {
      remove_entry(journal.state->fd, id + suffix);
    } catch (const std::exception &e) {
      report_stuck_record(journal, id + suffix, e.what());
    }
  }
}

// True when the record is gone from the disk.
bool expire_record(transfer_journal &journal, const std::string &id, nlohmann::json &record) {
  const auto name = id + ".json";
  try {
    auto working = record;
    reconcile_transfer(journal, working);
    record = std::move(working);
    remove_entry(journal.state->fd, name);
  } catch (const std::exception &e) {
    reload_record(journal, id, record);
    report_stuck_record(journal, name, e.what());
    return false;
  }
  forget_stuck_record(journal, name);
  return true;
}

} // namespace

std::int64_t wall_clock_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void expire_journal(transfer_journal &journal, std::int64_t now) {
  std::vector<std::string> gone;
  for (auto &[id, record] : journal.records) {
    if (is_due(record, now) && expire_record(journal, id, record)) {
      gone.push_back(id);
    }
  }
  if (!gone.empty()) {
    sync_directory(journal.state->fd);
  }
  for (const auto &id : gone) {
    journal.records.erase(id);
    remove_data(journal, id);
  }
  expire_folder_records(journal, now);
  sync_directory(journal.state->fd);
}

void sweep_journal(transfer_journal &journal, const std::filesystem::path &root) {
  std::lock_guard lock(journal.mutex);
  try {
    if (!journal.is_open()) {
      std::error_code ec;
      const auto marker = root / std::string(journal_dir_name) / "format.json";
      if (root.empty() || !std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) {
        return;
      }
    }
    open_transfer_journal(journal, root);
    expire_journal(journal, wall_clock_seconds());
  } catch (const std::exception &) {
    journal.reset();
  }
}

} // namespace file_transfer
