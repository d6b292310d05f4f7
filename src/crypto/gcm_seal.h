// AES-128-GCM sealing (no additional data, 12-byte IVs) on the processor's AES
// and carry-less multiply instructions. The key schedule and the powers of the
// hash key are made once per key, so a packet costs only its own blocks: the
// OpenSSL context that aes_gcm_t otherwise reloads per packet spends more on
// the IV reload, the final step and the tag query than a video packet's
// encryption itself takes. Private to src/crypto (aes_gcm_t uses it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto::detail {

struct gcm_seal_key_t;

// True when this processor has the AES, PCLMULQDQ and SSSE3 instructions
// (and no test has turned the path off).
bool gcm_seal_supported();
// Tests run aes_gcm_t objects made afterwards on OpenSSL alone with false.
void gcm_seal_enable_for_test(bool enabled);

// A key's schedule and hash powers; only when gcm_seal_supported(). Released
// (and wiped) by gcm_seal_key_free.
gcm_seal_key_t *gcm_seal_key_new(const std::uint8_t key[16]);
void gcm_seal_key_free(gcm_seal_key_t *key);

// Encrypts n bytes of in to out (the same buffer or one that does not overlap
// it) under the 12-byte IV and writes the 16-byte tag.
void gcm_seal(const gcm_seal_key_t &key, const std::uint8_t iv[12], const std::uint8_t *in, std::size_t n,
              std::uint8_t *out, std::uint8_t tag[16]);

} // namespace crypto::detail
