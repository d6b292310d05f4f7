/*
 * Lists folders under a root and serves file downloads from private snapshots. A download request
 * copies the source into a data file in the state directory, verifies the copy, and marks its
 * record ready; reads then take chunks from that copy, so later edits to the source do not affect
 * them, and a release deletes it. Records tie a snapshot to its owner, request and root, and also
 * serve as quota reservations. Commands run one at a time under the store's mutex, after the store
 * is opened and expired records are dealt with.
 */
#include "src/transfer/download_commands.h"

#include "src/transfer/listing.h"
#include "src/transfer/names.h"
#include "src/transfer/system_calls.h"

#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace file_transfer {
namespace {

constexpr std::size_t copy_block = 65536;
// Equals 9007199254740991, the top of the range in which a double holds each integer exactly, so
// byte counts survive JSON readers that use doubles.
constexpr std::uint64_t largest_source = (std::uint64_t {1} << 53) - 1;

[[noreturn]] void fail(const char *message) { throw std::runtime_error(message); }

// The root's path and the identity of the folder there now.
std::string root_identity(const download_store &store) {
  // Stored in new records and compared again on later use. Including the folder's identity means
  // that another folder put at the same path no longer matches.
  return store.root->path.string() + ":" + directory_identity(store.root->fd);
}

std::string data_name(const std::string &id) { return id + ".data"; }

void touch_and_save(download_store &store, nlohmann::json &record) {
  record["touched"] = now_seconds();
  save_download_record(store, record);
}

reply found(nlohmann::json body) { return {200, std::move(body)}; }

// The text of a record's key; empty when it is missing or not a string (a
// record the store loaded need carry no more than its checked keys).
std::string text_of(const nlohmann::json &record, const char *key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- browse and manifest -----------------------------------------------------

reply list_folder(download_store &store, const download_command &c) {
  // A manifest returns the listing whole or refuses it when too large; a browse returns one page,
  // and its "next" value is the offset to send for the following page.
  const auto chain = open_directory_chain(*store.root, c.subject);
  nlohmann::json entries = nlohmann::json::array();
  std::uint64_t omitted = 0;
  const bool manifest = c.name == "manifest";
  list_directory(*chain.back(), c.subject, entries, manifest, omitted);
  if (manifest) {
    // The limit applies to the serialized entries alone, not to the fields wrapped around them.
    if (entries.dump().size() > manifest_limit_bytes) {
      return error_reply(413, "Folder manifest exceeds limit");
    }
    return found({{"status", true}, {"path", c.subject}, {"entries", std::move(entries)}, {"omitted", omitted}});
  }
  const std::uint64_t n = entries.size();
  // An offset equal to the count is allowed and gives an empty page. Anything larger would put the
  // iterators below past the end.
  if (c.offset > n) {
    return error_reply(400, "Invalid directory cursor");
  }
  const auto end = std::min(n, c.offset + browse_page_entries);
  // Parentheses select the constructor that copies an iterator range into a new array. If a page
  // held 100 entries, offset 200 of 250 would copy entries 200 to 249 and leave "next" null, while
  // offset 100 would set it to 200.
  nlohmann::json page(entries.begin() + static_cast<std::ptrdiff_t>(c.offset),
                      entries.begin() + static_cast<std::ptrdiff_t>(end));
  const nlohmann::json next = end < n ? nlohmann::json(end) : nlohmann::json(nullptr);
  return found(
    {{"status", true}, {"path", c.subject}, {"entries", std::move(page)}, {"next", next}, {"omitted", omitted}});
}

// ---- download ------------------------------------------------------------------

struct download_request {
  std::string request_id, path, version, session_id;
};

download_request parse_request(const std::string &body) {
  const auto json = nlohmann::json::parse(body);
  download_request r;
  r.request_id = json.at("request_id").get<std::string>();
  r.path = json.at("path").get<std::string>();
  r.version = json.at("version").get<std::string>();
  // The only optional field. An empty value means the client does not claim to have a snapshot
  // already.
  r.session_id = json.value("session_id", std::string());
  return r;
}

// Checks the path at each level, so files inside a private folder are refused as well. Upload
// entries match by prefix, the download folder by its exact name.
bool private_path(const std::string &path) {
  for (const auto &component : validate_relative_path(path)) {
    validate_relative_path(component);
    if (component.starts_with(upload_prefix) || component == download_dir_name) {
      return true;
    }
  }
  return false;
}

// Records are keyed by snapshot id, so a request is found by scanning. The owner is part of the
// match, which lets two owners use the same request_id without meeting.
nlohmann::json *find_request(download_store &store, const std::string &owner, const std::string &request_id) {
  for (auto &[id, record] : store.records) {
    if (text_of(record, "owner") == owner && text_of(record, "request_id") == request_id) {
      return &record;
    }
  }
  return nullptr;
}

struct source_file {
  file_ptr file;
  std::uint64_t bytes = 0;
};

// The source file, checked against the listed revision and the size limits;
// an empty file pointer with `refusal` filled when it is refused.
source_file open_source(download_store &store, const download_request &r, std::uint64_t limit, reply &refusal) {
  // Splits "a/b/c.txt" into parent "a/b" and leaf "c.txt"; a path without a slash has an empty
  // parent, meaning the root itself.
  const auto slash = r.path.rfind('/');
  const auto parent = slash == std::string::npos ? std::string() : r.path.substr(0, slash);
  const auto leaf = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
  const auto chain = open_directory_chain(*store.root, parent);
  source_file source {open_component(*chain.back(), leaf, false, false)};
  // The revision is taken from the opened file rather than from its path, so the file checked here
  // is the one copied later.
  if (inspect_revision(*source.file) != r.version) {
    refusal = error_reply(409, "Source changed since selection; refresh the browser");
    return {};
  }
  source.bytes = regular_file_size(source.file->fd);
  if (source.bytes > largest_source) {
    refusal = error_reply(413, "Source exceeds the exact protocol byte-counter range");
    return {};
  }
  // A limit of 0 means no configured limit.
  if (limit != 0 && source.bytes > limit) {
    refusal = error_reply(413, "Source exceeds transfer size limit");
    return {};
  }
  return source;
}

// Clamps instead of wrapping; a wrapped result would turn a huge limit into a tiny cap.
std::uint64_t saturating_times4(std::uint64_t value) {
  return value > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                : value * 4;
}

// The test for zero guards the division; a zero factor then gives the plain product, 0.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                      : a * b;
}

// Empty when a new snapshot of `bytes` may be made, else the refusal.
std::optional<reply> check_quota(download_store &store, const std::string &owner, std::uint64_t bytes,
                                 std::uint64_t limit) {
  // Starts with the new snapshot and adds what other records hold, for all owners. With a limit of
  // 100 the cap is 400: 350 already held plus 50 new is accepted, 51 new is refused.
  std::uint64_t reserved = bytes;
  std::size_t owned = 0;
  for (const auto &[id, record] : store.records) {
    // A released record no longer counts towards bytes or the owner's quota, but it still takes a
    // place under download_record_limit until it leaves the store.
    if (text_of(record, "state") == "released") {
      continue;
    }
    const auto held = record.at("bytes").get<std::uint64_t>();
    // Compare before adding, so the running sum cannot wrap and slip under the cap.
    if (held > std::numeric_limits<std::uint64_t>::max() - reserved) {
      return error_reply(429, "Snapshot reservations exceed storage accounting range");
    }
    reserved += held;
    owned += text_of(record, "owner") == owner ? 1 : 0;
  }
  struct statvfs fs {};
  if (::fstatvfs(store.state->fd, &fs) != 0) {
    fail("Cannot inspect snapshot space");
  }
  // Without a limit, the cap is the full size of the filesystem holding the snapshots.
  const auto cap = limit != 0 ? saturating_times4(limit) : saturating_product(fs.f_blocks, fs.f_frsize);
  if (store.records.size() >= download_record_limit || owned >= snapshot_quota_per_owner || reserved > cap) {
    return error_reply(429, "Download snapshot quota reached");
  }
  // The cap counts reservations; this separately checks the space actually available now.
  if (saturating_product(fs.f_bavail, fs.f_frsize) < bytes) {
    return error_reply(507, "Insufficient snapshot space");
  }
  return std::nullopt;
}

// Saves the record as "preparing" before any data is copied, so the bytes are reserved and an
// interrupted copy can be resumed under the same request. The returned reference points into
// store.records.
nlohmann::json &new_record(download_store &store, const std::string &owner, const download_request &r,
                           std::uint64_t bytes) {
  std::array<std::uint8_t, 16> random {};
  if (calls().random_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    fail("Cannot allocate snapshot");
  }
  const auto id = hex_id(random);
  const auto slash = r.path.rfind('/');
  nlohmann::json record = {{"id", id},
                           {"owner", owner},
                           {"request_id", r.request_id},
                           {"path", r.path},
                           {"name", slash == std::string::npos ? r.path : r.path.substr(slash + 1)},
                           {"version", r.version},
                           {"bytes", bytes},
                           {"state", "preparing"},
                           {"touched", now_seconds()},
                           {"root", root_identity(store)}};
  save_download_record(store, record);
  return store.records[id] = std::move(record);
}

// Copies the source into the record's data file and verifies the copy.
void make_snapshot(download_store &store, nlohmann::json &record, source_file &source, const std::string &version) {
  const auto name = data_name(record.at("id").get<std::string>());
  // A retry finds the data file of an earlier attempt, so the creation argument is true only when
  // none exists; the truncation then clears old content.
  auto data = open_component(*store.state, name, !entry_exists(store.state->fd, name), true);
  truncate_at(*data, 0);
  const auto buffer = std::make_unique<unsigned char[]>(copy_block);
  std::uint64_t copied = 0;
  for (;;) {
    const auto n = read_some(*source.file, buffer.get(), copy_block);
    if (n == 0) {
      break;
    }
    // copied never exceeds source.bytes, so the subtraction cannot wrap. Stopping here also keeps
    // a growing file from using more than its reservation.
    if (n > source.bytes - copied) {
      fail("Source grew while snapshotting");
    }
    write_all(*data, buffer.get(), n);
    copied += n;
  }
  flush_file(data->fd);
  const auto changed = [&] { return inspect_revision(*source.file) != version; };
  // Catches a file that became shorter or was modified during the copy.
  if (copied != source.bytes || changed()) {
    fail("Source changed while snapshotting");
  }
  const auto checksum = sha256_of_file(*data);
  // Hashing both files compares the stored copy with the source, and the second revision check
  // covers changes made while hashing.
  if (checksum != sha256_of_file(*source.file) || changed()) {
    fail("Source changed while snapshotting");
  }
  record["sha256"] = checksum;
  // Set only after the flush and checks above, because read_chunk relies on "ready" to mean a
  // complete copy.
  record["state"] = "ready";
  touch_and_save(store, record);
}

// ---- read and release ------------------------------------------------------------

std::string base64(const std::string &bytes) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a terminating
  // NUL. For 4 bytes the buffer is 9 long, the call returns 8, and the resize drops the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The chunk length a "count" text asks for; 0 when it is refused.
std::uint64_t chunk_length(const std::string &count) {
  if (count.empty()) {
    return download_chunk_bytes;
  }
  // At most six digits keeps std::stoull from overflowing, and the digit test rejects signs and
  // spaces it would accept. "0" also ends up as a refusal, since the caller treats 0 that way.
  if (count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const auto value = std::stoull(count);
  return value <= download_chunk_bytes ? value : 0;
}

// The command's body carries the wanted length as text. The reply holds the record's fields plus
// this chunk.
reply read_chunk(download_store &store, const nlohmann::json &record, const download_command &c) {
  if (text_of(record, "state") != "ready") {
    return error_reply(409, "Download snapshot is not available");
  }
  const auto total = record.at("bytes").get<std::uint64_t>();
  // An offset equal to the total is valid and gives an empty chunk.
  if (c.offset > total) {
    return error_reply(400, "Invalid download offset");
  }
  auto data = open_component(*store.state, data_name(record.at("id").get<std::string>()), false, false);
  if (regular_file_size(data->fd) != total) {
    return error_reply(500, "Download snapshot changed");
  }
  const auto wanted = chunk_length(c.body);
  if (wanted == 0) {
    return error_reply(400, "Invalid download chunk size");
  }
  // The last chunk is shortened: with 10 bytes in total, offset 8 and 4 wanted, 2 are read.
  std::string bytes(static_cast<std::size_t>(std::min(wanted, total - c.offset)), '\0');
  // Test the range before the cast, as a value too large for off_t would not keep its meaning.
  if (c.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      calls().lseek(data->fd, static_cast<off_t>(c.offset), SEEK_SET) < 0) {
    fail("Cannot seek transfer file");
  }
  // A read may return fewer bytes than asked, so continue until the buffer is full. Reaching the
  // end early means the file shrank after the size check.
  for (std::size_t have = 0; have < bytes.size();) {
    const auto n = read_some(*data, bytes.data() + have, bytes.size() - have);
    if (n == 0) {
      return error_reply(500, "Incomplete snapshot");
    }
    have += n;
  }
  std::string checksum;
  try {
    checksum = sha256_bytes(bytes);
  } catch (const std::exception &) {
    fail("Cannot hash snapshot");
  }
  auto form = download_record_json(record);
  form["offset"] = c.offset;
  form["data"] = base64(bytes);
  // Covers the raw bytes, so a client must decode "data" before comparing.
  form["chunk_sha256"] = checksum;
  return found(std::move(form));
}

reply snapshot_command(download_store &store, const download_command &c) {
  const auto it = store.records.find(c.subject);
  // An unknown id and another owner's snapshot get the same answer.
  if (it == store.records.end() || text_of(it->second, "owner") != c.owner) {
    return error_reply(404, "Download snapshot expired or unavailable");
  }
  auto &record = it->second;
  touch_and_save(store, record);
  if (text_of(record, "root") != root_identity(store)) {
    return error_reply(404, "Download root changed; refresh selection");
  }
  if (c.name == "read") {
    return read_chunk(store, record, c);
  }
  // run sends only "read" and "release" here, so this is a release. The state is saved before the
  // data is deleted, so an interruption cannot leave a "ready" record without its file.
  record["state"] = "released";
  save_download_record(store, record);
  remove_entry(store.state->fd, data_name(c.subject));
  return found(download_record_json(record));
}

reply run(download_store &store, const download_command &c) {
  open_download_store(store, c.root, c.state_path);
  expire_download_records(store);
  if (c.name == "browse" || c.name == "manifest") {
    return list_folder(store, c);
  }
  if (c.name == "download") {
    reply out;
    prepare_download(out, store, c.owner, c.body, c.size_limit);
    return out;
  }
  if (c.name == "read" || c.name == "release") {
    return snapshot_command(store, c);
  }
  return error_reply(400, "Unsupported transfer operation");
}

} // namespace

// Repeating a request_id does not make a second snapshot: a finished record is returned as it is,
// and a "preparing" one is copied again. This neither locks nor opens the store; handle_download
// holds the mutex and run opens the store first.
void prepare_download(reply &out, download_store &store, const std::string &owner, const std::string &body,
                      std::uint64_t size_limit) {
  const auto r = parse_request(body);
  if (!is_request_id(r.request_id)) {
    out = error_reply(400, "Invalid request identity");
    return;
  }
  if (private_path(r.path)) {
    out = error_reply(403, "Private path denied");
    return;
  }
  auto *record = find_request(store, owner, r.request_id);
  if (record) {
    if (text_of(*record, "root") != root_identity(store)) {
      out = error_reply(404, "Download root changed");
      return;
    }
    if (!r.session_id.empty() && r.session_id != record->at("id")) {
      out = error_reply(404, "Download snapshot identity changed");
      return;
    }
    // A request_id stays bound to its first path and version; reusing it for another file is
    // refused instead of returning the wrong snapshot.
    if (text_of(*record, "path") != r.path || text_of(*record, "version") != r.version) {
      out = error_reply(409, "Download request changed");
      return;
    }
    if (text_of(*record, "state") != "preparing") {
      touch_and_save(store, *record);
      out = found(download_record_json(*record));
      return;
    }
  } else if (!r.session_id.empty()) {
    // The client names a snapshot that is gone. Making a new one here would silently give it a
    // different session.
    out = error_reply(404, "Download snapshot expired; refresh selection");
    return;
  }
  auto source = open_source(store, r, size_limit, out);
  if (!source.file) {
    return;
  }
  if (!record) {
    // Only new records are checked; a resumed one was already counted when it was created.
    if (auto refusal = check_quota(store, owner, source.bytes, size_limit)) {
      out = std::move(*refusal);
      return;
    }
    record = &new_record(store, owner, r, source.bytes);
  }
  make_snapshot(store, *record, source, r.version);
  out = found(download_record_json(*record));
}

void handle_download(reply &out, download_store &store, const download_command &command) {
  std::lock_guard lock(store.mutex);
  if (command.owner.empty() || command.root.empty()) {
    out = error_reply(403, "Downloads are not configured");
    return;
  }
  try {
    out = run(store, command);
  } catch (const std::exception &e) {
    // A throw can come after a record was changed in memory but before it was saved, so the loaded
    // state is dropped rather than reused by the next command.
    store.reset();
    out = error_reply(409, std::string("Download unavailable: ") + e.what());
  }
}

} // namespace file_transfer
