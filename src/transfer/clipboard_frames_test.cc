// Clipboard sessions, frames and the sequence and text rules. The fixed
// vectors were computed with the independent Python implementation
// (tests/refclient/refclient/clipboard.py); clipboard_itest.cc checks against
// it live over random cases.
#include "src/transfer/clipboard_frames.h"
#include "src/transfer/testing/clipboard_bytes.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace clipboard {
namespace {

using testing::from_hex;
using testing::hex;
using testing::sequence_bytes;

// Gives count consecutive byte values starting at from; counting(16, 16) is 0x10 to 0x1f.
std::string counting(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out.push_back(static_cast<char>(from + i));
  }
  return out;
}

// Key, id and nonce are runs that do not overlap: 00 to 0f, 10 to 1f and 20 to 2b. Id and nonce
// can therefore be recognized by eye in the expected frames below.
const std::string kat_key = counting(0, 16);
const std::string kat_id = counting(16, 16);
const std::string kat_nonce = counting(32, 12);
// Ten bytes with a two-byte and a three-byte character, so the request vector is 48 + 8 + 10 = 66
// bytes long.
const std::string kat_text = "h\xc3\xa9llo \xe2\x9c\x93";

// Session can be neither copied nor moved; returning the temporary directly works because C++17
// builds it in the caller's object.
session make_session(const std::string &key = kat_key, const std::string &id = kat_id) {
  return session(key.data(), key.size(), id.data(), id.size());
}

TEST(clipboard_frames, keys_and_both_frame_kinds_match_the_known_answers) {
  const auto s = make_session();
  // The keys are compared first, so an error in the derivation shows up apart from an error in the
  // frame layout or the encryption.
  EXPECT_EQ(hex(s.request_key()), "7a5fd60e3bbf41c5530e97d38ccbdcc86a5c604dba29ab474016664a70e4537e");
  EXPECT_EQ(hex(s.reply_key()), "bfdee27552b0e3db3a8d0924bcb24275183b64ca303ae98aedb697c02ade1a07");

  const std::string request_frame = from_hex(
    "4b434231101112131415161718191a1b1c1d1e1f202122232425262728292a2b62ac1dec66d39e5377863f72d016d712b4bf74c3cf7cdf7d"
    "296908afb620cc946e54");
  // With a fixed nonce the output is fully determined, so the sealed frame can be compared byte
  // for byte. The same vector is then opened, which checks both directions against one outside
  // value.
  EXPECT_EQ(hex(s.seal_with_nonce_for_test(false, sequence_bytes(1) + kat_text, kat_nonce)), hex(request_frame));
  const auto opened = s.open_request(request_frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), sequence_bytes(1) + kat_text);

  // The same nonce serves here because replies are sealed under the other key.
  EXPECT_EQ(hex(s.seal_with_nonce_for_test(true, reply_plaintext(1, reply_status::applied, 2), kat_nonce)),
            "4b434131101112131415161718191a1b1c1d1e1f202122232425262728292a2b21bc27848122025d4aebee85fae18a304eb3a135e6"
            "98b0b21a71");
}

TEST(clipboard_frames, construction_checks_the_id_first_and_then_the_key) {
  struct case_t {
    int key_size, id_size;
    const char *error;
  };
  // The 15/15 case proves the order: both sizes are wrong and the id error must win. The others
  // keep the id valid and try a key that is too short, too long and empty.
  for (const auto &c : {case_t{16, 15, "Invalid clipboard session ID"}, case_t{15, 15, "Invalid clipboard session ID"},
                        case_t{15, 16, "Clipboard key derivation failed"},
                        case_t{17, 16, "Clipboard key derivation failed"}, case_t{0, 16, "Clipboard key derivation failed"}}) {
    const std::string key(c.key_size, 'k'), id(c.id_size, 'i');
    try {
      session s(key.data(), key.size(), id.data(), id.size());
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << c.key_size << "/" << c.id_size << " was accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), c.error) << c.key_size << "/" << c.id_size;
    }
  }
}

