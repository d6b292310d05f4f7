// The replies every web handler writes, the content-type check of request
// bodies, the request log and the MIME table of served files.
//
// Every JSON reply is compact with members in name order, and carries
// "X-Frame-Options: DENY" and "Content-Security-Policy: frame-ancestors
// 'none';" so that no other site can frame the interface. Text that is not
// valid UTF-8 is written with replacement characters instead of failing.
//
// Threads: only the web server's thread calls these (inside a handler). None
// keeps the response or the request.
#pragma once

#include "src/http/http_server.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace confighttp {

using response_ptr = std::shared_ptr<http_server::response_t>;
using request_ptr = std::shared_ptr<http_server::request_t>;

// File extension (lower case, no dot) to MIME type.
extern const std::map<std::string, std::string> mime_types;

void add_frame_deny_header(http_server::header_map_t &header);
void add_csp_header(http_server::header_map_t &header);
// "X-Content-Type-Options: nosniff": a reply that echoes stored text (a device
// name such as "<script>") is never taken for a page.
void add_nosniff_header(http_server::header_map_t &header);
// The content type, the two frame-protection headers and nosniff.
http_server::header_map_t protected_header(const std::string &content_type);
// protected_header of "application/json".
http_server::header_map_t json_header();

// Compact, sorted, invalid UTF-8 replaced by U+FFFD.
std::string json_text(const nlohmann::json &value);

// 200 with the value; on_sent runs once it is written.
void reply_json(const response_ptr &response, const nlohmann::json &value,
                http_server::response_t::sent_t on_sent = {});
// 400 {"error": message, "status": false, "status_code": 400}.
void reply_error(const response_ptr &response, const request_ptr &request, const std::string &message);
// 404 {"error":"Not Found","status_code":404}.
void reply_not_found(const response_ptr &response, const request_ptr &request);
// The same JSON error form as reply_error with another status.
void reply_status_error(const response_ptr &response, int status, const std::string &message);

// True when the request's Content-Type, without parameters and blanks and
// without regard to case, is `expected`; otherwise it has answered 400
// ("Content type not provided" or "Content type mismatch").
bool require_content_type(const response_ptr &response, const request_ptr &request, const std::string &expected);

// The number a text starts with, read as std::stoi reads it (blanks, a sign,
// digits up to the first other character); nothing when no digit comes first
// or the number is beyond the 32-bit range.
std::optional<long> leading_number(const std::string &text);

// Debug lines: method, path, each header (credentials redacted), the query
// arguments, each part closed by " [--] ".
void log_request(const http_server::request_t &request);
inline void log_request(const request_ptr &request) { log_request(*request); }

// The default resources of DELETE, PATCH, POST and PUT: 400 "Bad Request".
void bad_request_delete(response_ptr response, request_ptr request);
void bad_request_patch(response_ptr response, request_ptr request);
void bad_request_post(response_ptr response, request_ptr request);
void bad_request_put(response_ptr response, request_ptr request);

} // namespace confighttp
