// Which build of the sealing body runs (the VEX forms where the processor has
// AVX, else the legacy SSE forms), the key set-up, and the test switch.
#include "src/crypto/gcm_seal.h"

#include <openssl/crypto.h>

#include <atomic>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes,pclmul,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,pclmul,ssse3")
#endif

#include "src/crypto/gcm_seal_kernel.h"

namespace crypto::detail {

// Defined in gcm_seal_avx.cc, so it needs external linkage and stays outside the unnamed
// namespace.
void gcm_seal_avx(const gcm_seal_key_t &key, const std::uint8_t iv[12], const std::uint8_t *in, std::size_t n,
                  std::uint8_t *out, std::uint8_t tag[16]);

namespace {

gcm_seal_key_t *make_key_sse(const std::uint8_t key[16]) {
  return make_key(key);
}

void seal_sse(const gcm_seal_key_t &key, const std::uint8_t iv[12], const std::uint8_t *in, std::size_t n,
              std::uint8_t *out, std::uint8_t tag[16]) {
  seal(key, iv, in, n, out, tag);
}

} // namespace
} // namespace crypto::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace crypto::detail {

namespace {

// Relaxed order is enough, as the flag publishes no other data.
std::atomic<bool> enabled_for_test{true};

bool has_avx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

} // namespace

bool gcm_seal_supported() {
  static const bool supported =
    __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return supported && enabled_for_test.load(std::memory_order_relaxed);
}

void gcm_seal_enable_for_test(bool enabled) {
  enabled_for_test.store(enabled, std::memory_order_relaxed);
}

gcm_seal_key_t *gcm_seal_key_new(const std::uint8_t key[16]) {
  // Null means either that the path is unsupported or switched off, or that make_key's nothrow
  // allocation failed.
  return gcm_seal_supported() ? make_key_sse(key) : nullptr;
}

void gcm_seal_key_free(gcm_seal_key_t *key) {
  if (key) {
    // Wiped before the delete, with a call the compiler does not drop as a dead store.
    OPENSSL_cleanse(key, sizeof *key);
    delete key;
  }
}

void gcm_seal(const gcm_seal_key_t &key, const std::uint8_t iv[12], const std::uint8_t *in, std::size_t n,
              std::uint8_t *out, std::uint8_t tag[16]) {
  // The test switch is not read here, so a key made earlier goes on sealing after it is turned
  // off.
  if (has_avx()) {
    gcm_seal_avx(key, iv, in, n, out, tag);
  } else {
    seal_sse(key, iv, in, n, out, tag);
  }
}

} // namespace crypto::detail
