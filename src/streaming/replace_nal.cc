/*
 * Swaps one NAL unit inside an encoded H.264 or HEVC frame and returns the result as a new buffer,
 * leaving the input views untouched. replace_nal first looks for the exact old bytes in start-code
 * framing near the front. Failing that, it reads codec and type from the new unit and passes them
 * to replace_nal_by_type, which tries start codes first and length fields second. When nothing
 * matches, replace_nal returns a plain copy, while replace_nal_by_type returns nullopt.
 */
#include "src/streaming/replace_nal.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace stream {

namespace {

// Only this much of a frame is searched for the old bytes: parameter sets
// lead a key frame.
constexpr std::size_t direct_search_limit = 4096;
// Length-field sizes in the order they are tried.
constexpr std::array<std::size_t, 4> length_field_sizes = {4, 2, 1, 3};
// The type masks below yield at most 63, so this value cannot collide with a type read from a
// unit.
constexpr int no_type = 255;

std::vector<std::uint8_t> concat(byte_view_t a, byte_view_t b, byte_view_t c) {
  std::vector<std::uint8_t> out;
  out.reserve(a.size() + b.size() + c.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<std::uint8_t> copy_of(byte_view_t frame) {
  return {frame.begin(), frame.end()};
}

bool starts_with_start_code(byte_view_t bytes) {
  static constexpr std::uint8_t three[] = {0, 0, 1};
  static constexpr std::uint8_t four[] = {0, 0, 0, 1};
  return (bytes.size() >= 3 && std::equal(three, three + 3, bytes.begin())) ||
         (bytes.size() >= 4 && std::equal(four, four + 4, bytes.begin()));
}

// Big-endian: 01 2C gives 300.
std::size_t read_length(byte_view_t field) {
  std::size_t value = 0;
  for (std::uint8_t b : field) {
    value = value << 8 | b;
  }
  return value;
}

// HEVC keeps the type in bits 1 to 6 of a two-byte header (0x40 gives 32), H.264 in the low five
// bits of one byte (0x67 gives 7).
int unit_type(byte_view_t unit, bool hevc) {
  if (hevc) {
    return unit.size() < 2 ? no_type : (unit[0] >> 1) & 0x3F;
  }
  return unit.empty() ? no_type : unit[0] & 0x1F;
}

// Where the first start code at or after `from` begins (a 00 00 00 01 counts
// as one four-byte code) and its length; length 0 when there is none.
struct start_code_t {
  std::size_t at = 0;
  std::size_t size = 0;
};
start_code_t find_start_code(byte_view_t frame, std::size_t from) {
  // Adding to i rather than subtracting from the size keeps frames under three bytes from wrapping
  // around.
  for (std::size_t i = from; i + 3 <= frame.size(); ++i) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
      // The zero before the match joins the code only if it lies inside the searched range, so a
      // byte before `from` is not claimed.
      if (i > from && frame[i - 1] == 0) {
        return {i - 1, 4};
      }
      return {i, 3};
    }
  }
  return {};
}

// Replaces the first unit of the type and keeps its start code, so `unit` must come without one.
std::optional<std::vector<std::uint8_t>> replace_annex_b(byte_view_t frame, bool hevc, int type, byte_view_t unit) {
  if (frame.size() <= 2) {
    return std::nullopt;
  }
  start_code_t code = find_start_code(frame, 0);
  while (code.size != 0) {
    const std::size_t begin = code.at + code.size;
    const start_code_t next = find_start_code(frame, begin);
    const std::size_t end = next.size != 0 ? next.at : frame.size();
    if (unit_type(frame.subspan(begin, end - begin), hevc) == type) {
      return concat(frame.first(begin), unit, frame.subspan(end));
    }
    code = next;
  }
  return std::nullopt;
}

// Whether the whole frame is units behind non-zero length fields of `size` bytes.
bool length_fields_apply(byte_view_t frame, std::size_t size) {
  if (frame.empty()) {
    return false;
  }
  std::size_t pos = 0;
  while (pos < frame.size()) {
    if (frame.size() - pos < size) {
      return false;
    }
    const std::size_t length = read_length(frame.subspan(pos, size));
    // The check above ensures the subtraction cannot wrap; comparing this way also avoids overflow
    // from a huge length.
    if (length == 0 || length > frame.size() - pos - size) {
      return false;
    }
    pos += size + length;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> replace_length_prefixed(byte_view_t frame, bool hevc, int type,
                                                                 byte_view_t unit) {
  for (std::size_t size : length_field_sizes) {
    // A replacement too long for this field size cannot be written with it.
    if (!length_fields_apply(frame, size) || unit.size() >> (8 * size) != 0) {
      continue;
    }
    // A field size that fits but holds no unit of this type falls through to the next size.
    for (std::size_t pos = 0; pos < frame.size();) {
      const std::size_t length = read_length(frame.subspan(pos, size));
      if (unit_type(frame.subspan(pos + size, length), hevc) == type) {
        std::vector<std::uint8_t> field(size);
        for (std::size_t k = 0; k < size; ++k) {
          // Writes the new length big-endian: 300 in a two-byte field becomes 01 2C.
          field[k] = static_cast<std::uint8_t>(unit.size() >> (8 * (size - 1 - k)));
        }
        auto out = concat(frame.first(pos), field, unit);
        const auto rest = frame.subspan(pos + size + length);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
      }
      pos += size + length;
    }
  }
  return std::nullopt;
}

// The unit of `bytes` without a leading start code or length field.
byte_view_t strip_prefix(byte_view_t bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1) {
    return bytes.subspan(4);
  }
  if (bytes.size() >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) {
    return bytes.subspan(3);
  }
  for (std::size_t size : length_field_sizes) {
    if (bytes.size() > size) {
      const std::size_t length = read_length(bytes.first(size));
      // A length field is believed only if it covers exactly the rest: 00 00 00 05 is stripped
      // only before five bytes.
      if (length != 0 && length == bytes.size() - size) {
        return bytes.subspan(size);
      }
    }
  }
  return bytes;
}

struct parameter_set_t {
  bool hevc = false;
  int type = no_type;
};
// Recognises HEVC types 32 to 34 and H.264 types 7 and 8. The tests cannot both match: first bytes
// that give 32 to 34 have low five bits of 0 to 5.
parameter_set_t classify(byte_view_t unit) {
  if (unit.size() > 1) {
    const int t = (unit[0] >> 1) & 0x3F;
    if (t == 32 || t == 33 || t == 34) {
      return {true, t};
    }
  }
  if (!unit.empty()) {
    const int t = unit[0] & 0x1F;
    if (t == 7 || t == 8) {
      return {false, t};
    }
  }
  return {};
}

} // namespace

std::optional<std::vector<std::uint8_t>> replace_nal_by_type(byte_view_t frame, bool hevc, int type, byte_view_t unit) {
  if (auto out = replace_annex_b(frame, hevc, type, unit)) {
    return out;
  }
  return replace_length_prefixed(frame, hevc, type, unit);
}

std::vector<std::uint8_t> replace_nal(byte_view_t frame, byte_view_t old_bytes, byte_view_t new_bytes) {
  if (old_bytes.empty() || new_bytes.empty()) {
    return copy_of(frame);
  }
  const auto head = frame.first(std::min(frame.size(), direct_search_limit));
  const auto found = std::search(head.begin(), head.end(), old_bytes.begin(), old_bytes.end());
  const byte_view_t unit = strip_prefix(new_bytes);
  const parameter_set_t kind = classify(unit);

  if (found != head.end()) {
    const auto o = static_cast<std::size_t>(found - head.begin());
    // Without a start code the match may sit behind a length field, which a direct splice would
    // leave stale, so that case goes to the search by type.
    const bool after_start_code = o >= 3 && frame[o - 3] == 0 && frame[o - 2] == 0 && frame[o - 1] == 1;
    if (starts_with_start_code(old_bytes) || after_start_code) {
      // new_bytes goes in with its prefix intact, so it must be framed like old_bytes: with a
      // start code if old_bytes has one, bare if not.
      return concat(frame.first(o), new_bytes, frame.subspan(o + old_bytes.size()));
    }
  }
  if (kind.type == no_type) {
    return copy_of(frame);
  }
  if (auto out = replace_nal_by_type(frame, kind.hevc, kind.type, unit)) {
    // `*out` is an lvalue, so the move is what avoids copying the buffer.
    return std::move(*out);
  }
  return copy_of(frame);
}

} // namespace stream
