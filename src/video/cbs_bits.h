// The bit-level layer under the parameter-set reader and writer: Annex B
// splitting, emulation prevention both ways, and one syntax description per
// structure that runs either as a reader or as a writer.
//
// A syntax function is a template over its `rw` argument:
//
//   template <class RW> void sps(RW &rw, sps_t &s) {
//     rw.u("profile_idc", 8, s.profile_idc, 0, 255);
//     rw.ue("seq_parameter_set_id", s.seq_parameter_set_id, 0, 31);
//     if (s.profile_idc == 100) { ... }
//   }
//
// syntax_reader_t fills the fields from the bits and checks each value against
// its range; syntax_writer_t checks the same ranges and emits the fields. Both
// throw syntax_error_t, which never leaves the parameter-set code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace cbs::bits {

enum class fault_e {
  invalid,      // malformed or out of range
  unsupported,  // well formed, but uses syntax this reader does not know
};

struct syntax_error_t {
  fault_e fault;
  std::string text;
};

// Up to two array indices of a syntax element, for messages and traces.
struct index_t {
  int count = 0;
  int i = 0, j = 0;
  index_t() = default;
  index_t(int a) : count(1), i(a) {}
  index_t(int a, int b) : count(2), i(a), j(b) {}
};

std::string element_name(const char *name, index_t index);

// One element as the reader met it: bit position from the start of the unit
// (NAL header included), width in bits and value.
struct element_t {
  std::string name;
  std::size_t position = 0;
  std::size_t width = 0;
  std::int64_t value = 0;
};
using trace_fn = std::function<void(const element_t &)>;

// One NAL unit of a packet, still escaped, without its start code and without
// the zero bytes that trail it.
using escaped_unit_t = std::span<const std::uint8_t>;

// The NAL units of an Annex B byte stream; bytes before the first start code
// are skipped. Empty when there is no start code at all.
std::vector<escaped_unit_t> split_annexb(std::span<const std::uint8_t> stream);

// The payload of a NAL unit with its emulation-prevention bytes removed and
// trailing zero bytes stripped, up to `limit` output bytes. Throws
// syntax_error_t for a byte pattern that cannot occur inside a NAL unit
// (00 00 00, 00 00 01, 00 00 02, or 00 00 03 followed by a byte above 3).
// `what` names the unit in the message.
std::vector<std::uint8_t> unescape(escaped_unit_t unit, const std::string &what, std::size_t limit = SIZE_MAX);

// A one-unit Annex B fragment: the four-byte start code, then the unit with
// emulation-prevention bytes inserted.
std::vector<std::uint8_t> frame_unit(std::span<const std::uint8_t> unit);

class syntax_reader_t {
public:
  static constexpr bool reading = true;

  // `what` names the unit in messages ("H.264 SPS").
  syntax_reader_t(std::span<const std::uint8_t> data, const char *what, const trace_fn *trace = nullptr)
      : data_(data), what_(what), trace_(trace) {}

  template <class T>
  void u(const char *name, int width, T &field, std::uint64_t lo, std::uint64_t hi, index_t index = {}) {
    const auto start = pos_;
    const auto value = read_bits(width, name, index);
    check_range(name, index, value, lo, hi);
    field = static_cast<T>(value);
    emit(name, index, start, static_cast<std::int64_t>(value));
  }
  template <class T>
  void flag(const char *name, T &field, index_t index = {}) {
    u(name, 1, field, 0, 1, index);
  }
  template <class T>
  void ue(const char *name, T &field, std::uint64_t lo, std::uint64_t hi, index_t index = {}) {
    const auto start = pos_;
    const auto value = read_ue(name, index);
    check_range(name, index, value, lo, hi);
    field = static_cast<T>(value);
    emit(name, index, start, static_cast<std::int64_t>(value));
  }
  template <class T>
  void se(const char *name, T &field, std::int64_t lo, std::int64_t hi, index_t index = {}) {
    const auto start = pos_;
    const auto code = read_ue(name, index);
    const std::int64_t value =
      code & 1 ? static_cast<std::int64_t>((code + 1) / 2) : -static_cast<std::int64_t>(code / 2);
    check_signed_range(name, index, value, lo, hi);
    field = static_cast<T>(value);
    emit(name, index, start, value);
  }
  // A field with one allowed value.
  void fixed(const char *name, int width, std::uint64_t value, index_t index = {}) {
    std::uint64_t got = 0;
    u(name, width, got, value, value, index);
  }

  // rbsp_trailing_bits, after which the unit must end.
  void trailing_bits();

  std::size_t position() const { return pos_; }

  [[noreturn]] void fail(fault_e fault, const std::string &text) const;

private:
  std::uint64_t read_bits(int width, const char *name, index_t index);
  std::uint64_t read_ue(const char *name, index_t index);
  void check_range(const char *name, index_t index, std::uint64_t v, std::uint64_t lo, std::uint64_t hi) const;
  void check_signed_range(const char *name, index_t index, std::int64_t v, std::int64_t lo, std::int64_t hi) const;
  void emit(const char *name, index_t index, std::size_t start, std::int64_t value) const;

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  const char *what_;
  const trace_fn *trace_;
};

class syntax_writer_t {
public:
  static constexpr bool reading = false;

  explicit syntax_writer_t(const char *what) : what_(what) {}

  template <class T>
  void u(const char *name, int width, const T &field, std::uint64_t lo, std::uint64_t hi, index_t index = {}) {
    const auto value = unsigned_value(name, index, field);
    check_range(name, index, value, lo, hi);
    put_bits(width, value);
  }
  template <class T>
  void flag(const char *name, const T &field, index_t index = {}) {
    u(name, 1, field, 0, 1, index);
  }
  template <class T>
  void ue(const char *name, const T &field, std::uint64_t lo, std::uint64_t hi, index_t index = {}) {
    const auto value = unsigned_value(name, index, field);
    check_range(name, index, value, lo, hi);
    put_ue(value);
  }
  template <class T>
  void se(const char *name, const T &field, std::int64_t lo, std::int64_t hi, index_t index = {}) {
    const auto value = static_cast<std::int64_t>(field);
    check_signed_range(name, index, value, lo, hi);
    put_ue(value > 0 ? static_cast<std::uint64_t>(value) * 2 - 1 : static_cast<std::uint64_t>(-value) * 2);
  }
  void fixed(const char *, int width, std::uint64_t value, index_t = {}) { put_bits(width, value); }

  void trailing_bits();

  std::size_t position() const { return bit_count_; }
  // The bytes written; the last byte is zero-padded.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

  [[noreturn]] void fail(fault_e fault, const std::string &text) const;

private:
  template <class T>
  std::uint64_t unsigned_value(const char *name, index_t index, const T &field) const {
    if constexpr (std::is_signed_v<T>) {
      if (field < 0) {
        out_of_range(name, index, std::to_string(field));
      }
    }
    return static_cast<std::uint64_t>(field);
  }
  void check_range(const char *name, index_t index, std::uint64_t v, std::uint64_t lo, std::uint64_t hi) const;
  void check_signed_range(const char *name, index_t index, std::int64_t v, std::int64_t lo, std::int64_t hi) const;
  [[noreturn]] void out_of_range(const char *name, index_t index, const std::string &value) const;
  void put_bits(int width, std::uint64_t value);
  void put_ue(std::uint64_t value);

  std::vector<std::uint8_t> bytes_;
  std::size_t bit_count_ = 0;
  const char *what_;
};

} // namespace cbs::bits
