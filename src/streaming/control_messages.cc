/*
 * Builds and parses control-stream messages and encrypts or decrypts them for one session.
 * Incoming envelopes are split into sequence and tagged ciphertext, checked against the replay
 * window, decrypted, and only then recorded in that window. Outgoing messages get a four-byte
 * header of type and length, and seal wraps them in an envelope under its own running sequence.
 * The IVs, the send counter, the window and the chained legacy input IV persist between calls, so
 * messages must pass through in stream order for legacy input, while envelopes may arrive out of
 * order within the window.
 */
#include "src/streaming/control_messages.h"

#include "src/core/logging.h"
#include "src/platform/input.h"
#include "src/video/hdr.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace stream {

namespace {

// The readers do no bounds check; callers test the size first. Going through uint8_t keeps a
// signed char such as 0x80 from spreading its sign bit into the upper bytes. Bytes 34 12 give
// 0x1234.
std::uint16_t le16(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                    static_cast<std::uint8_t>(bytes[offset + 1]) << 8);
}

std::uint32_t le32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<std::uint8_t>(bytes[offset + i]);
  }
  return value;
}

std::uint64_t le64(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint64_t>(le32(bytes, offset + 4)) << 32 | le32(bytes, offset);
}

// Network order, used for the length ahead of legacy input; the other fields read here are
// little-endian.
std::uint32_t be32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<std::uint8_t>(bytes[offset + i]);
  }
  return value;
}

