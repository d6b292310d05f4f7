/*
 * Pins down the name, relative-path, hex and SHA-256 helpers with fixed inputs and exact results.
 * Names and paths go through tables whose rows sit on both sides of each length limit, and each
 * failure message carries the input so the row can be found. Refused paths are matched by their
 * full error text, so a change of wording in the validator breaks these tests. The cases share no
 * state and can run in any order.
 */
#include "src/transfer/names.h"

#include "src/transfer/storage.h"
#include "src/transfer/testing/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace file_transfer {
namespace {

using testing::thrown;

TEST(PortableName, Table) {
  // The name is a std::string because a row may hold a NUL: "a\0b" is built with its length of 3,
  // as a plain literal would end after the a.
  const struct {
    std::string name;
    bool portable;
  } cases[] = {
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {std::string(80, '\xe2') , false},  // a lead byte alone is no UTF-8
      {"report.pdf", true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {"name.", false},
      {"name ", false},
      {" name", true},
      {"a:b", false},
      {"a\\b", false},
      {"a/b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a<b", false}, {"a>b", false}, {"a\"b", false}, {"a|b", false}, {"a?b", false}, {"a*b", false},
      {"\xc3\xa9t\xc3\xa9.txt", true},         // été.txt
      {"\xf0\x9f\x93\x81 files", true},        // U+1F4C1
      {"\xc0\xaf", false},                     // overlong "/"
      {"\xe0\x80\xae", false},                 // overlong "."
      {"a\xed\xa0\x80", false},                // a surrogate
      {"\xf4\x90\x80\x80", false},             // above U+10FFFF
      {"\xc3", false},                         // cut short
      {"\xff", false},
      {"CON", false}, {"con", false}, {"con.txt", false}, {"Aux.tar.gz", false}, {"NUL.tar.gz", false},
      {"prn", false}, {"COM1", false}, {"lpt9.txt", false}, {"lpt9.log", false},
      {"COM0", true}, {"COM10", true}, {"LPT", true}, {"CONSOLE", true}, {"console", true},
      {"icon", true}, {".con", true}, {".hidden", true}, {"con-txt", true},
      {std::string(237, 'a') + "\xe2\x9c\x93", true},  // 240 bytes ending in a three-byte character
      {std::string(238, 'a') + "\xe2\x9c\x93", false},
  };
  for (const auto &c : cases) {
    // The byte count is printed too, since control bytes and broken UTF-8 may not show in the
    // output.
    EXPECT_EQ(is_portable_name(c.name), c.portable) << "name of " << c.name.size() << " bytes: " << c.name;
  }
}

TEST(RelativePath, Table) {
  // 32 components and 31 slashes make 63 bytes, far below the 1,024-byte limit. When "/d" is
  // added, it is therefore the 33rd component that gets the path refused, not its length.
  const std::string deep32 = [] {
    std::string p = "d";
    for (int i = 1; i < 32; ++i) {
      p += "/d";
    }
    return p;
  }();
  const struct {
    std::string path;
    std::vector<std::string> components;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"a/b", {"a", "b"}, ""},
      {"Docs/Report.PDF", {"Docs", "Report.PDF"}, ""},
      {"x", {"x"}, ""},
      {deep32, std::vector<std::string>(32, "d"), ""},
      {deep32 + "/d", {}, "Unsafe or unsupported relative path"},
      {"/a", {}, "Unsafe or unsupported relative path"},
      {"a/", {}, "Unsafe or unsupported relative path"},
      {"a//b", {}, "Unsafe or unsupported relative path"},
      {"../a", {}, "Unsafe or unsupported relative path"},
      {"a/./b", {}, "Unsafe or unsupported relative path"},
      {"a\\b", {}, "Unsafe or unsupported relative path"},
      {"C:/x", {}, "Unsafe or unsupported relative path"},
      {"a/con/b", {}, "Unsafe or unsupported relative path"},
      {"Docs/.QUELLARIS-Transfer-State/x", {}, "Unsafe or unsupported relative path"},
      {".quellaris-download-state", {}, "Unsafe or unsupported relative path"},
      {"a/.Quellaris-Folder-Id", {}, "Unsafe or unsupported relative path"},
      {"x/.quellaris-dir-pin-7", {}, "Unsafe or unsupported relative path"},
      {".quellaris-transfer-state2/x", {".quellaris-transfer-state2", "x"}, ""},
      {".upload-1f/x", {".upload-1f", "x"}, ""},  // refused only where folders are opened
      {"", {}, "Invalid relative path"},
      {std::string(1025, 'a'), {}, "Invalid relative path"},
      {std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
           std::string(200, 'd') + "/" + std::string(220, 'e'),
       {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c'), std::string(200, 'd'),
        std::string(220, 'e')},
       ""},  // 1,024 bytes
  };
  for (const auto &c : cases) {
    // Declared outside the lambda and fresh for each row, so it stays empty when validation throws
    // and then equals the empty list of a refused row.
    std::vector<std::string> got;
    const auto error = thrown([&] { got = validate_relative_path(c.path); });
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(got, c.components) << c.path;
  }
}

TEST(HexTexts, IdentifiersChecksumsAndRequestIds) {
  // An empty initializer zero-fills the array, and each zero byte must still give two digits.
  EXPECT_EQ(hex_id({}), std::string(32, '0'));
  EXPECT_EQ(hex_id({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}),
            "0123456789abcdeffedcba9876543210");
  // The length of 4 is passed because the first byte is NUL. The bytes 00 and 0f check that
  // leading zeros are kept.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(hex_encode(""), "");

  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_hex_id(id));
  EXPECT_FALSE(is_hex_id("0123456789ABCDEF0123456789ABCDEF"));
  // 31 and 33 digits miss the exact length on either side; the next case has 32 characters again,
  // so only its g can refuse it.
  EXPECT_FALSE(is_hex_id(id.substr(1)));
  EXPECT_FALSE(is_hex_id(id + "0"));
  EXPECT_FALSE(is_hex_id(id.substr(1) + "g"));
  EXPECT_TRUE(is_sha256_hex(id + id));
  EXPECT_FALSE(is_sha256_hex(id));
  // The length is the right 64 here, so the uppercase letters alone cause the refusal.
  EXPECT_FALSE(is_sha256_hex(id + "0123456789ABCDEF0123456789abcdef"));

  EXPECT_TRUE(is_request_id("A-9"));
  EXPECT_TRUE(is_request_id(std::string(64, 'z')));
  EXPECT_FALSE(is_request_id(std::string(65, 'z')));
  EXPECT_FALSE(is_request_id(""));
  // Underscore, space and non-ASCII bytes are refused although their lengths fit, while the hyphen
  // in A-9 is allowed.
  EXPECT_FALSE(is_request_id("a_b"));
  EXPECT_FALSE(is_request_id("a b"));
  EXPECT_FALSE(is_request_id("\xc3\xa9"));
}

TEST(HexTexts, Sha256OfBytes) {
  // planning.cc holds this same digest of empty input as a constant and requires it of directory
  // requests.
  EXPECT_EQ(sha256_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace file_transfer
