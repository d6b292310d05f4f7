/*
 * Judges a request from its method, path, query and header fields, and turns the first rule it
 * breaks into a status and message. admit() picks a gate by path: the resumable commands, the
 * one-shot upload with its capabilities request, or the clipboard; other paths pass untouched.
 * Each gate is a chain of early returns, so the order of the checks decides which error a client
 * sees when several apply. Nothing is kept between calls: the settings and peer facts come in as
 * arguments, and the outcome leaves in a decision_t, which for a resumable command also carries
 * the parsed command_t.
 */
#include "src/gamestream/transfer_admission.h"

#include "src/config/config.h"
#include "src/transfer/names.h"
#include "src/transfer/records.h"

#include <algorithm>
#include <array>
#include <optional>

namespace nvhttp::transfer {

namespace {

constexpr std::uint64_t mib = 1048576;
// 9007199254740991: up to here a double holds every whole number exactly, so JSON readers that
// store numbers as doubles do not round a byte count.
constexpr std::uint64_t exact_limit = (std::uint64_t {1} << 53) - 1;
constexpr std::uint64_t json_body_limit = 4096;

// An empty text is not a number here, and signs, spaces and hex are refused. to_u64() relies on
// this check having passed, since it subtracts '0' from each character unchecked.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits to a number; empty when the value does not fit 64 bits.
std::optional<std::uint64_t> to_u64(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and is kept; for 6 the right
    // side drops to 1844674407370955160 and the number is rejected.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

template <class Map>
std::size_t count_of(const Map &map, std::string_view name) {
  // Counting matters because a repeated field is ambiguous: the gates refuse duplicates instead of
  // trusting the first value. A count of 1 also guarantees that first_of() is not null.
  return map.count(std::string(name));
}

// The first value of a name, in arrival order; nullptr when absent.
template <class Map>
const std::string *first_of(const Map &map, std::string_view name) {
  const auto it = map.find(std::string(name));
  return it == map.end() ? nullptr : &it->second;
}

decision_t refuse(int status, std::string message) {
  decision_t d;
  d.verdict = verdict_e::refuse;
  d.status = status;
  d.message = std::move(message);
  return d;
}

decision_t refuse_empty(int status) {
  decision_t d;
  d.verdict = verdict_e::refuse_empty;
  d.status = status;
  return d;
}

bool has_browser_framing(const request_view_t &r) {
  // Origin and Sec-Fetch-Site are fields that browsers add by themselves. Transfer-Encoding is
  // refused with them because the size checks depend on a length declared in Content-Length.
  return count_of(r.header, "Origin") > 0 || count_of(r.header, "Sec-Fetch-Site") > 0 ||
         count_of(r.header, "Transfer-Encoding") > 0;
}

// ---- the clipboard gate ----------------------------------------------------------

decision_t admit_clipboard(const request_view_t &r) {
  const auto *length = first_of(r.header, "Content-Length");
  // The count test must stay ahead of the dereference: with no Content-Length, length is null and
  // the short-circuit ends the expression first.
  if (r.method != "POST" || count_of(r.header, "Content-Length") != 1 || count_of(r.header, "Transfer-Encoding") > 0 ||
      !all_digits(*length)) {
    return refuse_empty(400);
  }
  const auto value = to_u64(*length);
  // A number too long for 64 bits is answered like any other oversized frame, with 413. The upper
  // limit is 56 bytes plus 1 MiB, so 1048632 is accepted and 1048633 is not.
  if (!value || *value > clipboard_max_bytes) {
    return refuse_empty(413);
  }
  if (*value < clipboard_min_bytes) {
    return refuse_empty(400);
  }
  return {};
}

// ---- the one-shot upload and the capabilities request --------------------------------

decision_t admit_capabilities(const request_view_t &r) {
  const auto lengths = count_of(r.header, "Content-Length");
  // Compared as text, so only a single "0" counts as empty; "00" is refused. Leaving the field out
  // is fine for a GET.
  if (r.method != "GET" || lengths > 1 || (lengths == 1 && *first_of(r.header, "Content-Length") != "0")) {
    return refuse(400, "Capabilities request must be an empty GET");
  }
  decision_t d;
  d.verdict = verdict_e::capabilities;
  d.status = 200;
  return d;
}

decision_t admit_upload(const request_view_t &r, const settings_t &s) {
  if (!s.upload_enabled) {
    return refuse(404, "File transfer is disabled on the Host; enable it in the Web UI and restart");
  }
  if (r.method != "POST") {
    return refuse(405, "Use POST for uploads");
  }
  const auto *type = first_of(r.header, "Content-Type");
  // An exact match: a type followed by parameters such as a charset is refused too.
  if (!type || *type != "application/octet-stream") {
    return refuse(415, "Upload raw application/octet-stream data");
  }
  const auto *length = first_of(r.header, "Content-Length");
  if (count_of(r.header, "Content-Length") != 1 || !all_digits(*length)) {
    return refuse(400, "Missing or invalid Content-Length");
  }
  const auto value = to_u64(*length);
  if (!value) {
    return refuse(413, "File exceeds the Host upload size limit");
  }
  // The counter range applies even when max_mb is 0 and the host sets no limit. With max_mb 100,
  // 104857600 bytes pass and 104857601 are refused. There is no lower bound, so an empty file is
  // admitted.
  if (*value > exact_limit || (s.max_mb != 0 && *value > s.max_mb * mib)) {
    return refuse(413, "File exceeds the Host upload size limit or protocol byte-counter range");
  }
  const auto *name = first_of(r.query, "name");
  if (count_of(r.query, "name") != 1 || !file_transfer::is_portable_name(*name)) {
    return refuse(400, "Invalid filename; use a portable filename up to 240 UTF-8 bytes");
  }
  const auto checksums = count_of(r.header, "X-File-SHA256");
  // The checksum is optional, but once sent it must be single and well formed.
  if (checksums > 1 || (checksums == 1 && !file_transfer::is_sha256_hex(*first_of(r.header, "X-File-SHA256")))) {
    return refuse(400, "Invalid SHA-256 checksum");
  }
  return {};
}

decision_t admit_authenticated(const request_view_t &r, const settings_t &s, const peer_t &peer) {
  // The bearer check runs only if the certificate did not match, pre_auth is on and a callback was
  // supplied; an empty std::function would throw when called. This comes before the gate_closed
  // test, so an unadmitted peer gets 401 even while the host is starting.
  const bool admitted = peer.verified || (s.pre_auth && peer.bearer_accepted && peer.bearer_accepted());
  if (!admitted) {
    return refuse(401, "Pair with this Host before transferring files");
  }
  if (peer.gate_closed) {
    return refuse(503, "Host is still starting or stopping");
  }
  if (has_browser_framing(r)) {
    return refuse(400, "Unsupported upload framing");
  }
  return r.path == capabilities_path ? admit_capabilities(r) : admit_upload(r, s);
}

// ---- the resumable protocol --------------------------------------------------------

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_download_command(std::string_view name) {
  return one_of(name, {"browse", "manifest", "download", "read", "release"});
}

// The command name of the path below the prefix.
std::string command_name(std::string_view rest) {
  // These words stand alone below the prefix; otherwise the text after the first slash is the
  // command. "<id>/chunk" gives "chunk" and a bare "<id>" gives "status". Unknown words are
  // returned as they are, for shape_subject() to refuse.
  if (one_of(rest, {"browse", "manifest", "download", "lookup", "plan", "create"})) {
    return std::string(rest);
  }
  const auto slash = rest.find('/');
  return slash == std::string_view::npos ? "status" : std::string(rest.substr(slash + 1));
}

// R8: the subject from the path's shape, or empty for an unknown endpoint.
std::optional<std::string> shape_subject(std::string_view rest, const std::string &name) {
  // These commands take no id, so the whole rest must equal the word: "plan" is accepted, while
  // "<id>/plan" also yields the name "plan" but ends as an unknown endpoint.
  if (one_of(name, {"plan", "create", "download", "browse", "manifest"})) {
    if (rest != name) {
      return std::nullopt;
    }
    return std::string(name);
  }
  // An empty string still means accepted, unlike nullopt; admit_resumable() has already taken the
  // subject from request_id.
  if (name == "lookup") {
    return std::string();
  }
  const auto first = rest.substr(0, rest.find('/'));
  if (!file_transfer::is_hex_id(first) || !one_of(name, {"status", "chunk", "complete", "cancel", "read", "release"})) {
    return std::nullopt;
  }
  return std::string(first);
}

// The "offset" query: required for chunk and read, optional for browse.
// Empty message: accepted.
std::string judge_offset(const request_view_t &r, const std::string &name, std::uint64_t &offset) {
  const bool required = name == "chunk" || name == "read";
  const auto count = count_of(r.query, "offset");
  // For commands that take no offset the query is ignored, and offset keeps the caller's value, 0
  // in a new command_t. A browse without one starts at 0 in the same way.
  if (!required && (name != "browse" || count == 0)) {
    return {};
  }
  if (count != 1 || !all_digits(*first_of(r.query, "offset"))) {
    return "Invalid chunk offset";
  }
  const auto value = to_u64(*first_of(r.query, "offset"));
  if (!value) {
    return "Invalid transfer length or offset";
  }
  offset = *value;
  return {};
}

decision_t admit_resumable(const request_view_t &r, const settings_t &s, const peer_t &peer) {
  // A bearer token is no substitute here, because each command carries the certificate digest as
  // its owner.
  if (!peer.verified || peer.owner.empty()) {
    return refuse(401, "Paired certificate required for resumable transfers");
  }
  if (peer.gate_closed) {
    return refuse(503, "Host is still starting or stopping");
  }
  if (has_browser_framing(r)) {
    return refuse(400, "Unsupported transfer framing");
  }
  // Relies on admit() having matched the prefix; substr() would throw on a shorter path.
  const auto rest = r.path.substr(resumable_prefix.size());
  command_t c;
  c.owner = peer.owner;
  c.name = command_name(rest);
  c.direction = is_download_command(c.name) ? direction_e::download : direction_e::upload;
  // Names outside the download list count as upload, status, lookup and unknown words included.
  // Since this runs before the shape check, an unknown word gets 403 when uploads are off and 404
  // when they are on.
  if (c.direction == direction_e::download ? !s.downloads_on() : !s.upload_enabled) {
    return refuse(403, "This transfer direction is disabled or its root is not configured");
  }
  if (c.name == "browse" || c.name == "manifest") {
    const auto *path = first_of(r.query, "path");
    if (count_of(r.query, "path") > 1 || (path && path->size() > 1024)) {
      return refuse(400, "Invalid browse path");
    }
    c.subject = path ? *path : std::string();
  }
  if (c.name == "lookup") {
    const auto *id = first_of(r.query, "request_id");
    if (count_of(r.query, "request_id") != 1 || !file_transfer::is_request_id(*id)) {
      return refuse(400, "Invalid request identity");
    }
    c.subject = *id;
  }
  const auto shaped = shape_subject(rest, c.name);
  if (!shaped) {
    return refuse(404, "Unknown transfer endpoint");
  }
  // browse, manifest and lookup keep the subject set from the query above. The others get the
  // transfer id, or the command word for plan, create and download.
  if (c.name != "browse" && c.name != "manifest" && c.name != "lookup") {
    c.subject = *shaped;
  }
  const bool get = one_of(c.name, {"status", "lookup", "browse", "manifest", "read"});
  if (r.method != (get ? "GET" : "POST")) {
    return refuse(405, "Invalid transfer method");
  }
  const auto lengths = count_of(r.header, "Content-Length");
  // A POST must declare its length even when it has no body, as with complete, cancel and release;
  // a GET may leave it out, and c.length then stays 0.
  if (lengths > 1 || (lengths == 1 && !all_digits(*first_of(r.header, "Content-Length"))) || (lengths == 0 && !get)) {
    return refuse(400, "Invalid Content-Length");
  }
  if (lengths == 1) {
    const auto value = to_u64(*first_of(r.header, "Content-Length"));
    if (!value) {
      return refuse(400, "Invalid transfer length or offset");
    }
    c.length = *value;
  }
  if (auto message = judge_offset(r, c.name, c.offset); !message.empty()) {
    return refuse(400, std::move(message));
  }
  const bool json_command = one_of(c.name, {"plan", "create", "download"});
  // Commands without a body get a bound of 0, so a single declared byte is refused with 413. A
  // JSON command may declare up to 4096 bytes.
  const std::uint64_t bound = json_command ? json_body_limit : c.name == "chunk" ? file_transfer::upload_chunk_bytes : 0;
  if (c.length > bound) {
    return refuse(413, "Transfer request exceeds its bounded size");
  }
  if (json_command || c.name == "chunk") {
    const auto *type = first_of(r.header, "Content-Type");
    if (c.length == 0 || !type || *type != (json_command ? "application/json" : "application/octet-stream")) {
      return refuse(400, "Invalid transfer body");
    }
  }
  decision_t d;
  d.verdict = verdict_e::command;
  if (c.name == "read") {
    const auto *count = first_of(r.query, "count");
    // An absent count is valid and stays empty; a present one needs one to six digits, so 999999
    // is the largest. A bad count is only flagged here, and the verdict remains command.
    d.count_valid = count_of(r.query, "count") <= 1 && (!count || (all_digits(*count) && count->size() <= 6));
    c.count = count ? *count : std::string();
  }
  // Moves the command out, so c must not be read after this line.
  d.command = std::move(c);
  return d;
}

} // namespace

settings_t settings_t::from_config() {
  settings_t s;
  s.upload_enabled = config::core.file_transfer_enable;
  s.transfer_dir = config::core.file_transfer_dir;
  // Zero and negative settings both become 0, meaning no limit; casting a negative number directly
  // would give a huge one.
  s.max_mb = config::core.file_transfer_max_mb > 0 ? static_cast<std::uint64_t>(config::core.file_transfer_max_mb) : 0;
  s.download_enabled = config::core.file_download_enable;
  s.download_dir = config::core.file_download_dir;
  s.pre_auth = config::core.enable_https_pair_pre_auth;
  return s;
}

std::uint64_t settings_t::max_bytes() const { return max_mb == 0 ? exact_limit : max_mb * mib; }

// Lists the same paths admit() branches on, so a change to one has to be made in the other.
bool is_hooked_path(std::string_view path) {
  return path.starts_with(resumable_prefix) || path == upload_path || path == capabilities_path ||
         path == clipboard_path;
}

decision_t admit(const request_view_t &request, const settings_t &settings, const peer_t &peer) {
  if (request.path.starts_with(resumable_prefix)) {
    return admit_resumable(request, settings, peer);
  }
  if (request.path == upload_path || request.path == capabilities_path) {
    return admit_authenticated(request, settings, peer);
  }
  // The clipboard gate receives neither settings nor peer, so it judges method and framing alone.
  if (request.path == clipboard_path) {
    return admit_clipboard(request);
  }
  return {};
}

nlohmann::json capabilities_document(const settings_t &s) {
  // Each inner pair starts with a string, which makes nlohmann::json build an object from the
  // list. Without a host limit, max_bytes is still a number, 9007199254740991, and
  // unlimited_file_size tells the client that it is not a configured limit.
  return {
    {"protocol", 1},
    {"enabled", s.upload_enabled},
    {"max_bytes", s.max_bytes()},
    {"unlimited_file_size", s.max_mb == 0},
    {"directory", s.transfer_dir},
    {"checksum", "sha256"},
    {"bounded_streaming", true},
    {"conflict", "keep-both"},
    {"resumable_protocol", 2},
    {"chunk_bytes", file_transfer::upload_chunk_bytes},
    {"session_expiry_seconds", file_transfer::transfer_expiry_seconds},
    {"durable_sessions", true},
    {"folder_uploads", true},
    {"conflict_policies", nlohmann::json::array({"keep-both", "skip", "replace"})},
    {"downloads", s.downloads_on()},
  };
}

} // namespace nvhttp::transfer
