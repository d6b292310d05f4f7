// The name and relative-path rules over arbitrary bytes: they never crash,
// agree with each other, and accept only UTF-8 that an independent strict
// decoder also accepts.
#include "src/transfer/names.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// RFC 3629 by hand: no overlong forms, no surrogates, nothing above U+10FFFF.
bool strict_utf8(std::string_view s) {
  // At the top of each pass i rests on the first byte of a character.
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
      n = 1, cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2, cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte. A lone C3 has i = 0, n = 1 and size 1, so it
    // is refused here, before s[i + k] would read past the view.
    if (i + n >= s.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (c & 0x3f);
    }
    // Indexed by n, the smallest code point that needs n continuation bytes. E0 80 AE decodes to
    // 0x2E, below 0x800, and is refused as overlong.
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Every rule of a portable name but the UTF-8 one.
bool plain_rules_hold(std::string_view s) {
  if (s.empty() || s.size() > 240 || s == "." || s == ".." || s.back() == '.' || s.back() == ' ') {
    return false;
  }
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  // The stem ends at the first dot, not the last, so Aux.tar.gz is compared as AUX. Without a dot,
  // find gives npos and the whole name is taken.
  std::string stem(s.substr(0, s.find('.')));
  for (auto &c : stem) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    }
  }
  const bool device = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                      (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
                       stem[3] >= '1' && stem[3] <= '9');
  return !device;
}

// abort also works in builds with NDEBUG, where assert would vanish.
void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  using namespace file_transfer;

  const bool portable = is_portable_name(input);
  check(portable == (plain_rules_hold(input) && strict_utf8(input)));

  try {
    const auto components = validate_relative_path(input);
    check(!components.empty() && components.size() <= max_path_components);
    std::string joined;
    for (std::size_t i = 0; i < components.size(); ++i) {
      check(is_portable_name(components[i]));
      joined += (i == 0 ? "" : "/") + components[i];
    }
    // Rejoining must give back the input byte for byte, so validation may neither normalize nor
    // drop a component.
    check(joined == input);
    // The reverse is not demanded: a reserved name such as .quellaris-download-state is portable
    // yet refused as a path.
    check(components.size() > 1 || portable);
  } catch (const std::runtime_error &e) {
    // An exception not derived from std::runtime_error escapes this handler and ends the run as a
    // failure.
    const std::string_view message = e.what();
    check(message == "Invalid relative path" || message == "Unsafe or unsupported relative path");
    check((message == "Invalid relative path") == (input.empty() || input.size() > max_path_bytes));
  }

  const bool hex = is_hex_id(input);
  check(!hex || (input.size() == 32 && is_request_id(input)));
  check(!is_sha256_hex(input) || input.size() == 64);
  check(!is_request_id(input) || (input.size() >= 1 && input.size() <= 64));
  check(hex_encode(input).size() == 2 * input.size());
  check(!hex || hex_encode(input).size() == 64);
  return 0;
}
