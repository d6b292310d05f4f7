// The sealing body in VEX forms, for processors with AVX: three-operand
// instructions spare the register copies of the legacy forms.
#include "src/crypto/gcm_seal.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx,aes,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx,aes,pclmul")
#endif

#include "src/crypto/gcm_seal_kernel.h"

namespace crypto::detail {

void gcm_seal_avx(const gcm_seal_key_t &key, const std::uint8_t iv[12], const std::uint8_t *in, std::size_t n,
                  std::uint8_t *out, std::uint8_t tag[16]) {
  seal(key, iv, in, n, out, tag);
}

} // namespace crypto::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