void put_le16(std::string &out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put_le16(std::uint8_t *out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value & 0xFF);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(std::uint8_t *out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Fixed width, filled from the right: 0x1F with 4 digits gives "001F", and higher digits that do
// not fit are dropped.
std::string hex(std::uint32_t value, int digits) {
  static constexpr char digit[] = "0123456789ABCDEF";
  std::string text(digits, '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) {
    text[i] = digit[value & 0xF];
  }
  return text;
}

std::string_view bytes_text(const void *data, std::size_t size) {
  return {static_cast<const char *>(data), size};
}

crypto::bytes_view_t bytes_of(std::string_view text) {
  return crypto::bytes_of(text);
}

} // namespace

// ---- framing ------------------------------------------------------------------------

std::optional<control_msg_t> parse_plain_msg(std::string_view packet) {
  if (packet.size() < 2) {
    return std::nullopt;
  }
  return control_msg_t{le16(packet, 0), packet.substr(2)};
}

std::optional<control_msg_t> parse_host_built_msg(std::string_view message) {
  if (message.size() < 4) {
    return std::nullopt;
  }
  // The payload runs to the end of the message; the length in bytes 2 and 3 is not consulted.
  return control_msg_t{le16(message, 0), message.substr(4)};
}

// The length field has 16 bits, so it is true only for payloads of up to 65535 bytes.
std::string make_host_built_msg(std::uint16_t type, std::string_view payload) {
  std::string message;
  message.reserve(4 + payload.size());
  put_le16(message, type);
  put_le16(message, static_cast<std::uint16_t>(payload.size()));
  message.append(payload);
  return message;
}

// Expects the bytes after the envelope's type. The length counts the four sequence bytes plus the
// tagged ciphertext: a length of 30 needs a body of at least 32 bytes and yields 26 bytes of
// ciphertext. Bytes beyond that are ignored, and the result views into body, so body must outlive
// it.
envelope_parse_t parse_envelope(std::string_view body) {
  if (body.size() < 2) {
    return {};
  }
  const std::size_t length = le16(body, 0);
  if (length < envelope_min_length) {
    return {};
  }
  if (body.size() - 2 < length) {
    return {std::nullopt, envelope_error_e::overlong};
  }
  // With an envelope present the error value means nothing; callers test the envelope first.
  return {envelope_t{le32(body, 2), body.substr(6, length - 4)}, envelope_error_e::runt};
}

// The long form puts the sequence in bytes 0 to 3 and the direction in byte 10, so that host and
// client messages with equal sequences get different IVs under the one key. The 16-byte form
// carries just the low byte of the sequence: 0x105 gives 05 and fifteen zeros.
void make_envelope_iv(std::vector<std::uint8_t> &iv, std::uint32_t sequence, bool twelve_byte, char direction) {
  if (twelve_byte) {
    iv.assign(12, 0);
    put_le32(iv.data(), sequence);
    iv[10] = static_cast<std::uint8_t>(direction);
    iv[11] = 'C';
  } else {
    iv.assign(16, 0);
    iv[0] = static_cast<std::uint8_t>(sequence & 0xFF);
  }
}

// ---- client payloads ----------------------------------------------------------------

std::optional<loss_stats_t> decode_loss_stats(std::string_view payload) {
  if (payload.size() < 16) {
    return std::nullopt;
  }
  // Bytes 8 to 11 are skipped, yet they count towards the required 16.
  return loss_stats_t{static_cast<std::int32_t>(le32(payload, 0)), static_cast<std::int32_t>(le32(payload, 4)),
                      static_cast<std::int32_t>(le32(payload, 12))};
}

std::string loss_stats_text(const loss_stats_t &stats) {
  std::ostringstream text;
  text << "type [IDX_LOSS_STATS]\n"
       << "---begin stats---\n"
       << "loss count since last report [" << stats.count << "]\n"
       << "time in milli since last report [" << stats.time_ms << "]\n"
       << "last good frame [" << stats.last_good_frame << "]\n"
       << "---end stats---";
  return text.str();
}

std::optional<frame_range_t> decode_invalidate_ref_frames(std::string_view payload) {
  if (payload.size() < 16) {
    return std::nullopt;
  }
  return frame_range_t{static_cast<std::int64_t>(le64(payload, 0)), static_cast<std::int64_t>(le64(payload, 8))};
}

std::optional<std::string_view> decode_legacy_input(std::string_view payload) {
  if (payload.size() < 4) {
    return std::nullopt;
  }
  const std::uint32_t length = be32(payload, 0);
  // The length includes the GCM tag, so anything shorter cannot be a message. Subtracting 4 from
  // the size cannot wrap after the check above.
  if (length < crypto::gcm_tag_size || payload.size() - 4 < length) {
    return std::nullopt;
  }
  return payload.substr(4, length);
}

std::string type_hex(std::uint16_t type) {
  return hex(type, 4);
}

std::string unknown_msg_text(std::uint16_t type, std::string_view payload) {
  std::string text = "type [Unknown] { " + type_hex(type) + " }\n---data---\n";
  text.reserve(text.size() + payload.size() * 2 + 16);
  // The dump runs from the last byte to the first: a payload of 01 02 prints as 0201.
  for (auto byte = payload.rbegin(); byte != payload.rend(); ++byte) {
    text += hex(static_cast<std::uint8_t>(*byte), 2);
  }
  text += "\n---end data---";
  return text;
}

// ---- host payloads ------------------------------------------------------------------

std::optional<std::string> make_feedback_msg(const platf::gamepad_feedback_msg_t &msg) {
  using platf::gamepad_feedback_e;
  std::string payload;
  switch (msg.type) {
    case gamepad_feedback_e::rumble:
      // The explicit size keeps the trailing zero byte, at which a plain C string would end.
      payload = std::string("\xEE\xFF\xC0\x00", 4);
      put_le16(payload, msg.id);
      put_le16(payload, msg.data.rumble.low_freq);
      put_le16(payload, msg.data.rumble.high_freq);
      return make_host_built_msg(IDX_RUMBLE, payload);
    case gamepad_feedback_e::rumble_triggers:
      put_le16(payload, msg.id);
      put_le16(payload, msg.data.rumble_triggers.left);
      put_le16(payload, msg.data.rumble_triggers.right);
      return make_host_built_msg(IDX_RUMBLE_TRIGGERS, payload);
    case gamepad_feedback_e::motion_event_state:
      put_le16(payload, msg.id);
      put_le16(payload, msg.data.motion_event_state.report_rate);
      payload.push_back(static_cast<char>(msg.data.motion_event_state.motion_type));
      return make_host_built_msg(IDX_MOTION_EVENT_STATE, payload);
    case gamepad_feedback_e::rgb_led:
      put_le16(payload, msg.id);
      payload.push_back(static_cast<char>(msg.data.rgb_led.r));
      payload.push_back(static_cast<char>(msg.data.rgb_led.g));
      payload.push_back(static_cast<char>(msg.data.rgb_led.b));
      return make_host_built_msg(IDX_RGB, payload);
    case gamepad_feedback_e::adaptive_triggers: {
      const auto &t = msg.data.adaptive_triggers;
      put_le16(payload, msg.id);
      payload.push_back(static_cast<char>(t.event_flags));
      payload.push_back(static_cast<char>(t.type_left));
      payload.push_back(static_cast<char>(t.type_right));
      payload.append(bytes_text(t.left.data(), t.left.size()));
      payload.append(bytes_text(t.right.data(), t.right.size()));
      return make_host_built_msg(IDX_TRIGGER_EFFECT, payload);
    }
    case gamepad_feedback_e::generic_frame:
      // Sent as it lies in memory, so the struct's layout is the wire format.
      return make_host_built_msg(IDX_GD_FRAME, bytes_text(&msg.generic_frame, sizeof(msg.generic_frame)));
  }
  // Reached only by a type value outside the cases above.
  return std::nullopt;
}

std::optional<std::string> feedback_log_text(const platf::gamepad_feedback_msg_t &msg) {
  using platf::gamepad_feedback_e;
  const std::string id = std::to_string(msg.id);
  switch (msg.type) {
    case gamepad_feedback_e::rumble:
      return "Rumble: " + id + " :: " + hex(msg.data.rumble.low_freq, 4) + " :: " + hex(msg.data.rumble.high_freq, 4);
    case gamepad_feedback_e::rumble_triggers:
      return "Rumble triggers: " + id + " :: " + hex(msg.data.rumble_triggers.left, 4) + " :: " +
             hex(msg.data.rumble_triggers.right, 4);
    case gamepad_feedback_e::motion_event_state:
      return "Motion event state: " + id + " :: " + hex(msg.data.motion_event_state.report_rate, 4) + " :: " +
             hex(msg.data.motion_event_state.motion_type, 2);
    case gamepad_feedback_e::rgb_led:
      return "RGB: " + id + " :: " + hex(msg.data.rgb_led.r, 2) + hex(msg.data.rgb_led.g, 2) +
             hex(msg.data.rgb_led.b, 2);
    // Adaptive triggers and generic frames have no log text, though both make a message.
    default:
      return std::nullopt;
  }
}

// The metadata follows the flag byte even when HDR is off, so the message size does not change.
std::string make_hdr_mode_msg(const video::hdr_info_raw_t &info) {
  std::string payload(1, info.enabled ? '\x01' : '\x00');
  payload.append(bytes_text(&info.metadata, sizeof(info.metadata)));
  return make_host_built_msg(IDX_HDR_MODE, payload);
}

std::string make_termination_msg() {
  // The size is spelled out because of the zero in the third byte; without it the payload would
  // stop after two bytes.
  return make_host_built_msg(IDX_TERMINATION_CODE, std::string_view("\x80\x03\x00\x23", 4));
}

// ---- anti-replay --------------------------------------------------------------------

bool replay_window_t::fresh(std::uint32_t sequence) const {
  if (!any_ || sequence > highest_) {
    return true;
  }
  // Neither subtraction nor lookup can go wrong on a newer number, as those returned above. Of the
  // older ones, highest_ - size is already out, and highest_ - size + 1 is the oldest still looked
  // up.
  if (highest_ - sequence >= size) {
    return false;
  }
  return !seen_.test(sequence % size);
}

// Call only for a number that fresh accepted: one behind the window would set a bit that now
// belongs to a newer number.
void replay_window_t::mark(std::uint32_t sequence) {
  if (!any_ || sequence > highest_) {
    // Slots are reused modulo size, so those of skipped numbers still hold older bits and are
    // cleared. Going from 5 to 8 clears 6, 7 and 8 and sets 8, leaving 6 and 7 fresh should they
    // arrive late. A jump past the whole window clears everything at once. The 64-bit arithmetic
    // keeps highest_ + 1 and the loop from wrapping at 0xFFFFFFFF.
    const std::uint64_t start = any_ ? std::uint64_t{highest_} + 1 : std::uint64_t{sequence};
    if (std::uint64_t{sequence} - start >= size) {
      seen_.reset();
    } else {
      for (std::uint64_t s = start; s <= sequence; ++s) {
        seen_.reset(s % size);
      }
    }
    highest_ = sequence;
    any_ = true;
  }
  seen_.set(sequence % size);
}

// ---- one session's control-stream encryption ----------------------------------------

control_crypto_t::control_crypto_t(crypto::bytes_view_t key, std::vector<std::uint8_t> input_iv,
                                   control_crypto_options_t options)
    : cipher_(key, false), input_cipher_(key, false), options_(options), input_iv_(std::move(input_iv)) {}

// Shared by open and seal, so whichever meets the short form first writes the session's single
// line.
void control_crypto_t::note_legacy_use() {
  if (legacy_logged_) {
    return;
  }
  legacy_logged_ = true;
  if (options_.encryption_required) {
    BOOST_LOG(logging::error) << "Control: refusing the 16-byte IV form, whose nonce repeats every 256 messages, "
                                 "while encryption is required";
  } else {
    BOOST_LOG(logging::warning) << "Control: client uses the 16-byte IV form, whose nonce repeats every 256 messages";
  }
}

open_result_e control_crypto_t::open(std::string_view body, std::vector<std::uint8_t> &plaintext) {
  const auto parsed = parse_envelope(body);
  if (!parsed.envelope) {
    return parsed.error == envelope_error_e::runt ? open_result_e::runt : open_result_e::overlong;
  }
  if (!options_.twelve_byte_iv) {
    note_legacy_use();
    if (options_.encryption_required) {
      return open_result_e::legacy_refused;
    }
  }
  const auto sequence = parsed.envelope->sequence;
  // Checked before decrypting, so a repeated message costs no cipher work.
  if (!replay_.fresh(sequence)) {
    return open_result_e::replayed;
  }
  make_envelope_iv(recv_iv_, sequence, options_.twelve_byte_iv, 'C');
  if (cipher_.decrypt(bytes_of(parsed.envelope->tagged_cipher), plaintext, recv_iv_) != 0) {
    return open_result_e::bad_tag;
  }
  // Only a message that verified moves the window, so forged numbers cannot
  // push genuine ones out of it.
  replay_.mark(sequence);
  return open_result_e::ok;
}

// Decrypts into a local buffer, so on failure plaintext and the chained IV keep their values and
// the next message can still be opened with the same IV.
open_result_e control_crypto_t::open_legacy_input(std::string_view payload, std::vector<std::uint8_t> &plaintext) {
  const auto tagged_cipher = decode_legacy_input(payload);
  if (!tagged_cipher) {
    return open_result_e::runt;
  }
  std::vector<std::uint8_t> opened;
  if (input_cipher_.decrypt(bytes_of(*tagged_cipher), opened, input_iv_) != 0) {
    return open_result_e::bad_tag;
  }
  // The next message's IV is the tail of this one's ciphertext.
  if (tagged_cipher->size() >= input_iv_.size() + crypto::gcm_tag_size) {
    const auto tail = tagged_cipher->substr(tagged_cipher->size() - crypto::gcm_tag_size);
    std::memcpy(input_iv_.data(), tail.data(), std::min(tail.size(), input_iv_.size()));
  }
  plaintext = std::move(opened);
  return open_result_e::ok;
}

// Returns the message itself when the stream is not encrypted, otherwise a view of buffer that
// lasts until buffer changes; an empty view means nothing may be sent. The message must not lie in
// buffer, which is resized before the message is read.
std::string_view control_crypto_t::seal(std::string_view message, std::vector<std::uint8_t> &buffer) {
  if (!options_.encrypted_stream) {
    return message;
  }
  if (!options_.twelve_byte_iv) {
    note_legacy_use();
    if (options_.encryption_required) {
      return {};
    }
  }
  // This sum is what goes into the 16-bit length field, so a larger one could not be represented.
  if (message.size() + envelope_overhead - 4 > 0xFFFF) {
    BOOST_LOG(logging::error) << "Couldn't encrypt control data";
    return {};
  }
  // Advanced before encrypting, so a failed attempt uses up its number and no later message
  // repeats it.
  const std::uint32_t sequence = send_sequence_++;
  make_envelope_iv(send_iv_, sequence, options_.twelve_byte_iv, 'H');
  buffer.resize(message.size() + envelope_overhead);
  // The first 8 bytes stay free for type, length and sequence, which are written once encryption
  // has succeeded.
  const int sealed = cipher_.encrypt(bytes_of(message), std::span(buffer).subspan(8), send_iv_);
  if (sealed < 0) {
    BOOST_LOG(logging::error) << "Couldn't encrypt control data";
    return {};
  }
  put_le16(buffer.data(), IDX_ENCRYPTED);
  // Type and length themselves are not counted, which is what parse_envelope expects. Were the
  // overhead 24, a 10-byte message would fill 34 bytes and carry a length of 30.
  put_le16(buffer.data() + 2, static_cast<std::uint16_t>(message.size() + envelope_overhead - 4));
  put_le32(buffer.data() + 4, sequence);
  return {reinterpret_cast<const char *>(buffer.data()), buffer.size()};
}

} // namespace stream
