// The two halves of an HTTP exchange with a guest's GameStream server that
// do not depend on the connection: the request's bytes, and the reading of a
// response whose bytes arrive in pieces, within limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

inline constexpr std::size_t guest_header_limit = 65536;
inline constexpr std::size_t guest_body_limit = 8388608;

// The request line, "Host: " address ":" port, "Content-Length: " (also 0),
// the extra header lines as given, "Connection: close", an empty line, then
// the body. Empty when the method or path holds CR or LF, when the method
// holds a space, or when the extra lines are not complete CR LF lines
// (nothing could smuggle a second request or header into the exchange).
std::optional<std::string> guest_request_bytes(std::string_view method, std::string_view path,
                                               std::string_view address, int port, std::string_view body,
                                               std::string_view extra_headers);

// Reads one HTTP/1.1 response: headers at most 64 KiB, the body at most
// `body_limit` bytes (after the transfer decoding), none for a HEAD request.
class guest_response_reader_t {
public:
  enum class state_e {
    more,    // give it more bytes
    done,    // a whole response was read
    failed,  // malformed or beyond a limit
  };

  guest_response_reader_t(bool head_request, std::uint64_t body_limit);
  ~guest_response_reader_t();
  guest_response_reader_t(const guest_response_reader_t &) = delete;
  guest_response_reader_t &operator=(const guest_response_reader_t &) = delete;

  state_e feed(std::string_view bytes);
  // The guest closed its side (a body that runs to the end is complete then).
  state_e end_of_stream();
  state_e state() const { return state_; }

  // After done.
  int status() const;
  std::string take_body();

private:
  struct parser_t;
  std::unique_ptr<parser_t> parser_;
  std::string unread_;  // bytes the parser has not taken yet (an incomplete header)
  state_e state_ = state_e::more;
};

} // namespace vm
