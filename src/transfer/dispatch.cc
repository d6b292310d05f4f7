/*
 * Runs upload commands against an on-disk journal and turns the outcome into a reply. Under the
 * journal's mutex, a command opens the journal, expires old records, then plans, creates, or finds
 * the owner's record and acts on it. Chunks extend a part file in the state directory; completion
 * checks its length and checksum, then links it into the destination or goes through a staged
 * replacement. Records are saved around these steps, so the state on disk tells how far a transfer
 * got.
 */
#include "src/transfer/commands.h"
#include "src/transfer/names.h"
#include "src/transfer/publication.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace file_transfer {
namespace {

constexpr const char *session_gone =
  "Transfer session expired or is unavailable; check the destination before starting again";
constexpr unsigned max_collision_number = 9999;

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

reply record_reply(const nlohmann::json &record) { return {200, transfer_record_json(record)}; }

std::string part_of(const nlohmann::json &record) { return record.at("id").get<std::string>() + ".part"; }

// Callers save the record's final state before calling this. An interruption in between then
// leaves a stray part file, not a record that still looks writable but has lost its data.
void drop_part(transfer_journal &journal, const nlohmann::json &record) {
  remove_entry(journal.state->fd, part_of(record));
  sync_directory(journal.state->fd);
}

// For "lookup" the subject is the request_id chosen at creation and is found by a scan; for other
// commands it is the record's id, the map key. The result points into journal.records, so use it
// only while the mutex is held and the entry stays in place.
nlohmann::json *find_record(transfer_journal &journal, const std::string &owner, const std::string &command,
                            const std::string &subject) {
  if (command == "lookup") {
    for (auto &[id, record] : journal.records) {
      if (record.at("owner") == owner && record.at("request_id") == subject) {
        return &record;
      }
    }
    return nullptr;
  }
  const auto found = journal.records.find(subject);
  // Another owner's record gives the same null as a missing one, so the reply does not reveal that
  // the id exists.
  if (found == journal.records.end() || found->second.at("owner") != owner) {
    return nullptr;
  }
  return &found->second;
}

// Accepts a chunk only at the acknowledged offset, or as an exact repeat of the last one. The
// order is write, flush, save the record, then update memory.
reply run_chunk(transfer_journal &journal, nlohmann::json &record, std::uint64_t offset, const std::string &body) {
  const auto n = static_cast<std::uint64_t>(body.size());
  if (n == 0 || n > upload_chunk_bytes) {
    return error_reply(400, "Invalid chunk size");
  }
  const auto hash = sha256_bytes(body);
  const auto last_size = record.value("last_size", std::uint64_t {0});
  // If bytes 0 to 3 were stored, the record has offset 4, last_offset 0 and last_size 4. The same
  // chunk sent again at offset 0 matches here and gets the current record; without this it would
  // fail the offset check below. Only the latest chunk is remembered.
  if (last_size != 0 && record.value("last_offset", std::uint64_t {0}) == offset && last_size == n &&
      record.value("last_hash", std::string()) == hash) {
    return record_reply(record);  // the reply of this chunk was lost: it is already written
  }
  const auto acknowledged = record.at("offset").get<std::uint64_t>();
  const auto declared = record.at("bytes").get<std::uint64_t>();
  // Subtracting keeps the test free of overflow, since acknowledged never passes declared. With 10
  // bytes declared and 4 acknowledged, a chunk at offset 4 may hold up to 6 bytes; 7 are refused.
  if (offset != acknowledged || n > declared - acknowledged) {
    return error_reply(409, "Chunk offset does not match Host status");
  }
  {
    const auto part = open_component(*journal.state, part_of(record), false, true);
    if (regular_file_size(part->fd) < offset) {
      fail("Acknowledged transfer data is missing");
    }
    // A chunk may have been written without its record being saved. Cutting back to the
    // acknowledged offset drops such a tail before the new bytes go in.
    truncate_at(*part, offset);
    write_all(*part, body.data(), body.size());
    // The data must be flushed before the record claims it; otherwise a crash could leave an
    // acknowledged offset beyond the stored bytes.
    flush_file(part->fd);
  }
  // Work on a copy, so that a failed save leaves the record in memory at its old offset.
  auto next = record;
  next["offset"] = offset + n;
  next["last_offset"] = offset;
  next["last_size"] = n;
  next["last_hash"] = hash;
  save_transfer_record(journal, next);
  record = std::move(next);
  return record_reply(record);
}

// The name tried after `k` collisions: "report.tar (1).gz", ".profile (1)".
std::string numbered_name(const std::string &name, unsigned k) {
  if (k == 0) {
    return name;
  }
  const std::filesystem::path path(name);
  return path.stem().string() + " (" + std::to_string(k) + ")" + path.extension().string();
}

// Links the part under the first free name. With "keep-both" it tries the plain name and then
// numbers 1 to 9999; with another policy the first collision ends the attempt, because the caller
// agreed to a destination without that file.
reply publish(transfer_journal &journal, nlohmann::json &record, const dir_handle &destination) {
  const auto name = record.at("name").get<std::string>();
  const bool keep_both = record.value("conflict", std::string("keep-both")) == "keep-both";
  for (unsigned k = 0;;) {
    const auto candidate = numbered_name(name, k);
    if (!entry_exists(destination.fd, candidate)) {
      // The planned name and state are saved before the link is made, so an interruption right
      // after it leaves a record naming the entry to look for.
      record["planned"] = candidate;
      record["state"] = state_publishing;
      save_transfer_record(journal, record);
      if (publish_hard_link(destination.fd, journal.state->fd, part_of(record), candidate)) {
        sync_directory(destination.fd);
        mark_transfer_complete(journal, record, destination, candidate);
        return record_reply(record);
      }
      // The name was taken between the check and the link. Going back to uploading keeps the
      // record open for another "complete".
      record["state"] = state_uploading;
      save_transfer_record(journal, record);
    }
    if (!keep_both) {
      return error_reply(409, "Destination changed since review");
    }
    if (++k > max_collision_number) {
      return error_reply(409, "Too many destination name collisions");
    }
  }
}

reply replace(transfer_journal &journal, nlohmann::json &record, const std::string &name) {
  const auto id = record.at("id").get<std::string>();
  record["planned"] = name;
  record["state"] = state_replacing;
  record["backup"] = id + ".swap";
  const auto &state = *journal.state;
  // The swap name is a second link to the finished part, made inside the state directory. One left
  // by an earlier attempt is reused.
  if (!entry_exists(state.fd, id + ".swap") && !publish_hard_link(state.fd, state.fd, id + ".part", id + ".swap")) {
    fail("Replacement staging changed");
  }
  // Make the swap entry durable before saving a record that refers to it.
  sync_directory(state.fd);
  save_transfer_record(journal, record);
  replace_with_backup(journal, record);
  return record_reply(record);
}

// Can be repeated after a 409, since those exits leave the part in place and the state at
// uploading. A checksum mismatch is final: the record becomes failed and the part is removed.
reply run_complete(transfer_journal &journal, nlohmann::json &record) {
  const auto declared = record.at("bytes").get<std::uint64_t>();
  if (record.at("offset").get<std::uint64_t>() != declared) {
    return error_reply(409, "Transfer is incomplete");
  }
  {
    const auto part = open_component(*journal.state, part_of(record), false, true);
    truncate_at(*part, declared);
    flush_file(part->fd);
    if (sha256_of_file(*part) != record.at("sha256").get<std::string>()) {
      record["state"] = state_failed;
      save_transfer_record(journal, record);
      drop_part(journal, record);
      return error_reply(500, "Source checksum did not match");
    }
  }
  // The destination reference points into the last handle of the chain, so the chain has to live
  // until publishing is done.
  const auto chain = open_destination(journal, record, true);
  const auto &destination = *chain.back();
  const auto name = record.at("name").get<std::string>();
  const auto policy = record.value("conflict", std::string("keep-both"));
  if (policy == "skip" || policy == "replace") {
    const auto metadata = file_metadata(destination, name);
    // A record without "expected" compares as null, which matches a destination where the name
    // does not exist. A file that appeared, changed or vanished since then makes the two differ.
    const auto expected = record.contains("expected") ? record.at("expected") : nlohmann::json();
    if (metadata != expected) {
      return error_reply(409, "Destination changed since review; review again before replacing");
    }
    if (!metadata.is_null() && policy == "skip") {
      record["state"] = state_skipped;
      save_transfer_record(journal, record);
      drop_part(journal, record);
      return record_reply(record);
    }
    // With null metadata there is nothing to skip or replace, so both policies fall through to
    // publish, which still refuses if the name turns up meanwhile.
    if (!metadata.is_null()) {
      return replace(journal, record, name);
    }
  }
  return publish(journal, record, destination);
}

reply run_on_record(transfer_journal &journal, nlohmann::json &record, const std::string &command,
                    std::uint64_t offset, const std::string &body) {
  // Settle an interrupted publication or replacement first, because the checks below rely on the
  // state it leaves.
  reconcile_transfer(journal, record);
  record["touched"] = wall_clock_seconds();
  save_transfer_record(journal, record);
  if (command == "status" || command == "lookup") {
    return record_reply(record);
  }
  const auto state = record.at("state").get<std::string>();
  const bool acting = command == "chunk" || command == "complete" || command == "cancel";
  // Repeating a command after the transfer has finished returns the final record, so a client that
  // lost the reply can simply ask again.
  if (acting && (state == state_complete || state == state_skipped)) {
    return record_reply(record);
  }
  if (command == "cancel") {
    // A record still publishing may already have its link in the destination, so canceling it
    // could report a canceled transfer whose file exists.
    if (state == state_publishing) {
      return error_reply(409, "Publication needs reconciliation before canceling");
    }
    record["state"] = state_canceled;
    save_transfer_record(journal, record);
    drop_part(journal, record);
    return record_reply(record);
  }
  if (state != state_uploading) {
    return error_reply(409, "Transfer is no longer writable");
  }
  if (command == "chunk") {
    return run_chunk(journal, record, offset, body);
  }
  if (command == "complete") {
    return run_complete(journal, record);
  }
  return error_reply(400, "Unsupported transfer operation");
}

void run_command(reply &out, transfer_journal &journal, const std::string &owner, const std::string &command,
                 const std::string &subject, std::uint64_t offset, const std::string &body,
                 const std::filesystem::path &root, std::uint64_t size_limit) {
  open_transfer_journal(journal, root);
  expire_journal(journal, wall_clock_seconds());
  if (owner.empty()) {
    out = error_reply(401, "Paired certificate required");
  } else if (command == "plan") {
    plan_transfer(out, journal, body);
  } else if (command == "create") {
    create_transfer(out, journal, owner, body, size_limit);
  } else if (auto *record = find_record(journal, owner, command, subject)) {
    out = run_on_record(journal, *record, command, offset, body);
  } else {
    out = error_reply(404, session_gone);
  }
}

} // namespace

void dispatch_command(reply &out, transfer_journal &journal, const std::string &owner, const std::string &command,
                      const std::string &subject, std::uint64_t offset, const std::string &body,
                      const std::filesystem::path &root, std::uint64_t size_limit) {
  // Held for the whole command, disk work included, so record pointers and multi-step saves are
  // not disturbed by another command.
  std::lock_guard lock(journal.mutex);
  try {
    run_command(out, journal, owner, command, subject, offset, body, root, size_limit);
  } catch (const std::exception &e) {
    // Whatever was committed stays; memory is dropped and reread from disk.
    journal.reset();
    out = error_reply(507, std::string("Transfer storage unavailable: ") + e.what());
  }
}

} // namespace file_transfer
