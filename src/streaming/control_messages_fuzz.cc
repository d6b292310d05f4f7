// The control-stream readers over arbitrary packets: byte 0 picks the stream's
// options (encrypted, IV form, encryption required), the rest is one packet
// from the client. Every reader must stay within the packet; an envelope that
// opens must hold a whole inner header.
#include "src/streaming/control_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const stream::control_crypto_options_t options{
    .encrypted_stream = (data[0] & 1) != 0,
    .twelve_byte_iv = (data[0] & 2) != 0,
    .encryption_required = (data[0] & 4) != 0,
  };
  // The packet in a buffer of its own size, so ASan catches any over-read.
  const std::vector<char> packet(data + 1, data + size);
  const std::string_view bytes(packet.data(), packet.size());

  static const std::vector<std::uint8_t> key(16, 0x42);
  static const std::vector<std::uint8_t> iv(16, 0);
  stream::control_crypto_t control(key, iv, options);

  const auto msg = stream::parse_plain_msg(bytes);
  if (!msg) {
    return 0;
  }
  std::vector<std::uint8_t> plaintext;
  switch (msg->type) {
    case stream::IDX_ENCRYPTED:
      if (control.open(msg->payload, plaintext) == stream::open_result_e::ok && plaintext.size() < 4) {
        std::abort();
      }
      break;
    case stream::IDX_LOSS_STATS:
      if (auto stats = stream::decode_loss_stats(msg->payload)) {
        (void)stream::loss_stats_text(*stats);
      }
      break;
    case stream::IDX_INVALIDATE_REF_FRAMES:
      (void)stream::decode_invalidate_ref_frames(msg->payload);
      break;
    case stream::IDX_INPUT_DATA:
      if (control.open_legacy_input(msg->payload, plaintext) != stream::open_result_e::ok &&
          control.input_iv() != iv) {
        std::abort();  // a message that did not verify must leave the IV alone
      }
      break;
    default:
      (void)stream::unknown_msg_text(msg->type, msg->payload);
      break;
  }
  // Whatever the host sends back must frame as a whole message.
  // On a plain stream the result is a view of the message itself, so the message must outlive it.
  const std::string termination = stream::make_termination_msg();
  std::vector<std::uint8_t> buffer;
  const auto reply = control.seal(termination, buffer);
  if (!reply.empty() && !stream::parse_host_built_msg(reply)) {
    std::abort();
  }
  return 0;
}
