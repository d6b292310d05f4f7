/*
 * Checks control-stream messages at the byte level: the exact bytes the host sends, how short,
 * forged or repeated client messages are refused, and how IVs and sequence numbers move. The
 * client is played by client_envelope, and by a second cipher holding the same key, so the host's
 * sealing and opening are each tested from the other side. Within a test, one control_crypto_t or
 * replay_window_t often serves several checks in a row, and each check depends on what the earlier
 * ones left behind. Such lines cannot be reordered or removed on their own.
 */
#include "src/streaming/control_messages.h"

#include "src/platform/input.h"
#include "src/streaming/testing/control_envelope.h"
#include "src/video/hdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Formats bytes as upper-case hex pairs with single spaces, so a mismatch can be read in the
// failure text. The loop variable is unsigned char because a signed 0xE8 would shift to a negative
// index into `digit`; here it gives 14 and 8, "E8".
std::string hex_of(std::string_view bytes) {
  static constexpr char digit[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += digit[c >> 4];
    text += digit[c & 0xF];
  }
  return text;
}

const std::vector<std::uint8_t> key(16, 0x42);
// The input IV each control_crypto_t here starts from. Envelopes do not use it, since theirs are
// built from the sequence number; only legacy input does.
const std::vector<std::uint8_t> launch_iv = {0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Returns the envelope without its 2-byte type, the form control_crypto_t::open takes. Passing
// another `with_key` gives a well-formed envelope whose tag cannot verify.
std::string client_envelope(std::uint32_t sequence, std::string_view inner, bool twelve_byte,
                            const std::vector<std::uint8_t> &with_key = key) {
  return vt::test::client_envelope_body(sequence, inner, twelve_byte, with_key);
}

// Each expected string is type, payload length and payload, with 16-bit values little-endian. For
// rumble, 0x010B becomes 0B 01 and the length 0A 00 counts the ten bytes after it, ending in the
// motor values 34 12 and FF FF.
TEST(ControlMessages, HostMessagesAreTheirExactBytes) {
  video::hdr_info_raw_t hdr_off;
  hdr_off.enabled = false;
  // Two different bytes in each coordinate make a swapped byte order visible: 0x1122 must come out
  // as 22 11. The luminance 1000 is 0x03E8, so E8 03. With the leading enabled byte the payload is
  // 27 bytes, the 1B in the header.
  hdr_off.metadata.display_primaries[0] = {0x1122, 0x3344};
  hdr_off.metadata.max_display_luminance = 1000;
  struct case_t {
    const char *what;
    std::string message, expected;
  };
  const std::vector<case_t> cases = {
    {"rumble", *stream::make_feedback_msg(platf::gamepad_feedback_msg_t::make_rumble(2, 0x1234, 0xFFFF)),
     "0B 01 0A 00 EE FF C0 00 02 00 34 12 FF FF"},
    {"rgb", *stream::make_feedback_msg(platf::gamepad_feedback_msg_t::make_rgb_led(0, 255, 128, 0)),
     "02 55 05 00 00 00 FF 80 00"},
    {"triggers", *stream::make_feedback_msg(platf::gamepad_feedback_msg_t::make_rumble_triggers(1, 0xABCD, 0x0102)),
     "00 55 06 00 01 00 CD AB 02 01"},
    {"motion", *stream::make_feedback_msg(platf::gamepad_feedback_msg_t::make_motion_event_state(3, 200, 2)),
     "01 55 05 00 03 00 C8 00 02"},
    {"termination", stream::make_termination_msg(), "09 01 04 00 80 03 00 23"},
    {"hdr off keeps its metadata", stream::make_hdr_mode_msg(hdr_off),
     "0E 01 1B 00 00 22 11 44 33 00 00 00 00 00 00 00 00 00 00 00 00 E8 03 00 00 00 00 00 00 00 00"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(hex_of(c.message), c.expected) << c.what;
  }
}

TEST(ControlMessages, TriggerEffectAndGenericFrameAreCopiedUnchanged) {
  std::array<std::uint8_t, 10> left{}, right{};
  for (int i = 0; i < 10; ++i) {
    left[i] = static_cast<std::uint8_t>(0x10 + i);
    right[i] = static_cast<std::uint8_t>(0x20 + i);
  }
  const auto effect = *stream::make_feedback_msg(platf::gamepad_feedback_msg_t::make_adaptive_triggers(5, 1, 2, 3, left, right));
  // The 25 payload bytes are a 2-byte controller number, three single bytes and two 10-byte
  // arrays: 2 + 3 + 10 + 10. That puts the left array at offset 9 of the message and the right one
  // at 19.
  ASSERT_EQ(effect.size(), 4u + 25u);
  EXPECT_EQ(hex_of(effect.substr(0, 9)), "03 55 19 00 05 00 01 02 03");
  EXPECT_EQ(effect.substr(9, 10), std::string(left.begin(), left.end()));
  EXPECT_EQ(effect.substr(19, 10), std::string(right.begin(), right.end()));

  platf::gamepad_feedback_msg_t frame_msg;
  frame_msg.type = platf::gamepad_feedback_e::generic_frame;
  frame_msg.generic_frame.version = 1;
  frame_msg.generic_frame.token = 0xA1B2C3D4;
  // A non-zero byte far into the body makes the memcmp below fail if the copy stops early.
  frame_msg.generic_frame.body[103] = 0x5A;
  const auto frame = *stream::make_feedback_msg(frame_msg);
  ASSERT_EQ(frame.size(), 4u + 112u);
  // The length 112 is 0x70, so the header ends in 70 00.
  EXPECT_EQ(hex_of(frame.substr(0, 4)), "50 55 70 00");
  EXPECT_EQ(std::memcmp(frame.data() + 4, &frame_msg.generic_frame, 112), 0);

  // These two kinds are sent but have no log line, so a missing text does not mean that the
  // message is unknown.
  EXPECT_FALSE(stream::feedback_log_text(frame_msg));
  EXPECT_FALSE(stream::feedback_log_text(platf::gamepad_feedback_msg_t::make_adaptive_triggers(5, 1, 2, 3, left, right)));
}

TEST(ControlMessages, FeedbackLogLinesAndUnknownTypes) {
  EXPECT_EQ(*stream::feedback_log_text(platf::gamepad_feedback_msg_t::make_rumble(2, 0x1234, 0xFFFF)),
            "Rumble: 2 :: 1234 :: FFFF");
  EXPECT_EQ(*stream::feedback_log_text(platf::gamepad_feedback_msg_t::make_rgb_led(0, 255, 128, 0)),
            "RGB: 0 :: FF8000");
  EXPECT_EQ(*stream::feedback_log_text(platf::gamepad_feedback_msg_t::make_motion_event_state(1, 0x64, 2)),
            "Motion event state: 1 :: 0064 :: 02");
  EXPECT_EQ(*stream::feedback_log_text(platf::gamepad_feedback_msg_t::make_rumble_triggers(1, 0xA, 0xB)),
            "Rumble triggers: 1 :: 000A :: 000B");

  platf::gamepad_feedback_msg_t unknown;
  // A value that neither function has a case for: both must give nullopt rather than build a
  // message with a made-up type.
  unknown.type = static_cast<platf::gamepad_feedback_e>(6);
  EXPECT_FALSE(stream::make_feedback_msg(unknown));
  EXPECT_FALSE(stream::feedback_log_text(unknown));

  // The dump runs from the last byte to the first, so 01 02 FF is printed as FF0201.
  EXPECT_EQ(stream::unknown_msg_text(0x0abc, "\x01\x02\xff"s),
            "type [Unknown] { 0ABC }\n---data---\nFF0201\n---end data---");
}

TEST(ControlMessages, ShortClientMessagesAreNeverReadPastTheirEnd) {
  // Each payload is copied into a buffer of exactly its size, so ASan sees any over-read.
  auto exact = [](std::string_view bytes) { return std::vector<char>(bytes.begin(), bytes.end()); };
  // Four little-endian 32-bit words: 5, 0x3E8 = 1000, a word of FF bytes that ends up in none of
  // the decoded fields, and 0x2A = 42. The s suffix is needed because the text holds zero bytes,
  // at which a plain literal would end.
  const std::string stats = "\x05\x00\x00\x00\xE8\x03\x00\x00\xFF\xFF\xFF\xFF\x2A\x00\x00\x00"s;
  const std::string range = "\x01\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"s;
  // Tries every length from 0 to 15, so a reader that checks only for its first field fails here.
  // Both payloads need the full 16 bytes.
  for (std::size_t n = 0; n < 16; ++n) {
    auto s = exact(stats.substr(0, n));
    auto r = exact(range.substr(0, n));
    EXPECT_FALSE(stream::decode_loss_stats({s.data(), s.size()})) << n;
    EXPECT_FALSE(stream::decode_invalidate_ref_frames({r.data(), r.size()})) << n;
  }
  const auto loss = stream::decode_loss_stats(stats);
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->count, 5);
  EXPECT_EQ(loss->time_ms, 1000);
  EXPECT_EQ(loss->last_good_frame, 42);
  EXPECT_EQ(stream::loss_stats_text(*loss),
            "type [IDX_LOSS_STATS]\n---begin stats---\nloss count since last report [5]\n"
            "time in milli since last report [1000]\nlast good frame [42]\n---end stats---");
  EXPECT_EQ(stream::decode_invalidate_ref_frames(range), (stream::frame_range_t{1, INT64_MAX}));

  EXPECT_FALSE(stream::parse_plain_msg(""));
  EXPECT_FALSE(stream::parse_plain_msg("\x02"));
  // The shortest plain message is a bare type: 02 03 reads as 0x0302 with an empty payload.
  const auto plain = stream::parse_plain_msg("\x02\x03"s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->type, stream::IDX_REQUEST_IDR_FRAME);
  EXPECT_TRUE(plain->payload.empty());
  // Host-built messages carry a length after the type, so three bytes are still one short of a
  // header.
  EXPECT_FALSE(stream::parse_host_built_msg("\x01\x02\x03"s));

  struct legacy_case_t {
    const char *what;
    std::string payload;
    bool ok;
  };
  // The length is big-endian here, unlike the envelope's. 0x0F = 15 cannot hold the 16-byte tag,
  // and 0x20 = 32 needs one byte more than the 31 given. With FF FF FF FF, adding the 4-byte field
  // in 32 bits would wrap round to 3, so the bounds check must not be done that way.
  const std::vector<legacy_case_t> legacy = {
    {"no length", "\x00\x00\x00"s, false},
    {"shorter than the tag", "\x00\x00\x00\x0F"s + std::string(15, 'x'), false},
    {"length beyond the packet", "\x00\x00\x00\x20"s + std::string(31, 'x'), false},
    {"huge length", "\xFF\xFF\xFF\xFF"s + std::string(40, 'x'), false},
    {"exact", "\x00\x00\x00\x20"s + std::string(32, 'x'), true},
  };
  for (const auto &c : legacy) {
    auto bytes = exact(c.payload);
    EXPECT_EQ(stream::decode_legacy_input({bytes.data(), bytes.size()}).has_value(), c.ok) << c.what;
  }
}

TEST(ControlMessages, EnvelopeLengthsRuntAndOverlong) {
  struct case_t {
    const char *what;
    std::string body;
    bool ok;
    stream::envelope_error_e error;
  };
  // The little-endian L counts what follows it: sequence, tag and at least a 4-byte inner header,
  // hence the limit between 23 and 24. With L = 25 and only 24 bytes present the claim is
  // plausible but too long, which is a different error.
  const std::vector<case_t> cases = {
    {"empty", "", false, stream::envelope_error_e::runt},
    {"one byte", "\x18", false, stream::envelope_error_e::runt},
    {"L = 23", "\x17\x00"s + std::string(23, 'x'), false, stream::envelope_error_e::runt},
    {"L = 24", "\x18\x00"s + std::string(24, 'x'), true, stream::envelope_error_e::runt},
    {"L beyond the packet", "\x19\x00"s + std::string(24, 'x'), false, stream::envelope_error_e::overlong},
    {"L = 0xFFFF", "\xFF\xFF"s + std::string(30, 'x'), false, stream::envelope_error_e::overlong},
  };
  for (const auto &c : cases) {
    std::vector<char> bytes(c.body.begin(), c.body.end());
    const auto parsed = stream::parse_envelope({bytes.data(), bytes.size()});
    EXPECT_EQ(parsed.envelope.has_value(), c.ok) << c.what;
    // `error` means something only when no envelope came back; the runt in the accepted row is a
    // filler that is not compared.
    if (!c.ok) {
      EXPECT_EQ(parsed.error, c.error) << c.what;
    } else {
      // Of the 24 bytes, the first 4 are the sequence, which leaves 20 for the tag and ciphertext.
      EXPECT_EQ(parsed.envelope->tagged_cipher.size(), 20u) << c.what;
    }
  }
}

TEST(ControlMessages, EnvelopeIvForms) {
  // Starting from 0xEE at the wrong size shows that no old byte survives: the vector has to shrink
  // to 12 and later grow back to 16.
  std::vector<std::uint8_t> iv(16, 0xEE);
  stream::make_envelope_iv(iv, 0x01020304, true, 'H');
  EXPECT_EQ(iv, (std::vector<std::uint8_t>{4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 'H', 'C'}));
  stream::make_envelope_iv(iv, 0x01020304, true, 'C');
  EXPECT_EQ(iv[10], 'C');
  stream::make_envelope_iv(iv, 0x01020304, false, 'C');
  // Only the low byte of 0x01020304 reaches the legacy form, so sequences 256 apart share the same
  // IV.
  std::vector<std::uint8_t> legacy(16, 0);
  legacy[0] = 4;
  EXPECT_EQ(iv, legacy);
}

TEST(ControlMessages, SealNumbersEnvelopesFromZeroAndTheClientCanOpenThem) {
  stream::control_crypto_t control(key, launch_iv, {.encrypted_stream = true, .twelve_byte_iv = true});
  const auto message = stream::make_termination_msg();
  crypto::aes_gcm_t client(key, false);
  for (std::uint32_t expected = 0; expected < 3; ++expected) {
    std::vector<std::uint8_t> buffer;
    const auto wire = control.seal(message, buffer);
    ASSERT_EQ(wire.size(), message.size() + 24);
    // The termination message has 8 bytes, so L is 8 + 20 = 28 = 0x1C. The remaining 4 of the 24
    // extra bytes are the type and L itself, which L does not count.
    EXPECT_EQ(hex_of(wire.substr(0, 4)), "01 00 1C 00");  // L = N + 20
    std::uint32_t sequence;
    std::memcpy(&sequence, wire.data() + 4, 4);
    EXPECT_EQ(sequence, expected);
    std::vector<std::uint8_t> iv, plain;
    stream::make_envelope_iv(iv, expected, true, 'H');
    // Skips type, length and sequence, 2 + 2 + 4 bytes, so the cipher gets the tag followed by the
    // ciphertext. The IV is rebuilt from the expected number and 'H', the host's direction letter.
    ASSERT_EQ(client.decrypt(crypto::bytes_of(wire.substr(8)), plain, iv), 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), message);
  }

  stream::control_crypto_t plain_stream(key, launch_iv, {});
  std::vector<std::uint8_t> buffer;
  EXPECT_EQ(plain_stream.seal(message, buffer), message);

  // The legacy form is never used to seal when encryption is required: nothing is sent.
  stream::control_crypto_t refused(key, launch_iv, {.encrypted_stream = true, .encryption_required = true});
  EXPECT_TRUE(refused.seal(message, buffer).empty());
  stream::control_crypto_t legacy(key, launch_iv, {.encrypted_stream = true});
  EXPECT_EQ(legacy.seal(message, buffer).size(), message.size() + 24);
}

