// Identifiers and hex text of bytes.

#include "src/core/uuid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds the string from numbers because a literal passed as a C string would end at its first
// zero byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) {
    out += static_cast<char>(v);
  }
  return out;
}

std::string counting_bytes() {
  return bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
}

TEST(Uuid, TextOfKnownBytes) {
  util::uuid_t id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    // Each byte holds its own index, so a swapped byte or misplaced dash shows in the text.
    id.bytes[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(id.string(), "00010203-0405-0607-0809-0A0B0C0D0E0F");
  id.bytes.fill(0xff);
  EXPECT_EQ(id.string(), "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
}

// 8-4-4-4-12 upper-case hex digits; the masks keep the high nibble of byte 7
// at 0 or 2 and that of byte 9 at 0, 1, 8 or 9.
bool uuid_shaped(const std::string &text) {
  // H stands for any upper-case hex digit, 7 and 9 mark the high nibbles of those bytes, and a
  // dash matches itself. Byte 7 starts at index 16: 14 digits and two dashes precede it.
  const std::string pattern = "HHHHHHHH-HHHH-HH7H-HH9H-HHHHHHHHHHHH";
  if (text.size() != pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    const bool ok = pattern[i] == 'H' ? hex
                  : pattern[i] == '7' ? (c == '0' || c == '2')
                  : pattern[i] == '9' ? (c == '0' || c == '1' || c == '8' || c == '9')
                                      : c == pattern[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

TEST(Uuid, GeneratedIdentifiersAreMaskedAndDistinct) {
  std::vector<util::uuid_t> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = util::uuid_t::generate();
    const auto text = id.string();
    EXPECT_TRUE(uuid_shaped(text)) << text;
    // The complement picks the bits generate clears: 0xd0 in byte 7 and 0x60 in byte 9.
    EXPECT_EQ(id.bytes[7] & ~0x2f, 0);
    EXPECT_EQ(id.bytes[9] & ~0x9f, 0);
    for (const auto &other : seen) {
      ASSERT_NE(id, other);
    }
    seen.push_back(id);
  }
}

TEST(Uuid, FromHex32AcceptsOnlyLowerCaseOf32Digits) {
  EXPECT_EQ(util::uuid_from_hex32("000102030405060708090a0b0c0d0e0f"), counting_bytes());
  // The dashed entry and the one ending in g are 32 characters long, so they are refused for a
  // character and not for their length.
  const char *refused[] = {
    "000102030405060708090A0B0C0D0E0F",   // upper case
    "000102030405060708090a0b0c0d0e0",    // 31
    "000102030405060708090a0b0c0d0e0f0",  // 33
    "000102030405060708090a0b0c0d0e0g",   // foreign letter
    "00010203-0405-0607-0809-0a0b0c0d",   // dashes
    "",
  };
  for (const char *text : refused) {
    EXPECT_TRUE(util::uuid_from_hex32(text).empty()) << text;
  }
}

TEST(Hex, FromHexIsLenientAndCountsPairsFromTheEnd) {
  struct case_t {
    const char *text;
    std::string expected;
  };
  // The last input is split into two literals because a hex escape takes in every hex digit after
  // it, so the 12 would join the \xff.
  const case_t cases[] = {
    {"0a:1B", bytes({0x0a, 0x1b})},
    {"abc", bytes({0xbc})},  // odd: the leftmost digit is dropped
    {"", ""},
    {"f", ""},
    {"--", ""},
    {"FfeE", bytes({0xff, 0xee})},
    {"0g", bytes({0x10})},          // g counts as 16
    {"zz", bytes({(35 << 4 | 35) & 0xff})},
    {"\x80\xff" "12", bytes({0x12})},  // bytes outside ASCII are skipped
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::from_hex(c.text), c.expected) << c.text;
  }
}

TEST(Hex, TextIsUpperCaseFirstByteFirstAndRoundTrips) {
  EXPECT_EQ(util::hex_text(bytes({0x00, 0x7f, 0xff})), "007FFF");
  EXPECT_EQ(util::hex_text(std::string{}), "");
  // A vector takes the span overload, the strings above the string_view one; both must give the
  // same form.
  const std::vector<std::uint8_t> raw{0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(util::hex_text(raw), "DEADBEEF");

  // Covers all 256 byte values, including zero and those that are negative as a signed char.
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  EXPECT_EQ(util::from_hex(util::hex_text(all)), all);
  // The strict and the lenient reader must agree on the same 16 bytes, though one is given lower
  // case and the other upper.
  EXPECT_EQ(util::uuid_from_hex32("000102030405060708090a0b0c0d0e0f"), util::from_hex(util::hex_text(counting_bytes())));
}

} // namespace
