// Cursor blending and display-name numbers: pure functions, no X server.

// Google Test first: Xlib defines macros (None, Bool) that its headers use as names.
#include <gtest/gtest.h>

#include "src/platform/linux/capture/x11/display_x11.h"

#include <vector>

namespace {

struct picture_t : platf::img_t {
  picture_t(int w, int h, std::uint8_t fill, int pitch = 4) : bytes(static_cast<std::size_t>(w) * h * pitch, fill) {
    data = bytes.data();
    width = w;
    height = h;
    pixel_pitch = pitch;
    row_pitch = w * pitch;
  }
  std::uint32_t at(int x, int y) const {
    const auto *p = bytes.data() + y * row_pitch + x * 4;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  std::vector<std::uint8_t> bytes;
};

struct cursor_t {
  cursor_t(int w, int h, short x, short y, unsigned short xhot, unsigned short yhot) : pixels(w * h) {
    image.width = w;
    image.height = h;
    image.x = x;
    image.y = y;
    image.xhot = xhot;
    image.yhot = yhot;
    image.pixels = pixels.data();
  }
  XFixesCursorImage image{};
  std::vector<unsigned long> pixels;
};

TEST(blend_cursor, mixes_premultiplied_colours) {
  const struct {
    unsigned long src;
    std::uint32_t dst, expected;
  } cases[] = {
    {0x80404040, 0x7FC8C8C8, 0x7FA4A4A4},  // alpha 128 over 200: 100 + 64; the picture's alpha stays
    {0xFF102030, 0x00C8C8C8, 0xFF102030},  // opaque: all four bytes, alpha too
    {0x00000000, 0x12345678, 0x12345678},  // transparent
    {0x40102030, 0x00FF0000, 0x00CF2030},  // red: (255 * 191 + 127) / 255 + 0x10
  };
  for (const auto &c : cases) {
    picture_t pic(1, 1, 0);
    for (int k = 0; k < 4; ++k) {
      pic.bytes[k] = static_cast<std::uint8_t>(c.dst >> (8 * k));
    }
    cursor_t cur(1, 1, 0, 0, 0, 0);
    cur.pixels[0] = c.src;
    platf::x11::blend_cursor_image(cur.image, pic, 0, 0);
    EXPECT_EQ(pic.at(0, 0), c.expected) << std::hex << c.src;
  }
}

TEST(blend_cursor, cuts_the_cursor_off_at_the_picture_edges) {
  constexpr int W = 8, H = 6, CW = 3, CH = 3;
  constexpr std::uint8_t fill = 0x11;
  const struct {
    short x, y;
    unsigned short xhot, yhot;
    int offset_x, offset_y;
  } cases[] = {
    {2, 2, 0, 0, 0, 0},             // inside
    {-1, -2, 0, 0, 0, 0},           // beyond the top-left corner
    {4, 0, 1, 2, 0, 0},             // the hot spot moves it up: two rows cut
    {6, 4, 0, 0, 0, 0},             // beyond the bottom-right corner
    {-3, 1, 0, 0, 0, 0},            // wholly left of the picture
    {8, 1, 0, 0, 0, 0},             // wholly right
    {1925, 10, 1, 1, 1920, 8},      // on the second monitor, drawn at (4, 1)
    {1919, 9, 0, 0, 1920, 8},       // its first column lies on the monitor to the left
  };
  for (const auto &c : cases) {
    picture_t pic(W, H, fill);
    cursor_t cur(CW, CH, c.x, c.y, c.xhot, c.yhot);
    for (int i = 0; i < CW * CH; ++i) {
      cur.pixels[i] = 0xFF000000u | static_cast<unsigned long>(i + 1) * 0x010203u;
    }
    platf::x11::blend_cursor_image(cur.image, pic, c.offset_x, c.offset_y);
    const int left = c.x - c.xhot - c.offset_x, top = c.y - c.yhot - c.offset_y;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const int i = y - top, j = x - left;
        const bool covered = i >= 0 && i < CH && j >= 0 && j < CW;
        const std::uint32_t want = covered ? static_cast<std::uint32_t>(cur.pixels[i * CW + j]) : 0x11111111u;
        ASSERT_EQ(pic.at(x, y), want) << "cursor at " << c.x << "," << c.y << " pixel " << x << "," << y;
      }
    }
  }
}

TEST(blend_cursor, leaves_pictures_that_are_not_32_bit_alone) {
  picture_t pic(4, 4, 0x22, 2);
  cursor_t cur(2, 2, 0, 0, 0, 0);
  std::fill(cur.pixels.begin(), cur.pixels.end(), 0xFFFFFFFFul);
  platf::x11::blend_cursor_image(cur.image, pic, 0, 0);
  EXPECT_EQ(pic.bytes, std::vector<std::uint8_t>(4 * 4 * 2, 0x22));
}

TEST(display_number, reads_names_without_validation) {
  const struct {
    const char *name;
    std::int32_t number;
  } cases[] = {
    {"", 0}, {"0", 0}, {"1", 1}, {"12", 12}, {"-1", -1}, {"-", 0}, {"-12", -12},
    {"abc", 49 * 100 + 50 * 10 + 51},           // each character counts as its code minus '0'
    {"99999999999", 1215752191},                // 64-bit value cut to 32 bits
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platf::x11::display_number(c.name), c.number) << '"' << c.name << '"';
  }
}

} // namespace