TEST(ControlMessages, OpenChecksTagReplayAndLegacyForm) {
  // Type 0x0302 with length 0: exactly the 4-byte inner header, the smallest message an envelope
  // may hold.
  const std::string idr = "\x02\x03\x00\x00"s;
  stream::control_crypto_t control(key, launch_iv, {.encrypted_stream = true, .twelve_byte_iv = true});
  std::vector<std::uint8_t> plaintext;

  EXPECT_EQ(control.open(client_envelope(5, idr, true), plaintext), stream::open_result_e::ok);
  EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), idr);
  EXPECT_EQ(control.open(client_envelope(5, idr, true), plaintext), stream::open_result_e::replayed);
  // Channels may overtake each other: an older number not yet seen is taken once.
  EXPECT_EQ(control.open(client_envelope(3, idr, true), plaintext), stream::open_result_e::ok);
  EXPECT_EQ(control.open(client_envelope(3, idr, true), plaintext), stream::open_result_e::replayed);

  // A forged envelope fails and does not mark its number.
  auto forged = client_envelope(9, idr, true);
  // The body is length (2), sequence (4), then the tag, so index 8 is the tag's third byte. One
  // flipped bit there must be enough to fail.
  forged[8] ^= 1;
  EXPECT_EQ(control.open(forged, plaintext), stream::open_result_e::bad_tag);
  EXPECT_EQ(control.open(client_envelope(9, idr, true, std::vector<std::uint8_t>(16, 1)), plaintext),
            stream::open_result_e::bad_tag);
  // Number 9 is still accepted after two failures, which holds only if a number is marked after
  // the tag has verified. Marking it earlier would let a forged envelope use up a number the real
  // client still needs.
  EXPECT_EQ(control.open(client_envelope(9, idr, true), plaintext), stream::open_result_e::ok);

  EXPECT_EQ(control.open("\x17\x00"s + std::string(23, 'x'), plaintext), stream::open_result_e::runt);
  // 0x30 claims 48 bytes where 24 follow.
  EXPECT_EQ(control.open("\x30\x00"s + std::string(24, 'x'), plaintext), stream::open_result_e::overlong);

  stream::control_crypto_t required(key, launch_iv, {.encrypted_stream = true, .encryption_required = true});
  // Refused because of its form, although the key and tag are right; the next pair shows the same
  // envelope accepted once encryption is not required.
  EXPECT_EQ(required.open(client_envelope(0, idr, false), plaintext), stream::open_result_e::legacy_refused);
  stream::control_crypto_t legacy(key, launch_iv, {.encrypted_stream = true});
  EXPECT_EQ(legacy.open(client_envelope(0, idr, false), plaintext), stream::open_result_e::ok);
}

