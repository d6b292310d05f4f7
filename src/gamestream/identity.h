// What every GameStream route shares: the XML reply, the client-identity gate
// of the HTTPS server, the per-connection record of the client-certificate
// check, and the query-argument reader.
//
// Every GameStream reply is HTTP 200 with an XML body
//   <?xml version="1.0" encoding="utf-8"?>\n<root status_code="..." ...>...</root>
// because clients read an HTTP status of 400 or more as a transport failure;
// the outcome is in root.<xmlattr>.status_code. The connection closes after it.
//
// Threads: everything here runs on the listener thread of the server that got
// the request.
#pragma once

#include "src/http/http_server.h"

#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nvhttp {

using response_ptr = std::shared_ptr<http_server::response_t>;
using request_ptr = std::shared_ptr<http_server::request_t>;

// Writes the tree as the reply: 200, a Content-Length, then the connection closes.
void respond_xml(http_server::response_t &response, const boost::property_tree::ptree &tree);

// The tree as the GameStream XML text.
std::string xml_text(const boost::property_tree::ptree &tree);

// Scope guard of a handler's reply: whatever the handler put into tree() is
// written exactly once when the guard leaves scope, also when the handler
// throws. `after` runs once the reply is written.
class xml_reply_t {
public:
  explicit xml_reply_t(response_ptr response, std::function<void()> after = {});
  ~xml_reply_t();
  xml_reply_t(const xml_reply_t &) = delete;
  xml_reply_t &operator=(const xml_reply_t &) = delete;

  boost::property_tree::ptree &tree() { return tree_; }

private:
  response_ptr response_;
  std::function<void()> after_;
  boost::property_tree::ptree tree_;
};

// The record of the client-certificate check, kept in the TLS connection
// itself, so it lives and dies with that connection and a request always sees
// its own connection's result.
void set_connection_verified(ssl_st *tls, bool verified);
// False for a plain connection, a gone one, or a check that failed. A
// connection checked before a client was unpaired is checked again first, so
// an unpaired client's open connection loses its access at once.
bool connection_verified(ssl_st *tls);

// True when the request carries "Authorization: Bearer <token>" and a
// uniqueid query argument, and the users database knows that token for that
// device (unexpired).
bool bearer_token_valid(const http_server::request_t &request);

// The paths any peer may reach without a verified certificate or token.
bool identity_exempt(const std::string &path);

// Wraps an HTTPS route: it runs only for a connection whose client certificate
// verified against a paired client, or with a valid bearer token, or on an
// exempt path; other requests get status_code 401 "Client certificate required".
http_server::handler_t require_client_identity(http_server::handler_t handler);
// The same check as a route's admission, on the header alone: false once it
// has answered the refusal, so that no body of a stranger is read.
bool admit_client_identity(const response_ptr &response, const request_ptr &request);

// The refusal for a connection whose certificate check failed while HTTPS
// pre-authentication is off (before any request is read: empty query).
void reject_unverified_client(response_ptr response, request_ptr request);

// The first query argument called `name` (names compare without regard to
// case); else the default; else throws std::out_of_range(name).
std::string get_arg(const http_server::query_map_t &args, const std::string &name,
                    const std::optional<std::string> &default_value = std::nullopt);

} // namespace nvhttp
