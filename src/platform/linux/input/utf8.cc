#include "src/platform/linux/input/platform_input.h"

namespace platf::uinput {

std::u32string decode_utf8(const char *bytes, std::size_t size) {
  std::u32string text;
  if (!bytes) {
    return text;
  }
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = p[i];
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t least = 0;  // below it the sequence is an overlong form
    if (lead < 0x80) {
      text.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, least = 0x10000;
    } else {
      ++i;  // a stray continuation byte or no lead at all
      continue;
    }
    std::size_t n = 1;
    while (n < length && i + n < size && (p[i + n] & 0xC0) == 0x80) {
      cp = (cp << 6) | (p[i + n] & 0x3F);
      ++n;
    }
    i += n;
    if (n < length || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      continue;  // cut short, overlong, or no Unicode scalar value
    }
    text.push_back(cp);
  }
  return text;
}

} // namespace platf::uinput