TEST(ControlMessages, ReplayWindowTakesEachNumberOnceWithinItsReach) {
  stream::replay_window_t window;
  const auto size = stream::replay_window_t::size;
  struct step_t {
    std::uint32_t sequence;
    bool fresh;
  };
  // With size 1024, taking 1025 moves the reach to [2, 1025]. Numbers 1 and 1025 share slot 1 of
  // the bitset, so 1 must be turned away by age and not by its bit. Taking 10240 moves the reach
  // to [9217, 10240]: 9216 is just outside and 9217 just inside. The last row checks the top of
  // the 32-bit range.
  const std::vector<step_t> steps = {
    {0, true}, {0, false}, {2, true}, {1, true}, {1, false}, {2, false},
    {size + 1, true},  // the reach is now [2, size + 1]: 1 is too old, 2 was seen
    {1, false}, {2, false}, {3, true}, {size + 1, false},
    {10 * size, true},  // a jump forgets every number before its reach
    {10 * size - 1, true}, {9 * size, false}, {9 * size + 1, true},
    {0xFFFFFFFF, true}, {0xFFFFFFFF, false}, {0xFFFFFFFE, true},
  };
  for (const auto &step : steps) {
    const bool fresh = window.fresh(step.sequence);
    EXPECT_EQ(fresh, step.fresh) << step.sequence;
    // Marks only what was found fresh, the order in which the window is meant to be used; each
    // step therefore starts from the state the accepted ones left.
    if (fresh) {
      window.mark(step.sequence);
    }
  }
}