TEST(clipboard_frames, sealed_frames_have_fresh_nonces_and_replies_are_58_bytes) {
  const auto s = make_session();
  std::set<std::string> nonces;
  for (int i = 0; i < 32; ++i) {
    // The first round uses sequence number 0, which sealing accepts: the sequence rule lives in
    // take_sequence and not in the frame code.
    const auto frame = s.seal(true, reply_plaintext(i, reply_status::failed, 1));
    // An assertion, not an expectation, because the substr calls below need a frame of full
    // length.
    ASSERT_EQ(frame.size(), reply_frame_size);
    EXPECT_EQ(frame.substr(0, 4), "KCA1");
    EXPECT_EQ(frame.substr(4, 16), kat_id);
    nonces.insert(frame.substr(20, 12));
  }
  // The set drops duplicates, so 32 entries mean that no two frames shared a nonce.
  EXPECT_EQ(nonces.size(), 32u);
  EXPECT_EQ(s.seal(false, sequence_bytes(1)).substr(0, 4), "KCB1");
}

TEST(clipboard_frames, sealing_refuses_a_payload_above_one_mebibyte_and_eight) {
  const auto s = make_session();
  // The largest payload is 1,048,576 + 8 bytes, and the 48-byte header brings the frame to
  // 1,048,632. One byte more must throw.
  EXPECT_EQ(s.seal(false, std::string(max_payload_size, 'a')).size(), max_request_frame_size);
  try {
    s.seal(false, std::string(max_payload_size + 1, 'a'));
    ADD_FAILURE() << "sealed";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Clipboard payload too large");
  }
}

TEST(clipboard_frames, request_sizes_at_and_beyond_the_bounds) {
  const auto s = make_session();
  // A bare sequence number with empty text is the shortest request: 48 + 8 = 56 bytes. The 55-byte
  // case below cuts one byte off it.
  const auto smallest = s.seal(false, sequence_bytes(7));
  ASSERT_EQ(smallest.size(), 56u);
  const auto opened = s.open_request(smallest);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), sequence_bytes(7));

  const auto largest = s.seal(false, sequence_bytes(8) + std::string(max_text_size, 'x'));
  ASSERT_EQ(largest.size(), 1048632u);
  EXPECT_TRUE(s.open_request(largest));
  // One byte above the limit is tested on the framing function and on open_request, to show that
  // the latter applies the same bound.
  EXPECT_FALSE(request_framing_ok(largest + "x"));
  EXPECT_FALSE(s.open_request(largest + "x"));
  EXPECT_FALSE(request_framing_ok(smallest.substr(0, 55)));
  EXPECT_FALSE(s.open_request(smallest.substr(0, 55)));
  // This reply has 56 bytes, an allowed request length, so the length test passes and the magic is
  // what refuses it.
  EXPECT_FALSE(s.open_request(s.seal(true, sequence_bytes(7))));  // a reply is not a request
  EXPECT_FALSE(request_framing_ok(""));
}

