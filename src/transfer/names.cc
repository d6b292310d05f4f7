/*
 * Decides which names and relative paths from clients are acceptable, and converts identifiers to
 * and from their checked text forms. A path is split at each slash, and every component must pass
 * the portable-name rules and must not match a private entry name. The helpers work on bytes and
 * ASCII letters only, so results do not depend on the locale. Nothing here touches the file system
 * or keeps state between calls.
 */
#include "src/transfer/names.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace file_transfer {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return hex_digits.find(c) != std::string_view::npos; });
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The parameter is unsigned because a plain char may be negative for UTF-8 bytes, which would then
// count as below 32. Bytes from 128 up pass here and are left to the UTF-8 check.
bool forbidden_byte(unsigned char c) {
  return c < 32 || c == 127 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

// The JSON library refuses malformed UTF-8 (overlong forms, surrogates,
// values above U+10FFFF) when it serialises a string; that is the rule.
bool is_strict_utf8(std::string_view name) {
  try {
    (void)nlohmann::json(std::string(name)).dump();
    return true;
  } catch (const nlohmann::json::type_error &) {
    return false;
  }
}

bool is_reserved_device(std::string_view name) {
  // Without a dot, find returns npos and the whole name is the stem. "con.tar.gz" is reserved
  // through "CON", while "console.txt", "COM0" and "COM10" are not.
  std::string stem(name.substr(0, name.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool is_private_component(std::string_view component) {
  std::string lowered(component);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  // Only the component is lowered, so the constants compared with it must themselves stay in lower
  // case.
  return lowered == journal_dir_name || lowered == download_dir_name || lowered == folder_id_name ||
         lowered.starts_with(dir_pin_prefix);
}

} // namespace

bool is_portable_name(std::string_view name) {
  // The empty check must come first, since back() below is undefined on an empty view.
  if (name.empty() || name.size() > max_name_bytes || name == "." || name == "..") {
    return false;
  }
  if (name.back() == '.' || name.back() == ' ') {
    return false;
  }
  if (std::any_of(name.begin(), name.end(), [](char c) { return forbidden_byte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return is_strict_utf8(name) && !is_reserved_device(name);
}

std::vector<std::string> validate_relative_path(std::string_view text) {
  if (text.empty() || text.size() > max_path_bytes) {
    throw std::runtime_error("Invalid relative path");
  }
  std::vector<std::string> components;
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    // An npos count takes the rest of the text. "a//b" yields an empty middle component and "a/"
    // an empty last one, and both are refused as not portable.
    const auto component = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // The count is tested before the component is added, so 32 are accepted and the next one
    // throws.
    if (components.size() == max_path_components || !is_portable_name(component) ||
        is_private_component(component)) {
      throw std::runtime_error("Unsafe or unsupported relative path");
    }
    components.emplace_back(component);
    if (slash == std::string_view::npos) {
      return components;
    }
    start = slash + 1;
  }
}

std::string hex_encode(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a negative char would give a negative index after the shift. The byte 0xAF
    // becomes "af".
    const auto b = static_cast<unsigned char>(c);
    text += hex_digits[b >> 4];
    text += hex_digits[b & 0x0f];
  }
  return text;
}

std::string hex_id(const std::array<std::uint8_t, 16> &id) {
  // Sixteen bytes give 32 digits, the form that is_hex_id accepts.
  return hex_encode(std::string_view(reinterpret_cast<const char *>(id.data()), id.size()));
}

bool is_hex_id(std::string_view text) { return is_lower_hex(text, 32); }
bool is_sha256_hex(std::string_view text) { return is_lower_hex(text, 64); }

bool is_request_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

} // namespace file_transfer
