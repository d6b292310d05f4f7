// Small vocabulary types shared by every folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace util {

// Deleter that calls a C library's free function; accepts an empty handle.
template <class T, auto free_fn>
struct Destroy {
  void operator()(T *p) const {
    if (p) {
      free_fn(p);
    }
  }
};

// An owning pointer whose deleter is a C library's free function.
template <class T, auto free_fn>
using uniq_ptr = std::unique_ptr<T, Destroy<T, free_fn>>;

// An owning byte buffer with its size.
template <class T = std::uint8_t>
class buffer_t {
public:
  buffer_t() = default;
  explicit buffer_t(std::size_t size) : data_(size ? std::make_unique<T[]>(size) : nullptr), size_(size) {}
  buffer_t(buffer_t &&other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  buffer_t &operator=(buffer_t &&other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  T *data() { return data_.get(); }
  const T *data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  T *begin() { return data(); }
  T *end() { return data() + size_; }
  const T *begin() const { return data(); }
  const T *end() const { return data() + size_; }
  T &operator[](std::size_t i) { return data_[i]; }
  const T &operator[](std::size_t i) const { return data_[i]; }

private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
};

// A value or the reason there is none. The default state is an error, so a
// result that nobody filled in never reads as success.
template <class T, class E = std::string>
class expected_t {
public:
  expected_t() : v_(std::in_place_index<1>, E{}) {}
  expected_t(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static expected_t failure(E error) {
    expected_t r;
    r.v_.template emplace<1>(std::move(error));
    return r;
  }

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T &value() { return std::get<0>(v_); }
  const T &value() const { return std::get<0>(v_); }
  T &operator*() { return value(); }
  const T &operator*() const { return value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  const E &error() const { return std::get<1>(v_); }

private:
  std::variant<T, E> v_;
};

} // namespace util
