// What the guest proxy changes in a guest's RTSP replies on their way to the
// client: the stream ports a SETUP reply announces ("server_port=47998")
// become the host's relay ports, so the client sends its pings and control
// traffic through the host. Replies are rewritten as whole messages, so a
// port split between two TCP segments is found all the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

// Guest port and the host port it becomes, for video, audio and control in
// that order (where two guest ports are equal, the first pair wins).
struct rtsp_port_map_t {
  std::array<std::pair<std::int32_t, std::int32_t>, 3> guest_to_host{};
};

// Every "server_port=" or "client_port=" followed by a whole decimal number
// equal to a guest port gets that port's host port instead, in one pass from
// left to right ("server_port=479981" and a second number after a hyphen stay).
std::string rewrite_rtsp_ports(std::string_view message, const rtsp_port_map_t &ports);

// Collects the bytes of one direction of an RTSP connection until messages
// are complete: the header block up to CR LF CR LF, then as many body bytes as
// its Content-Length says. A message may hold at most 64 KiB.
class rtsp_message_reader_t {
public:
  static constexpr std::size_t max_message_bytes = 65536;

  enum class status_e {
    ok,         // keep reading
    too_long,   // a message is longer than 64 KiB: close the connection
    malformed,  // a Content-Length that is not one decimal number: close it
  };

  // How many bytes the next read may add without passing the limit.
  std::size_t room() const { return max_message_bytes - (held_.size() - complete_); }
  status_e feed(std::string_view bytes);
  // The complete messages read so far, each rewritten on its own, in order
  // (a body whose length changed gets its Content-Length written anew); what
  // follows them stays for later.
  std::string take_complete(const rtsp_port_map_t &ports);
  bool has_complete() const { return !messages_.empty(); }

private:
  std::string held_;
  std::size_t complete_ = 0;        // bytes of held_ that form whole messages
  struct message_t {
    std::size_t header_bytes;  // up to and with the empty line
    std::size_t total_bytes;
  };
  std::vector<message_t> messages_;  // the complete ones, in order
  std::size_t scanned_ = 0;         // where the search for the header's end goes on
};

} // namespace vm
