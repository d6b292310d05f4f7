/*
 * Turns Annex B bytes into units and units into checked syntax elements, and back again. On the
 * way in, split_annexb finds the units, unescape removes the escape bytes and syntax_reader_t
 * takes bits from the result; on the way out, syntax_writer_t collects bits into bytes and
 * frame_unit escapes and frames them. Reader and writer both work from the highest bit of a byte
 * down and stop at the first fault by throwing.
 */
#include "src/video/cbs_bits.h"

namespace cbs::bits {

std::string element_name(const char *name, index_t index) {
  std::string text = name;
  // The count decides, not the index value, so that element 0 of an array still prints as [0].
  if (index.count > 0) {
    text += "[" + std::to_string(index.i) + "]";
  }
  if (index.count > 1) {
    text += "[" + std::to_string(index.j) + "]";
  }
  return text;
}

namespace {

// Position of the next 00 00 01 at or after `from`, or the stream's size.
std::size_t find_start_code(std::span<const std::uint8_t> s, std::size_t from) {
  for (std::size_t i = from; i + 2 < s.size(); ++i) {
    if (s[i + 2] > 1) {
      i += 2;  // no start code can begin at i, i + 1 or i + 2
    } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      return i;
    }
  }
  return s.size();
}

} // namespace

// The spans point into stream, which must outlive them. A following four-byte start code is found
// at its last three bytes; its first zero then ends up behind the current unit and is trimmed with
// the other trailing zeros.
std::vector<escaped_unit_t> split_annexb(std::span<const std::uint8_t> stream) {
  std::vector<escaped_unit_t> units;
  auto start = find_start_code(stream, 0);
  while (start < stream.size()) {
    const auto begin = start + 3;
    const auto next = find_start_code(stream, begin);
    auto end = next;
    while (end > begin && stream[end - 1] == 0) {
      --end;
    }
    if (end > begin) {
      units.push_back(stream.subspan(begin, end - begin));
    }
    start = next;
  }
  return units;
}

