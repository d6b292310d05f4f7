// What a client sends the RTSP server: the first byte picks the reader, the
// rest is the client's bytes.
//   0  a plain request (parse_rtsp_message, then written back)
//   1  an encrypted frame as received (header check, tag, sequence, parse)
//   2  a plaintext sealed into a valid frame, so the parse behind the tag is reached
//   3  an ANNOUNCE payload; its first bytes up to a newline are the launch's surround params
#include "src/streaming/rtsp_frame.h"
#include "src/streaming/rtsp_message.h"
#include "src/streaming/rtsp_sdp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

const std::vector<std::uint8_t> key(16, 0x42);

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
  const std::uint8_t mode = data[0] % 4;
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
