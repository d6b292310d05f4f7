// The admission of file-transfer and clipboard requests on the GameStream
// HTTPS server, decided from the request line and header fields alone, before
// a single body byte is read. Pure: the caller hands in the settings, what the
// TLS handshake found out about the peer, and whether the host is ready; the
// decision says whether the request passes to the framework, is refused (and
// how), is answered with the capabilities document, or is an admitted command
// of the resumable protocol.
//
// Every refusal is answered by the caller and the connection closes after it.
#pragma once

#include "src/http/http_server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nvhttp::transfer {

// The configuration this admission reads, taken once per request.
struct settings_t {
  bool upload_enabled = false;
  std::string transfer_dir;
  std::uint64_t max_mb = 100;  // 0: no host limit
  bool download_enabled = false;
  std::string download_dir;
  bool pre_auth = true;  // a bearer token may stand in for a paired certificate

  static settings_t from_config();
  bool downloads_on() const { return download_enabled && !download_dir.empty(); }
  // The host's byte limit of one upload: the MiB setting, or 2^53 - 1 for none.
  std::uint64_t max_bytes() const;
};

// What is known of the peer and the host when the header fields are in.
struct peer_t {
  // The connection's client certificate matched a paired client.
  bool verified = false;
  // The SHA-256 of that certificate as 64 lower-case hex digits; empty when
  // the connection presented none or the digest could not be made.
  std::string owner;
  // Whether a bearer token of password pairing admits the request; asked only
  // when the certificate did not.
  std::function<bool()> bearer_accepted;
  // The host is still starting, or stopping.
  bool gate_closed = false;
};

struct request_view_t {
  std::string_view method;
  std::string_view path;  // without the query
  const http_server::query_map_t &query;
  const http_server::header_map_t &header;
};

enum class direction_e { upload, download };

// An admitted command of the resumable protocol.
struct command_t {
  std::string owner;
  std::string name;     // "status", "chunk", "plan", ...
  std::string subject;  // the transfer id, the browse path, the request id or the command word
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // the body's declared length
  direction_e direction = direction_e::upload;
  std::string count;  // read: the "count" query text, passed in place of a body
};

enum class verdict_e {
  pass,          // the framework goes on with the request
  refuse,        // a JSON error reply {"error", "status": false}
  refuse_empty,  // an empty reply with "Connection: close" (the clipboard gate)
  capabilities,  // 200 with capabilities_document()
  command,       // a resumable command: take a transfer slot, then read its body
};

struct decision_t {
  verdict_e verdict = verdict_e::pass;
  int status = 0;
  std::string message;
  command_t command;
  // read: whether its "count" is acceptable. Judged after a transfer slot is
  // taken, so that a busy host answers 429 first.
  bool count_valid = true;
};

inline constexpr std::string_view resumable_prefix = "/api/transfer/v2/";
inline constexpr std::string_view upload_path = "/api/transfer/upload";
inline constexpr std::string_view capabilities_path = "/api/transfer/capabilities";
inline constexpr std::string_view clipboard_path = "/api/clipboard/v1";

// The clipboard frame's size range (a request frame of the clipboard service).
inline constexpr std::uint64_t clipboard_min_bytes = 56;
inline constexpr std::uint64_t clipboard_max_bytes = 1048632;

// True for the paths the request hooks judge; every other request passes.
bool is_hooked_path(std::string_view path);

decision_t admit(const request_view_t &request, const settings_t &settings, const peer_t &peer);

// The 15-member document of GET /api/transfer/capabilities.
nlohmann::json capabilities_document(const settings_t &settings);

} // namespace nvhttp::transfer