std::vector<std::uint8_t> unescape(escaped_unit_t unit, const std::string &what, std::size_t limit) {
  std::vector<std::uint8_t> out;
  out.reserve(unit.size() < limit ? unit.size() : limit);
  int zeros = 0;
  std::size_t i = 0;
  for (; i < unit.size() && out.size() < limit; ++i) {
    const auto b = unit[i];
    if (zeros >= 2 && b <= 3) {
      // After two zeros only 03 may follow, and what it protects must be 0 to 3: 00 00 03 01
      // becomes 00 00 01, while 00 00 03 04 throws. A 03 at the very end is accepted and dropped.
      if (b != 3 || (i + 1 < unit.size() && unit[i + 1] > 3)) {
        throw syntax_error_t {fault_e::invalid, what + ": broken emulation prevention at byte " + std::to_string(i)};
      }
      zeros = 0;
      continue;  // the emulation-prevention byte itself
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  // Zeros are stripped only if the whole unit was read. In a prefix cut off by limit they may be
  // data with more bytes to come.
  if (i == unit.size()) {
    while (!out.empty() && out.back() == 0) {
      out.pop_back();
    }
  }
  return out;
}

std::vector<std::uint8_t> frame_unit(std::span<const std::uint8_t> unit) {
  std::vector<std::uint8_t> out {0, 0, 0, 1};
  out.reserve(4 + unit.size() + unit.size() / 64 + 1);
  int zeros = 0;
  for (const auto b : unit) {
    // The payload 00 00 01 goes out as 00 00 03 01, so it cannot be taken for a start code. The
    // count restarts after the 03, as that byte breaks the run of zeros.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  // A final zero would be lost as padding when the stream is split again; the closing 03 protects
  // it.
  if (!unit.empty() && unit.back() == 0) {
    out.push_back(3);
  }
  return out;
}

// ---- reader

void syntax_reader_t::fail(fault_e fault, const std::string &text) const {
  throw syntax_error_t {fault, std::string(what_) + ": " + text};
}

std::uint64_t syntax_reader_t::read_bits(int width, const char *name, index_t index) {
  // The whole width is checked before the first bit is taken, so a failed read leaves the position
  // unchanged. A width of 0 passes even at the end of the data.
  if (pos_ + static_cast<std::size_t>(width) > data_.size() * 8) {
    fail(fault_e::invalid, "truncated at bit " + std::to_string(pos_) + " (" + element_name(name, index) + ")");
  }
  std::uint64_t value = 0;
  for (int n = 0; n < width; ++n, ++pos_) {
    value = value << 1 | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
  }
  return value;
}

std::uint64_t syntax_reader_t::read_ue(const char *name, index_t index) {
  int zeros = 0;
  while (read_bits(1, name, index) == 0) {
    if (++zeros > 32) {
      fail(fault_e::invalid, "invalid Exp-Golomb code at bit " + std::to_string(pos_) + " (" +
                               element_name(name, index) + ")");
    }
  }
  // For the bits 00101 the loop has counted two zeros and consumed the 1; the two bits left are
  // 01, so the value is (4 - 1) + 1 = 4. At most 32 zeros are allowed, so the result fits 64 bits.
  return ((std::uint64_t {1} << zeros) - 1) + read_bits(zeros, name, index);
}

void syntax_reader_t::check_range(const char *name, index_t index, std::uint64_t v, std::uint64_t lo,
                                  std::uint64_t hi) const {
  if (v < lo || v > hi) {
    fail(fault_e::invalid, element_name(name, index) + " out of range: " + std::to_string(v) + ", must be in [" +
                             std::to_string(lo) + ", " + std::to_string(hi) + "]");
  }
}

void syntax_reader_t::check_signed_range(const char *name, index_t index, std::int64_t v, std::int64_t lo,
                                         std::int64_t hi) const {
  if (v < lo || v > hi) {
    fail(fault_e::invalid, element_name(name, index) + " out of range: " + std::to_string(v) + ", must be in [" +
                             std::to_string(lo) + ", " + std::to_string(hi) + "]");
  }
}

void syntax_reader_t::emit(const char *name, index_t index, std::size_t start, std::int64_t value) const {
  // Tracing is off for a null pointer as well as for an empty function.
  if (trace_ && *trace_) {
    (*trace_)(element_t {element_name(name, index), start, pos_ - start, value});
  }
}

void syntax_reader_t::trailing_bits() {
  fixed("rbsp_stop_one_bit", 1, 1);
  while (pos_ % 8 != 0) {
    fixed("rbsp_alignment_zero_bit", 1, 0);
  }
  if (pos_ != data_.size() * 8) {
    fail(fault_e::invalid, "data after rbsp_trailing_bits at byte " + std::to_string(pos_ / 8));
  }
}

// ---- writer

void syntax_writer_t::fail(fault_e fault, const std::string &text) const {
  throw syntax_error_t {fault, std::string(what_) + ": " + text};
}

void syntax_writer_t::out_of_range(const char *name, index_t index, const std::string &value) const {
  fail(fault_e::invalid, element_name(name, index) + " out of range: " + value);
}

void syntax_writer_t::check_range(const char *name, index_t index, std::uint64_t v, std::uint64_t lo,
                                  std::uint64_t hi) const {
  if (v < lo || v > hi) {
    out_of_range(name, index,
                 std::to_string(v) + ", must be in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
  }
}

void syntax_writer_t::check_signed_range(const char *name, index_t index, std::int64_t v, std::int64_t lo,
                                         std::int64_t hi) const {
  if (v < lo || v > hi) {
    out_of_range(name, index,
                 std::to_string(v) + ", must be in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
  }
}

void syntax_writer_t::put_bits(int width, std::uint64_t value) {
  for (int n = width - 1; n >= 0; --n, ++bit_count_) {
    // A byte is appended only when its first bit is due, so bytes_ never holds an unused one.
    if (bit_count_ % 8 == 0) {
      bytes_.push_back(0);
    }
    if ((value >> n) & 1) {
      bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bit_count_ % 8));
    }
  }
}

void syntax_writer_t::put_ue(std::uint64_t value) {
  // value + 1 written in binary after as many zeros as it has bits less one.
  const auto code = value + 1;
  int bits = 0;
  while ((code >> bits) > 1) {
    ++bits;
  }
  // Value 4 has the code 5, binary 101, so two zeros are followed by three bits: 00101.
  put_bits(bits, 0);
  put_bits(bits + 1, code);
}

void syntax_writer_t::trailing_bits() {
  // The stop bit is written even at a byte boundary, where it starts a new byte that the loop
  // fills up with zeros.
  put_bits(1, 1);
  while (bit_count_ % 8 != 0) {
    put_bits(1, 0);
  }
}

} // namespace cbs::bits