TEST(clipboard_frames, any_flipped_bit_of_any_field_refuses_the_frame) {
  const auto s = make_session();
  const auto frame = s.seal(false, sequence_bytes(3) + "some text");
  // The untouched frame must open first, or the refusals below would prove nothing about the
  // flipped bits.
  ASSERT_TRUE(s.open_request(frame));
  // The frame has 48 + 8 + 9 = 65 bytes, so 520 variants are tried. Flips in bytes 0 to 3 fail on
  // the magic, those in 4 to 19 on the id comparison, and the rest on the tag.
  for (std::size_t byte = 0; byte < frame.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto tampered = frame;
      tampered[byte] = static_cast<char>(tampered[byte] ^ (1 << bit));
      EXPECT_FALSE(s.open_request(tampered)) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(clipboard_frames, a_frame_of_another_session_or_key_is_refused) {
  const auto s = make_session();
  // The two strangers are stopped at different points: another id fails the comparison before
  // decryption, while another key under the same id gets as far as the tag check.
  const auto other_id = make_session(kat_key, counting(100, 16));
  const auto other_key = make_session(counting(50, 16), kat_id);
  EXPECT_FALSE(s.open_request(other_id.seal(false, sequence_bytes(1))));
  EXPECT_FALSE(s.open_request(other_key.seal(false, sequence_bytes(1))));
}

TEST(clipboard_frames, sequence_numbers_must_rise) {
  auto s = make_session();
  // The calls build on one another through last_sequence, which goes 0, 5, 6, UINT64_MAX.
  // Reordering them changes the expected results.
  EXPECT_FALSE(s.take_sequence(0));
  EXPECT_TRUE(s.take_sequence(5));
  EXPECT_FALSE(s.take_sequence(5));
  EXPECT_FALSE(s.take_sequence(3));  // 4 was never used, and still 3 is stale
  EXPECT_FALSE(s.take_sequence(0));
  EXPECT_TRUE(s.take_sequence(6));
  // The highest number can be taken, and after it no further number is accepted by this session.
  EXPECT_TRUE(s.take_sequence(UINT64_MAX));
  EXPECT_FALSE(s.take_sequence(UINT64_MAX));
  EXPECT_EQ(s.last_sequence, UINT64_MAX);
  // Eight different bytes, so a wrong byte order or a skipped byte would change the value.
  EXPECT_EQ(read_sequence(sequence_bytes(0x0102030405060708u)), 0x0102030405060708u);
}

TEST(clipboard_frames, the_text_rule) {
  struct case_t {
    const char *what;
    std::string text;
    bool ok;
  };
  // Values sit on both sides of each limit: U+D7FF and U+E000 enclose the surrogates, and F4 8F BF
  // BF is the last code point while F4 90 80 80 is one past it. F0 8F BF BF decodes to 0xFFFF,
  // just below the four-byte minimum. The NUL case passes its length, since a plain literal would
  // end at the NUL.
  const case_t cases[] = {
    {"empty", "", true},
    {"ascii", "plain text\n\t", true},
    {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
    {"U+D7FF and U+E000", "\xed\x9f\xbf\xee\x80\x80", true},
    {"NUL", std::string("a\0b", 3), false},
    {"overlong two bytes", "\xc0\x80", false},
    {"overlong 0xC1", "\xc1\xbf", false},
    {"overlong three bytes", "\xe0\x80\x80", false},
    {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false},
    {"lead 0xF5", "\xf5\x80\x80\x80", false},
    {"lone continuation", "a\x80", false},
    {"truncated at the end", "a\xe2\x82", false},
    {"continuation missing in the middle", "\xe2\x82z", false},
    {"0xFF", "\xff", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(text_acceptable(c.text), c.ok) << c.what;
  }
  // The limit counts bytes and includes 1,048,576 itself.
  EXPECT_TRUE(text_acceptable(std::string(max_text_size, 'a')));
  EXPECT_FALSE(text_acceptable(std::string(max_text_size + 1, 'a')));
}

TEST(clipboard_frames, reply_plaintext_layout) {
  // The first eight bytes are the sequence number, then 05 for invalid_text and 01 for the detail.
  EXPECT_EQ(hex(reply_plaintext(0x0102030405060708u, reply_status::invalid_text, 1)), "01020304050607080501");
}

TEST(clipboard_frames, secret_bytes_are_emptied_when_wiped_or_moved_from) {
  secret_bytes_t a(5);
  a.data()[0] = 'x';
  secret_bytes_t b(std::move(a));
  // Reading the moved-from object is intended here: its move constructor promises an empty source.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.size(), 5u);
  b.wipe();
  EXPECT_EQ(b.size(), 0u);
}

} // namespace
} // namespace clipboard
