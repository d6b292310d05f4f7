// The OpenSSL 3 calls the host needs: the paired clients' certificate store,
// AES-128 in GCM, CBC and ECB mode, SHA-256 and its hex text, PEM, SHA-256
// signatures, the host's self-signed credentials, random values, the PIN
// pairing key and the token expiry text.
//
// Byte orders and lengths here are what clients check; do not change them.
// Every OpenSSL call is checked. Failures are return values (-1, an empty
// result, false, or an error text) with a log line naming the failing call,
// except a failing random source or digest, which throws std::runtime_error:
// handing out a predictable "random" value is never an option.
#pragma once

#include "src/core/utility.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

void md_ctx_free(EVP_MD_CTX *ctx);

using x509_t = util::uniq_ptr<X509, X509_free>;
using pkey_t = util::uniq_ptr<EVP_PKEY, EVP_PKEY_free>;
using x509_store_t = util::uniq_ptr<X509_STORE, X509_STORE_free>;
using x509_store_ctx_t = util::uniq_ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using cipher_ctx_t = util::uniq_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using md_ctx_t = util::uniq_ptr<EVP_MD_CTX, md_ctx_free>;
using bio_t = util::uniq_ptr<BIO, BIO_free_all>;

using bytes_view_t = std::span<const std::uint8_t>;
using digest_t = std::array<std::uint8_t, 32>;

inline constexpr std::size_t aes_key_size = 16;
inline constexpr std::size_t gcm_tag_size = 16;
inline constexpr std::size_t aes_block_size = 16;

// The bytes of a text, for the byte-view parameters below.
inline bytes_view_t bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Paired clients' certificates. A peer is trusted when its certificate is one
// of them; expired and not-yet-valid certificates are accepted, because
// clients' certificates are long-lived and some clients' clocks are wrong.
// Not safe for concurrent use: the owner serialises add, clear and verify.
class cert_store_t {
public:
  cert_store_t();

  // False (nothing added) when OpenSSL cannot take the certificate.
  bool add(x509_t cert);
  void clear();
  // Nullptr when the peer's certificate is in the store, else OpenSSL's text
  // for the reason (also for an empty store).
  const char *verify(X509 *peer);

private:
  struct entry_t {
    x509_t cert;
    x509_store_t store;
  };
  std::vector<entry_t> entries_;  // insertion order
  x509_store_ctx_t ctx_;          // reused by every verify
};

namespace detail {
struct gcm_seal_key_t;
struct gcm_seal_key_free_t {
  void operator()(gcm_seal_key_t *key) const;
};
} // namespace detail

// AES-128-GCM with 16-byte tags and no additional data, laid out tag first.
// Each direction creates its context on first use and afterwards reloads only
// the IV, so a packet costs no allocation and no key schedule; every IV of a
// direction must have the length of its first. Sealing with 12-byte IVs runs
// on the processor's AES and carry-less multiply instructions where it has
// them, with the key schedule and hash key made once, so that a packet costs
// no per-call set-up either. Not safe for concurrent use.
class aes_gcm_t {
public:
  // The key must be 16 bytes; with any other size every call fails.
  aes_gcm_t(bytes_view_t key, bool padding);

  // tagged_cipher is the 16-byte tag then the ciphertext. Returns 0 and the
  // plaintext, or -1 (an input shorter than the tag leaves plaintext as it was).
  int decrypt(bytes_view_t tagged_cipher, std::vector<std::uint8_t> &plaintext, bytes_view_t iv);
  // Writes the tag to tagged_cipher[0, 16) and the ciphertext after it;
  // tagged_cipher must hold 16 + plaintext size bytes. Returns the ciphertext
  // length (the plaintext length) or -1.
  int encrypt(bytes_view_t plaintext, std::span<std::uint8_t> tagged_cipher, bytes_view_t iv);
  // The same with the tag (16 bytes) and the ciphertext in their own buffers.
  int encrypt(bytes_view_t plaintext, std::span<std::uint8_t> tag, std::span<std::uint8_t> ciphertext, bytes_view_t iv);

private:
  int seal(bytes_view_t plaintext, std::uint8_t *tag, std::uint8_t *ciphertext, bytes_view_t iv);

