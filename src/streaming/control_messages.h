// The messages of the control stream on the wire: the plain and host-built
// framings, the encrypted envelope with its IVs, the client payloads the host
// reads and the host payloads it writes. Every reader checks the length of
// what it got before it reads a field: a short message gives nullopt, never
// a read past its end. Nothing here touches ENet or a session.
#pragma once

#include "src/crypto/crypto.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platf {
struct gamepad_feedback_msg_t;
}
namespace video {
struct hdr_info_raw_t;
}

namespace stream {

inline constexpr std::uint16_t IDX_ENCRYPTED = 0x0001;
inline constexpr std::uint16_t IDX_TERMINATION_CODE = 0x0109;
inline constexpr std::uint16_t IDX_RUMBLE = 0x010b;
inline constexpr std::uint16_t IDX_HDR_MODE = 0x010e;
inline constexpr std::uint16_t IDX_PERIODIC_PING = 0x0200;
inline constexpr std::uint16_t IDX_LOSS_STATS = 0x0201;
inline constexpr std::uint16_t IDX_INPUT_DATA = 0x0206;
inline constexpr std::uint16_t IDX_INVALIDATE_REF_FRAMES = 0x0301;
inline constexpr std::uint16_t IDX_REQUEST_IDR_FRAME = 0x0302;
inline constexpr std::uint16_t IDX_START_A = 0x0305;
inline constexpr std::uint16_t IDX_START_B = 0x0307;
inline constexpr std::uint16_t IDX_RUMBLE_TRIGGERS = 0x5500;
inline constexpr std::uint16_t IDX_MOTION_EVENT_STATE = 0x5501;
inline constexpr std::uint16_t IDX_RGB = 0x5502;
inline constexpr std::uint16_t IDX_TRIGGER_EFFECT = 0x5503;
inline constexpr std::uint16_t IDX_GD_FRAME = 0x5550;

// control_protocol_type of a stream whose messages must come in envelopes.
inline constexpr std::int32_t control_protocol_encrypted = 13;

// Sequence (4) + tag (16) + the inner header (4): the shortest envelope body.
inline constexpr std::size_t envelope_min_length = 24;
// Type (2), length (2), sequence (4), tag (16) before the ciphertext.
inline constexpr std::size_t envelope_overhead = 24;

// ---- framing ------------------------------------------------------------------------

struct control_msg_t {
  std::uint16_t type = 0;
  std::string_view payload;
};

// A client's plain message: the 2-byte type, then the payload. Nullopt below 2 bytes.
std::optional<control_msg_t> parse_plain_msg(std::string_view packet);
// A host-built message (type, length, payload); the length field is not
// trusted, the payload is whatever follows the header. Nullopt below 4 bytes.
std::optional<control_msg_t> parse_host_built_msg(std::string_view message);
// Type, payload length and payload. The payload must fit 16 bits.
std::string make_host_built_msg(std::uint16_t type, std::string_view payload);

// The envelope body that follows its 2-byte type.
struct envelope_t {
  std::uint32_t sequence = 0;
  std::string_view tagged_cipher;  // tag, then the ciphertext
};
enum class envelope_error_e {
  runt,     // L of 23 or less, or not even the length field
  overlong, // L claims more bytes than the packet holds
};
struct envelope_parse_t {
  std::optional<envelope_t> envelope;
  envelope_error_e error = envelope_error_e::runt;
};
envelope_parse_t parse_envelope(std::string_view body);

// The IV of an envelope: the 12-byte form (sequence little-endian, six zeros,
// the direction letter, 'C') or the legacy 16-byte form (the low byte of the
// sequence, fifteen zeros). `iv` is resized and fully rewritten.
void make_envelope_iv(std::vector<std::uint8_t> &iv, std::uint32_t sequence, bool twelve_byte, char direction);

// ---- client payloads ----------------------------------------------------------------

struct loss_stats_t {
  std::int32_t count = 0;
  std::int32_t time_ms = 0;
  std::int32_t last_good_frame = 0;
};
std::optional<loss_stats_t> decode_loss_stats(std::string_view payload);
// The six lines the host logs for a loss report.
std::string loss_stats_text(const loss_stats_t &stats);

struct frame_range_t {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const frame_range_t &) const = default;
};
std::optional<frame_range_t> decode_invalidate_ref_frames(std::string_view payload);

