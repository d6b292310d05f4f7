// What a client sends the RTSP server: the first byte picks the reader, the
// rest is the client's bytes.
//   0  a plain request (parse_rtsp_message, then written back)
//   1  an encrypted frame as received (header check, tag, sequence, parse)
//   2  a plaintext sealed into a valid frame, so the parse behind the tag is reached
//   3  an ANNOUNCE payload; its first bytes up to a newline are the launch's surround params
//   4  a whole message, parsed and dispatched as the server does: the command
//      handlers answer on a real loopback connection (requests and status
//      lines alike; only requests may reach a handler)
//   5  the same for a launch that encrypts its replies
#include "src/streaming/rtsp_frame.h"
#include "src/streaming/rtsp_message.h"
#include "src/streaming/rtsp_sdp.h"
#include "src/streaming/rtsp_server.h"

#include "src/crypto/crypto.h"
#include "fuzz/fuzz_kit.h"

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace {

const std::vector<std::uint8_t> key(16, 0x42);

// A connected loopback pair, made once: the host's end for the handlers'
// replies, the client's end drained after every input.
class connection_t {
public:
  connection_t() : host(io_) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    vt::fuzz::check(listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
                      ::listen(listener, 1) == 0 &&
                      ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0,
                    "a loopback listener");
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    vt::fuzz::check(client_ >= 0 && ::connect(client_, reinterpret_cast<sockaddr *>(&address), length) == 0,
                    "a loopback connection");
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    vt::fuzz::check(accepted >= 0, "accept");
    ::close(listener);
    host.assign(boost::asio::ip::tcp::v4(), accepted);
  }

  // Whatever the handlers wrote.
  void drain() {
    char buffer[65536];
    while (::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

private:
  boost::asio::io_context io_;

public:
  rtsp_stream::tcp::socket host;

private:
  int client_ = -1;
};

// ANNOUNCE is left out: it starts a streaming session, with its threads and
// sockets, and its payload has a mode of its own above.
const rtsp_stream::command_table_t &commands() {
  static const rtsp_stream::command_table_t table{{"OPTIONS", rtsp_stream::cmd_option},
                                                  {"DESCRIBE", rtsp_stream::cmd_describe},
                                                  {"SETUP", rtsp_stream::cmd_setup},
                                                  {"PLAY", rtsp_stream::cmd_play}};
  return table;
}

void dispatch(const char *text, std::size_t size, bool encrypted) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), true);
  static connection_t connection;
  (void)ready;
  rtsp_stream::msg_t message(new _RTSP_MESSAGE{});
  if (parse_rtsp_message(message.get(), text, static_cast<std::int32_t>(size)) != RTSP_OK) {
    return;
  }
  // The two launches, made once: one plain, one that encrypts its replies.
  static const auto launches = [] {
    std::array<std::shared_ptr<rtsp_stream::launch_session_t>, 2> made;
    for (auto &launch : made) {
      launch = std::make_shared<rtsp_stream::launch_session_t>();
      launch->ping_payload = "0123456789ABCDEF";
      launch->control_connect_data = 7;
      launch->surround_params = "21101";
    }
    made[1]->rtsp_cipher = std::make_shared<crypto::aes_gcm_t>(key, false);
    return made;
  }();
  rtsp_stream::print_msg(message.get());
  rtsp_stream::dispatch(commands(), nullptr, connection.host, launches[encrypted ? 1 : 0], std::move(message));
  connection.drain();
}

void parse_and_write(const char *text, std::size_t size) {
  _RTSP_MESSAGE msg{};
  if (parse_rtsp_message(&msg, text, static_cast<std::int32_t>(size)) != RTSP_OK) {
    return;
  }
  std::int32_t length = 0;
  std::free(serialize_rtsp_message(&msg, &length));
  free_rtsp_message(&msg);
}

void read_frame(const std::uint8_t *data, std::size_t size) {
  if (size < rtsp_stream::frame_header_size) {
    return;
  }
  const auto header = rtsp_stream::read_frame_header(data);
  if (!header.encrypted || !rtsp_stream::frame_fits(header, rtsp_stream::receive_buffer_size) ||
      size < rtsp_stream::frame_header_size + header.length) {
    return;
  }
  crypto::aes_gcm_t cipher(key, false);
  std::int64_t last_sequence = -1;
  _RTSP_MESSAGE msg{};
  if (rtsp_stream::read_client_frame(cipher, data, header.length, last_sequence, &msg).error ==
      rtsp_stream::frame_error_e::none) {
    free_rtsp_message(&msg);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0 || size > 64 * 1024) {
    return 0;
  }
  const std::uint8_t mode = data[0] % 6;
  ++data;
  --size;
  const auto *text = reinterpret_cast<const char *>(data);
  switch (mode) {
    case 0:
      parse_and_write(text, size);
      break;
    case 1:
      read_frame(data, size);
      break;
    case 2: {
      crypto::aes_gcm_t cipher(key, false);
      const auto frame = rtsp_stream::seal_frame(cipher, 1, rtsp_stream::client_direction, {data, size});
      read_frame(frame.data(), frame.size());
      break;
    }
    case 4:
    case 5:
      dispatch(text, size, mode == 5);
      break;
    default: {
      std::string_view input(text, size);
      const auto newline = input.find('\n');
      rtsp_stream::announce_context_t context;
      if (newline != std::string_view::npos) {
        context.surround_params = input.substr(0, newline);
        input.remove_prefix(newline + 1);
      }
      context.host_headers = {"0.0.0.0"};
      (void)rtsp_stream::parse_announce(input, context);
      break;
    }
  }
  return 0;
}
