/*
 * Turns handler results into HTTP answers, checks the media type of request bodies and writes
 * requests to the debug log with secret values masked. The JSON replies all go through write_json,
 * which joins the text from json_text with the headers from json_header; the public reply
 * functions only choose the status and the members. require_content_type sends the refusal itself,
 * so a caller that gets false must return without replying again. Apart from the constant MIME
 * table, the functions share no state.
 */
#include "src/webui/replies.h"

#include "src/core/logging.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <locale>
#include <optional>

namespace confighttp {

// Lookups are case-sensitive, so a caller must lower an extension first: "PNG" finds nothing,
// "png" finds image/png.
const std::map<std::string, std::string> mime_types = {
  {"css", "text/css"},
  {"gif", "image/gif"},
  {"htm", "text/html"},
  {"html", "text/html"},
  {"ico", "image/x-icon"},
  {"jpeg", "image/jpeg"},
  {"jpg", "image/jpeg"},
  {"js", "application/javascript"},
  {"json", "application/json"},
  {"png", "image/png"},
  {"svg", "image/svg+xml"},
  {"ttf", "font/ttf"},
  {"txt", "text/plain"},
  {"woff2", "font/woff2"},
  {"xml", "text/xml"},
};

namespace {

// Headers whose values are secrets: never written to the log.
bool carries_credentials(const std::string &name) {
  // HTTP header names ignore case, so "cookie" and "Cookie" are both masked. The whole name must
  // match, unlike the substring test for query arguments.
  return boost::iequals(name, "Authorization") || boost::iequals(name, "Proxy-Authorization") ||
         boost::iequals(name, "Cookie");
}

// Query arguments whose values are secrets (tokens, passwords, keys): their
// names say so.
bool secret_argument(const std::string &name) {
  for (const char *word : {"token", "password", "secret", "key", "pin", "salt"}) {
    // Matching any part of the name errs towards masking: "authToken" is hidden, and so is
    // "mapping", because it contains "pin".
    if (boost::icontains(name, word)) {
      return true;
    }
  }
  return false;
}

std::string lowered(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(const std::string &text) {
  // The classic locale keeps the set of blanks the same whatever global locale the process has
  // set.
  const auto &loc = std::locale::classic();
  auto begin = text.begin();
  auto end = text.end();
  while (begin != end && std::isspace(*begin, loc)) {
    ++begin;
  }
  // Comparing with begin first keeps end - 1 inside the text; a string of blanks only comes out
  // empty.
  while (end != begin && std::isspace(*(end - 1), loc)) {
    --end;
  }
  return {begin, end};
}

void write_json(const response_ptr &response, int status, const nlohmann::json &value,
                http_server::response_t::sent_t on_sent = {}) {
  response->write(status, json_text(value), json_header(), std::move(on_sent));
}

} // namespace

void add_frame_deny_header(http_server::header_map_t &header) { header.emplace("X-Frame-Options", "DENY"); }

void add_csp_header(http_server::header_map_t &header) {
  header.emplace("Content-Security-Policy", "frame-ancestors 'none';");
}

void add_nosniff_header(http_server::header_map_t &header) { header.emplace("X-Content-Type-Options", "nosniff"); }

http_server::header_map_t protected_header(const std::string &content_type) {
  http_server::header_map_t header{{"Content-Type", content_type}};
  add_frame_deny_header(header);
  add_csp_header(header);
  add_nosniff_header(header);
  return header;
}

http_server::header_map_t json_header() {
  return protected_header("application/json");
}

std::string json_text(const nlohmann::json &value) {
  // The arguments mean: no indentation or line breaks, a fill character that then goes unused, and
  // non-ASCII text left as UTF-8. The last one matters most, since the default handler throws on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void reply_json(const response_ptr &response, const nlohmann::json &value, http_server::response_t::sent_t on_sent) {
  write_json(response, 200, value, std::move(on_sent));
}

void reply_status_error(const response_ptr &response, int status, const std::string &message) {
  // Each inner pair starts with a string, so the JSON library builds an object from this list, not
  // an array.
  write_json(response, status, {{"error", message}, {"status", false}, {"status_code", status}});
}

void reply_error(const response_ptr &response, const request_ptr &, const std::string &message) {
  reply_status_error(response, 400, message);
}

void reply_not_found(const response_ptr &response, const request_ptr &) {
  // Unlike reply_status_error, this body has no "status" member, so a client has to go by the HTTP
  // status or "status_code".
  write_json(response, 404, {{"error", "Not Found"}, {"status_code", 404}});
}

bool require_content_type(const response_ptr &response, const request_ptr &request, const std::string &expected) {
  const auto *value = request->find_header("content-type");
  if (!value) {
    reply_error(response, request, "Content type not provided");
    return false;
  }
  // Without a ';', find gives npos and substr keeps the whole value. " Application/JSON ;
  // charset=utf-8" is cut to " Application/JSON ", then trimmed and lowered to "application/json".
  const auto media_type = lowered(trimmed(value->substr(0, value->find(';'))));
  if (media_type != lowered(expected)) {
    reply_error(response, request, "Content type mismatch");
    return false;
  }
  return true;
}

void log_request(const http_server::request_t &request) {
  BOOST_LOG(logging::debug) << "METHOD :: " << request.method();
  BOOST_LOG(logging::debug) << "DESTINATION :: " << request.path();
  for (const auto &[name, value] : request.header()) {
    BOOST_LOG(logging::debug) << name << " -- " << (carries_credentials(name) ? "CREDENTIALS REDACTED" : value);
  }
  BOOST_LOG(logging::debug) << " [--] ";
  for (const auto &[name, value] : request.parse_query()) {
    BOOST_LOG(logging::debug) << name << " -- " << (secret_argument(name) ? "[redacted]" : value);
  }
  BOOST_LOG(logging::debug) << " [--] ";
}

void bad_request_delete(response_ptr response, request_ptr request) { reply_error(response, request, "Bad Request"); }
void bad_request_patch(response_ptr response, request_ptr request) { reply_error(response, request, "Bad Request"); }
void bad_request_post(response_ptr response, request_ptr request) { reply_error(response, request, "Bad Request"); }
void bad_request_put(response_ptr response, request_ptr request) { reply_error(response, request, "Bad Request"); }

std::optional<long> leading_number(const std::string &text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  // The sign is noted before the index moves past it, and only one is accepted: " -42abc" gives
  // -42, while "--4" stops at the second '-' and gives nothing.
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    ++i;
  }
  long value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    // Testing after each digit keeps value small enough that the next multiplication cannot
    // overflow a 64-bit long, however many digits follow. "2147483648" gives nothing at its last
    // digit.
    if (value > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
  }
  // Counting digits tells a real "0" from text without a number, such as "", "-" or "abc".
  if (digits == 0) {
    return std::nullopt;
  }
  return negative ? -value : value;
}


} // namespace confighttp