// Input in a plain message (legacy input encryption): the big-endian length L,
// then L bytes of tag and ciphertext. Nullopt when L is below the tag or
// beyond the payload.
std::optional<std::string_view> decode_legacy_input(std::string_view payload);

// The debug dump of a message with no handler: type, then the payload bytes
// from the last to the first.
std::string unknown_msg_text(std::uint16_t type, std::string_view payload);
// "0201": four upper-case hexadecimal digits.
std::string type_hex(std::uint16_t type);

// ---- host payloads ------------------------------------------------------------------

// The host-built message for one feedback record; nullopt for an unknown type.
std::optional<std::string> make_feedback_msg(const platf::gamepad_feedback_msg_t &msg);
// The verbose log line of feedback types 0 to 3; nullopt for the others.
std::optional<std::string> feedback_log_text(const platf::gamepad_feedback_msg_t &msg);
std::string make_hdr_mode_msg(const video::hdr_info_raw_t &info);
std::string make_termination_msg();

// ---- anti-replay --------------------------------------------------------------------

// Which of the client's envelope sequence numbers have been taken. The client
// spreads its messages over several ENet channels, which may overtake each
// other, so a number below the highest one is still fine once; a number seen
// before, or too far below the highest to be remembered, is a replay.
class replay_window_t {
public:
  static constexpr std::uint32_t size = 1024;

  // Whether `sequence` would be taken (not seen, not too old). Does not mark it.
  bool fresh(std::uint32_t sequence) const;
  // Marks `sequence` as taken; call only for a message that verified.
  void mark(std::uint32_t sequence);

private:
  std::bitset<size> seen_;  // by sequence % size, for [highest_ - size + 1, highest_]
  std::uint32_t highest_ = 0;
  bool any_ = false;
};

// ---- one session's control-stream encryption ----------------------------------------

struct control_crypto_options_t {
  bool encrypted_stream = false;   // control_protocol_type 13
  bool twelve_byte_iv = false;     // encryption_flags bit 0 (ENCRYPTION_CONTROL)
  bool encryption_required = false; // the client's encryption mode is mandatory
};

enum class open_result_e {
  ok,
  runt,           // too short: dropped, the session goes on
  overlong,       // length beyond the packet: dropped likewise
  replayed,       // sequence already taken: dropped
  legacy_refused, // 16-byte IV form while encryption is required: dropped
  bad_tag,        // authentication failed: the caller stops the session
};

// Opens the client's envelopes and legacy input and seals the host's
// messages, one direction IV buffer each. Not safe for concurrent use (the
// control thread alone calls it).
class control_crypto_t {
public:
  control_crypto_t(crypto::bytes_view_t key, std::vector<std::uint8_t> input_iv, control_crypto_options_t options);

  // `body` is the envelope after its 2-byte type; on ok `plaintext` holds one
  // host-built message of at least 4 bytes.
  open_result_e open(std::string_view body, std::vector<std::uint8_t> &plaintext);
  // A plain IDX_INPUT_DATA payload: on ok `plaintext` is the input packet and
  // the input IV has moved on; otherwise it is unchanged.
  open_result_e open_legacy_input(std::string_view payload, std::vector<std::uint8_t> &plaintext);

  // The bytes to send for one host-built message: a view of `message` itself on a
  // plain stream, else an envelope written into `buffer`. Empty when it cannot
  // be sealed (encryption failed or the legacy form is refused): send nothing.
  std::string_view seal(std::string_view message, std::vector<std::uint8_t> &buffer);

  std::uint32_t send_sequence() const { return send_sequence_; }
  const std::vector<std::uint8_t> &input_iv() const { return input_iv_; }
  bool legacy_iv_refused() const { return !options_.twelve_byte_iv && options_.encryption_required; }

private:
  void note_legacy_use();

  crypto::aes_gcm_t cipher_;
  // Legacy input has IVs of its own length; the cipher keeps one per direction.
  crypto::aes_gcm_t input_cipher_;
  control_crypto_options_t options_;
  std::vector<std::uint8_t> send_iv_;
  std::vector<std::uint8_t> recv_iv_;
  std::vector<std::uint8_t> input_iv_;
  std::uint32_t send_sequence_ = 0;
  replay_window_t replay_;
  bool legacy_logged_ = false;
};

} // namespace stream