TEST(ControlMessages, LegacyInputMovesTheIvOnlyWhenItVerifies) {
  stream::control_crypto_t control(key, launch_iv, {});
  crypto::aes_gcm_t client(key, false);
  auto legacy_msg = [&](std::string_view input, const std::vector<std::uint8_t> &iv) {
    // The buffer is sized before the call, with 16 bytes for the tag ahead of the ciphertext.
    std::vector<std::uint8_t> sealed(16 + input.size());
    client.encrypt(crypto::bytes_of(input), sealed, iv);
    const auto length = static_cast<std::uint32_t>(sealed.size());
    std::string payload = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                           static_cast<char>(length >> 8), static_cast<char>(length)};
    payload.append(sealed.begin(), sealed.end());
    return payload;
  };
  std::vector<std::uint8_t> plaintext;

  auto bad = legacy_msg(std::string(16, 'a'), launch_iv);
  // Four length bytes come first, so index 5 is the second byte of the tag.
  bad[5] ^= 1;
  EXPECT_EQ(control.open_legacy_input(bad, plaintext), stream::open_result_e::bad_tag);
  EXPECT_EQ(control.input_iv(), launch_iv);

  // L = 16 + 15 < 32: the IV stays.
  EXPECT_EQ(control.open_legacy_input(legacy_msg(std::string(15, 'b'), launch_iv), plaintext), stream::open_result_e::ok);
  EXPECT_EQ(plaintext, std::vector<std::uint8_t>(15, 'b'));
  EXPECT_EQ(control.input_iv(), launch_iv);

  // L = 32: the IV becomes the last 16 bytes of the packet.
  const auto moving = legacy_msg(std::string(16, 'c'), launch_iv);
  EXPECT_EQ(control.open_legacy_input(moving, plaintext), stream::open_result_e::ok);
  EXPECT_EQ(control.input_iv(), std::vector<std::uint8_t>(moving.end() - 16, moving.end()));
  // Sealed with the moved IV, so it verifies only if both sides moved to the same one. Its L is
  // 17, below 32, and would not move it again.
  EXPECT_EQ(control.open_legacy_input(legacy_msg("d", control.input_iv()), plaintext), stream::open_result_e::ok);
  EXPECT_EQ(control.open_legacy_input("\x00\x00"s, plaintext), stream::open_result_e::runt);
}

} // namespace