  cipher_ctx_t decrypt_ctx_;
  cipher_ctx_t encrypt_ctx_;
  std::unique_ptr<detail::gcm_seal_key_t, detail::gcm_seal_key_free_t> seal_key_;
  std::vector<std::uint8_t> key_;
  bool padding_;
  std::size_t decrypt_iv_size_ = 0;
  std::size_t encrypt_iv_size_ = 0;
};

// AES-128-CBC, encrypt only; the context is made on first use and later calls
// reload only the IV (16 bytes). Not safe for concurrent use.
class aes_cbc_t {
public:
  aes_cbc_t(bytes_view_t key, bool padding);

  // With padding the output needs room for the PKCS#7 length (see
  // padded_size); without it the plaintext must be whole blocks. Returns the
  // ciphertext length or -1.
  int encrypt(bytes_view_t plaintext, std::span<std::uint8_t> ciphertext, bytes_view_t iv);

private:
  cipher_ctx_t encrypt_ctx_;
  std::vector<std::uint8_t> key_;
  bool padding_;
};

// AES-128-ECB for the pairing exchange (used there without padding, so inputs
// are whole blocks). Each call starts from a fresh key load.
class aes_ecb_t {
public:
  aes_ecb_t(bytes_view_t key, bool padding);

  int decrypt(bytes_view_t ciphertext, std::vector<std::uint8_t> &plaintext);
  int encrypt(bytes_view_t plaintext, std::vector<std::uint8_t> &ciphertext);

private:
  int run(EVP_CIPHER_CTX *ctx, bool encrypt, bytes_view_t in, std::vector<std::uint8_t> &out);

  cipher_ctx_t decrypt_ctx_;
  cipher_ctx_t encrypt_ctx_;
  std::vector<std::uint8_t> key_;
  bool padding_;
};

// The PKCS#7 length of n bytes: the next multiple of 16, a whole extra block
// when n already is one.
constexpr std::size_t padded_size(std::size_t n) {
  return (n / aes_block_size + 1) * aes_block_size;
}

digest_t sha256(bytes_view_t data);
// 64 upper-case hex digits, written from the last byte to the first.
std::string digest_hex(const digest_t &digest);
std::string sha256_hex(std::string_view text);
// 32 random bytes as digest_hex.
std::string random_hex32();

// The first PEM object of the text; empty on failure.
x509_t read_cert(std::string_view pem);
pkey_t read_key(std::string_view pem);
// Empty text on failure. Keys are written as unencrypted PKCS#8.
std::string cert_to_pem(X509 *cert);
std::string key_to_pem(EVP_PKEY *key);

// The certificate's signature bytes; valid while the certificate lives.
bytes_view_t cert_signature(const X509 *cert);

// Empty on failure.
std::vector<std::uint8_t> sign_sha256(EVP_PKEY *key, bytes_view_t data);
bool verify_sha256(X509 *cert, bytes_view_t data, bytes_view_t signature);

struct pem_creds_t {
  std::string cert_pem;
  std::string key_pem;  // unencrypted PKCS#8
};

// An RSA key of `bits` and a self-signed X.509 v3 certificate for it (CN =
// common_name, SHA-256, valid from now for 7300 days). Every step is checked:
// failure gives the failing call's name, never partial PEM.
util::expected_t<pem_creds_t> make_self_signed_creds(const std::string &common_name, int bits = 2048);

// n random bytes. Throws std::runtime_error when the random source fails.
std::string random_bytes(std::size_t n);
// n characters drawn uniformly from the alphabet (rejection sampling, so no
// character is favoured). Empty text for an empty alphabet; throws like
// random_bytes.
std::string random_text(std::size_t n, std::string_view alphabet);

// The pairing exchange's AES key: the first 16 bytes of SHA-256(salt + PIN),
// salt being the first 16 bytes given. Empty when the salt is shorter.
std::vector<std::uint8_t> derive_pairing_key(bytes_view_t salt, std::string_view pin);

// Now plus `days` in UTC as "%Y-%m-%d %H:%M:%S"; empty when days <= 0.
std::string expiry_time_text(std::int32_t days);

} // namespace crypto
