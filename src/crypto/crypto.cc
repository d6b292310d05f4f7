/*
 * Wraps OpenSSL's C interface in calls that own their handles and report most failures by value.
 * The cipher classes copy the key at construction, and a key of the wrong length is kept as an
 * empty one that makes later calls fail. GCM and CBC hold on to their context between calls and
 * reload the IV, while ECB loads key and padding again each time. New credentials pass from key
 * generation through filling and signing the certificate to PEM text. OpenSSL's error queue is
 * shared by everything on a thread, so a failed OpenSSL call is followed by emptying it, either by
 * logging the reason or by discarding it.
 */
#include "src/crypto/crypto.h"

#include "src/core/logging.h"
#include "src/crypto/gcm_seal.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace crypto {

namespace {

// Logs the failing call with OpenSSL's reason and empties the thread's error
// queue, so a later failure does not report this one's reason.
void log_failure(const char *call) {
  unsigned long code = 0;
  unsigned long last = 0;
  // ERR_get_error takes the oldest entry first, so after the loop `last` holds the most recent
  // error, and that is the one logged.
  while ((code = ERR_get_error()) != 0) {
    last = code;
  }
  char reason[256] = "no OpenSSL reason";
  if (last != 0) {
    ERR_error_string_n(last, reason, sizeof(reason));
  }
  BOOST_LOG(logging::error) << call << " failed: " << reason;
}

// For failures caused by what a peer sent (a forged tag, a bad signature):
// the caller decides whether and how often to log them.
void discard_errors() {
  ERR_clear_error();
}

// OpenSSL's update calls and memory streams take lengths as int. Callers test this before each
// such cast, because a larger size would turn negative or be cut short.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

// Gives 0 for 0, 16 for 16 and 32 for 17. Unlike padded_size it adds no extra block to a length
// that is already whole.
std::size_t round_up_to_block(std::size_t n) {
  return (n + aes_block_size - 1) / aes_block_size * aes_block_size;
}

// An empty result marks the object as unusable: a constructor cannot return an error, so the
// cipher calls test for the empty key and return -1 instead.
std::vector<std::uint8_t> checked_key(bytes_view_t key, const char *cipher) {
  if (key.size() != aes_key_size) {
    BOOST_LOG(logging::error) << cipher << ": the key has " << key.size() << " bytes instead of 16; every call will fail";
    return {};
  }
  return {key.begin(), key.end()};
}

// Accepts the validity-period errors, keeps OpenSSL's verdict on all others.
int accept_any_validity(int ok, X509_STORE_CTX *ctx) {
  // Returning 1 lets the chain check go on, but the error code stays set in the context. After a
  // successful verification it may therefore still name an expired certificate.
  const int error = X509_STORE_CTX_get_error(ctx);
  if (error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED) {
    return 1;
  }
  return ok;
}

// Never prompt on a terminal for the password of an encrypted PEM key.
int no_password(char *, int, int, void *) {
  return -1;
}

std::string bio_text(BIO *bio) {
  char *data = nullptr;
  // The pointer belongs to the stream, so the text is copied out before the caller's bio_t frees
  // it.
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || !data) {
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

// A read-only memory stream over the text; empty when it cannot be made.
bio_t memory_stream(std::string_view text) {
  if (!fits_int(text.size())) {
    return {};
  }
  // The stream reads the caller's bytes in place, so the text must outlive it. Passing the length
  // explicitly means the view needs no terminating zero.
  bio_t bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
  if (!bio) {
    log_failure("BIO_new_mem_buf");
  }
  return bio;
}

// Creates a GCM context on first use; afterwards loads only the IV, whose
// length must then match the first one's.
bool prepare_gcm(cipher_ctx_t &ctx, std::size_t &iv_size, int encrypt, const std::vector<std::uint8_t> &key, bool padding, bytes_view_t iv) {
  if (key.empty()) {
    return false;
  }
  if (ctx) {
    if (iv.size() != iv_size) {
      BOOST_LOG(logging::error) << "aes_gcm_t: IV of " << iv.size() << " bytes after a first IV of " << iv_size;
      return false;
    }
    // Null cipher and key arguments keep the ones already loaded, along with the padding setting.
    // The length check above is needed because OpenSSL gets only a pointer and reads as many IV
    // bytes as were set at first use.
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data(), encrypt) != 1) {
      log_failure("EVP_CipherInit_ex (IV)");
      return false;
    }
    return true;
  }
  if (iv.empty() || !fits_int(iv.size())) {
    BOOST_LOG(logging::error) << "aes_gcm_t: unusable IV length " << iv.size();
    return false;
  }
  cipher_ctx_t fresh{EVP_CIPHER_CTX_new()};
  if (!fresh) {
    log_failure("EVP_CIPHER_CTX_new");
    return false;
  }
  // The cipher must be chosen before the IV length can be set, and the length before the IV is
  // loaded. That is why initialisation takes two calls with the control call between them.
  if (EVP_CipherInit_ex(fresh.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt) != 1) {
    log_failure("EVP_CipherInit_ex (GCM)");
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(fresh.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1) {
    log_failure("EVP_CTRL_GCM_SET_IVLEN");
    return false;
  }
  if (EVP_CipherInit_ex(fresh.get(), nullptr, nullptr, key.data(), iv.data(), encrypt) != 1) {
    log_failure("EVP_CipherInit_ex (key, IV)");
    return false;
  }
  if (EVP_CIPHER_CTX_set_padding(fresh.get(), padding ? 1 : 0) != 1) {
    log_failure("EVP_CIPHER_CTX_set_padding");
    return false;
  }
  // Stored only once every step has worked. A failure on the way leaves ctx empty and iv_size
  // unchanged, so the next call starts again from nothing and may use another IV length.
  ctx = std::move(fresh);
  iv_size = iv.size();
  return true;
}

} // namespace

void md_ctx_free(EVP_MD_CTX *ctx) {
  EVP_MD_CTX_free(ctx);
}

// ---- certificate store ----------------------------------------------------

cert_store_t::cert_store_t() : ctx_{X509_STORE_CTX_new()} {
  if (!ctx_) {
    log_failure("X509_STORE_CTX_new");
  }
}

bool cert_store_t::add(x509_t cert) {
  if (!cert) {
    return false;
  }
  x509_store_t store{X509_STORE_new()};
  if (!store) {
    log_failure("X509_STORE_new");
    return false;
  }
  // The store takes its own reference to the certificate. Each entry gets a store holding just
  // that one certificate, so verify can test the peer against one paired client at a time.
  if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
    log_failure("X509_STORE_add_cert");
    return false;
  }
  entries_.push_back({std::move(cert), std::move(store)});
  return true;
}

void cert_store_t::clear() {
  entries_.clear();
}

// The returned text is a constant string that the caller must not free. A null pointer means
// success, so the result must not be read as a plain error flag.
const char *cert_store_t::verify(X509 *peer) {
  if (!ctx_ || !peer) {
    return X509_verify_cert_error_string(X509_V_ERR_UNSPECIFIED);
  }
  if (entries_.empty()) {
    return "no client is paired";
  }
  int error = X509_V_OK;
  for (const auto &entry : entries_) {
    if (X509_STORE_CTX_init(ctx_.get(), entry.store.get(), peer, nullptr) != 1) {
      log_failure("X509_STORE_CTX_init");
      error = X509_V_ERR_UNSPECIFIED;
      break;
    }
    // X509_STORE_CTX_init resets the callback and the flags, so both are set again for every
    // entry.
    X509_STORE_CTX_set_verify_cb(ctx_.get(), accept_any_validity);
    // A certificate that is itself in the store is trusted without an issuer.
    X509_STORE_CTX_set_flags(ctx_.get(), X509_V_FLAG_PARTIAL_CHAIN);
    const int ok = X509_verify_cert(ctx_.get());
    // The error is read before the cleanup, which in turn has to come before the context is
    // initialised for the next entry.
    error = X509_STORE_CTX_get_error(ctx_.get());
    X509_STORE_CTX_cleanup(ctx_.get());
    discard_errors();
    // The decision rests on ok and not on error, because accept_any_validity lets a certificate
    // pass while its validity error remains recorded.
    if (ok == 1) {
      return nullptr;
    }
    // Another client's certificate: try the next entry.
    if (error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT && error != X509_V_ERR_INVALID_CA) {
      // Any other reason ends the search and becomes the one reported; later entries are not
      // tried.
      break;
    }
  }
  if (error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || error == X509_V_ERR_INVALID_CA) {
    // Each entry's own reason only says the certificate is not that entry.
    return "not the certificate of a paired client";
  }
  return X509_verify_cert_error_string(error);
}

// ---- AES-128-GCM ----------------------------------------------------------

aes_gcm_t::aes_gcm_t(bytes_view_t key, bool padding) : key_{checked_key(key, "aes_gcm_t")}, padding_{padding} {}

// tagged_cipher must not be a view into plaintext, since resizing the vector can move or overwrite
// the bytes still to be read.
int aes_gcm_t::decrypt(bytes_view_t tagged_cipher, std::vector<std::uint8_t> &plaintext, bytes_view_t iv) {
  if (tagged_cipher.size() < gcm_tag_size) {
    return -1;
  }
  const auto tag = tagged_cipher.first(gcm_tag_size);
  const auto cipher = tagged_cipher.subspan(gcm_tag_size);
  // The checks and the IV load come before plaintext is touched, so a failure here leaves it as it
  // was. Later failures clear it.
  if (!fits_int(cipher.size()) || !prepare_gcm(decrypt_ctx_, decrypt_iv_size_, 0, key_, padding_, iv)) {
    return -1;
  }
  // For an input of 36 bytes the ciphertext is 20, the buffer 32, and the update reports 20, to
  // which the vector is cut at the end.
  plaintext.resize(round_up_to_block(cipher.size()));
  int size = 0;
  if (!cipher.empty() && EVP_DecryptUpdate(decrypt_ctx_.get(), plaintext.data(), &size, cipher.data(), static_cast<int>(cipher.size())) != 1) {
    log_failure("EVP_DecryptUpdate (GCM)");
    plaintext.clear();
    return -1;
  }
  // The expected tag has to be set before the final call, which is where it is compared. The cast
  // is needed because the control call takes a non-const pointer, though setting a tag only reads
  // from it.
  if (EVP_CIPHER_CTX_ctrl(decrypt_ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_size), const_cast<std::uint8_t *>(tag.data())) != 1) {
    log_failure("EVP_CTRL_GCM_SET_TAG");
    plaintext.clear();
    return -1;
  }
  // GCM works as a stream and leaves no bytes for the final call, so the tail stays unused and the
  // length from the update is the whole plaintext.
  std::uint8_t tail[aes_block_size];
  int tail_size = 0;
  if (EVP_DecryptFinal_ex(decrypt_ctx_.get(), tail, &tail_size) != 1) {
    // Forged or damaged: the bytes decrypted so far must not be used.
    discard_errors();
    plaintext.clear();
    return -1;
  }
  plaintext.resize(static_cast<std::size_t>(size));
  return 0;
}

int aes_gcm_t::encrypt(bytes_view_t plaintext, std::span<std::uint8_t> tagged_cipher, bytes_view_t iv) {
  // The raw pointers passed on to seal carry no lengths, so both overloads must check the room
  // here. 100 bytes of plaintext need an output of at least 116.
  if (tagged_cipher.size() < gcm_tag_size + plaintext.size()) {
    BOOST_LOG(logging::error) << "aes_gcm_t::encrypt: output of " << tagged_cipher.size() << " bytes for " << plaintext.size() << " bytes and the tag";
    return -1;
  }
  return seal(plaintext, tagged_cipher.data(), tagged_cipher.data() + gcm_tag_size, iv);
}

int aes_gcm_t::encrypt(bytes_view_t plaintext, std::span<std::uint8_t> tag, std::span<std::uint8_t> ciphertext, bytes_view_t iv) {
  if (tag.size() < gcm_tag_size || ciphertext.size() < plaintext.size()) {
    BOOST_LOG(logging::error) << "aes_gcm_t::encrypt: tag buffer of " << tag.size() << " bytes, output of " << ciphertext.size() << " bytes for " << plaintext.size();
    return -1;
  }
  return seal(plaintext, tag.data(), ciphertext.data(), iv);
}

// The header only declares gcm_seal_key_t, so the unique_ptr there needs a deleter whose body
// lives where gcm_seal_key_free is known.
void detail::gcm_seal_key_free_t::operator()(gcm_seal_key_t *key) const {
  gcm_seal_key_free(key);
}

int aes_gcm_t::seal(bytes_view_t plaintext, std::uint8_t *tag, std::uint8_t *ciphertext, bytes_view_t iv) {
  if (!fits_int(plaintext.size())) {
    return -1;
  }
  // This covers the path that skips prepare_gcm. Both paths share encrypt_iv_size_, so the first
  // length that works binds later calls whichever path served it: after a 12-byte IV, one of 16
  // bytes is refused.
  if (encrypt_iv_size_ != 0 && iv.size() != encrypt_iv_size_) {
    BOOST_LOG(logging::error) << "aes_gcm_t: IV of " << iv.size() << " bytes after a first IV of " << encrypt_iv_size_;
    return -1;
  }
  if (iv.size() == 12 && key_.size() == aes_key_size) {
    if (!seal_key_) {
      seal_key_.reset(detail::gcm_seal_key_new(key_.data()));  // stays empty without the instructions
    }
    if (seal_key_) {
      // encrypt_ctx_ stays empty on this path, so the length has to be recorded here for the check
      // above to work on the next call.
      encrypt_iv_size_ = iv.size();
      detail::gcm_seal(*seal_key_, iv.data(), plaintext.data(), plaintext.size(), ciphertext, tag);
      return static_cast<int>(plaintext.size());
    }
  }
  if (!prepare_gcm(encrypt_ctx_, encrypt_iv_size_, 1, key_, padding_, iv)) {
    return -1;
  }
  int size = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(encrypt_ctx_.get(), ciphertext, &size, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    log_failure("EVP_EncryptUpdate (GCM)");
    return -1;
  }
  // As in decrypt, the final call adds no bytes in GCM. It still has to run, because the tag can
  // be fetched only after it.
  std::uint8_t tail[aes_block_size];
  int tail_size = 0;
  if (EVP_EncryptFinal_ex(encrypt_ctx_.get(), tail, &tail_size) != 1) {
    log_failure("EVP_EncryptFinal_ex (GCM)");
    return -1;
  }
  if (EVP_CIPHER_CTX_ctrl(encrypt_ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_size), tag) != 1) {
    log_failure("EVP_CTRL_GCM_GET_TAG");
    return -1;
  }
  return size;
}

// ---- AES-128-CBC ----------------------------------------------------------

aes_cbc_t::aes_cbc_t(bytes_view_t key, bool padding) : key_{checked_key(key, "aes_cbc_t")}, padding_{padding} {}

int aes_cbc_t::encrypt(bytes_view_t plaintext, std::span<std::uint8_t> ciphertext, bytes_view_t iv) {
  if (key_.empty() || !fits_int(plaintext.size())) {
    return -1;
  }
  // OpenSSL is given no IV length and would read 16 bytes from the pointer, so a shorter view must
  // be stopped here.
  if (iv.size() != aes_block_size) {
    BOOST_LOG(logging::error) << "aes_cbc_t::encrypt: IV of " << iv.size() << " bytes instead of 16";
    return -1;
  }
  // With padding, 20 bytes need 32 and 16 bytes also need 32. Without it the size is taken as it
  // is, and a partial block makes the final call fail.
  const std::size_t needed = padding_ ? padded_size(plaintext.size()) : plaintext.size();
  if (ciphertext.size() < needed) {
    BOOST_LOG(logging::error) << "aes_cbc_t::encrypt: output of " << ciphertext.size() << " bytes, " << needed << " needed";
    return -1;
  }
  if (encrypt_ctx_) {
    // Starts a new message under the key and padding already loaded, and drops any partial block
    // left by a call that failed midway.
    if (EVP_EncryptInit_ex(encrypt_ctx_.get(), nullptr, nullptr, nullptr, iv.data()) != 1) {
      log_failure("EVP_EncryptInit_ex (IV)");
      return -1;
    }
  } else {
    cipher_ctx_t fresh{EVP_CIPHER_CTX_new()};
    if (!fresh) {
      log_failure("EVP_CIPHER_CTX_new");
      return -1;
    }
    if (EVP_EncryptInit_ex(fresh.get(), EVP_aes_128_cbc(), nullptr, key_.data(), iv.data()) != 1) {
      log_failure("EVP_EncryptInit_ex (CBC)");
      return -1;
    }
    if (EVP_CIPHER_CTX_set_padding(fresh.get(), padding_ ? 1 : 0) != 1) {
      log_failure("EVP_CIPHER_CTX_set_padding");
      return -1;
    }
    encrypt_ctx_ = std::move(fresh);
  }
  int size = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(encrypt_ctx_.get(), ciphertext.data(), &size, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    log_failure("EVP_EncryptUpdate (CBC)");
    return -1;
  }
  int tail_size = 0;
  // Continues where the update stopped. For 20 padded bytes the update writes one block of 16 and
  // keeps 4 back, the final call writes the second block, and the result is 32.
  if (EVP_EncryptFinal_ex(encrypt_ctx_.get(), ciphertext.data() + size, &tail_size) != 1) {
    log_failure("EVP_EncryptFinal_ex (CBC)");
    return -1;
  }
  return size + tail_size;
}

// ---- AES-128-ECB ----------------------------------------------------------

aes_ecb_t::aes_ecb_t(bytes_view_t key, bool padding) :
    decrypt_ctx_{EVP_CIPHER_CTX_new()}, encrypt_ctx_{EVP_CIPHER_CTX_new()}, key_{checked_key(key, "aes_ecb_t")}, padding_{padding} {
  if (!decrypt_ctx_ || !encrypt_ctx_) {
    log_failure("EVP_CIPHER_CTX_new");
  }
}

int aes_ecb_t::decrypt(bytes_view_t ciphertext, std::vector<std::uint8_t> &plaintext) {
  return run(decrypt_ctx_.get(), false, ciphertext, plaintext);
}

int aes_ecb_t::encrypt(bytes_view_t plaintext, std::vector<std::uint8_t> &ciphertext) {
  return run(encrypt_ctx_.get(), true, plaintext, ciphertext);
}

// Both directions share this path, each with its own context. The input must not be a view into
// out, which is resized before the input is read. On any failure after the first check out ends up
// empty, while a failure of that check leaves it alone.
int aes_ecb_t::run(EVP_CIPHER_CTX *ctx, bool encrypt, bytes_view_t in, std::vector<std::uint8_t> &out) {
  if (!ctx || key_.empty() || !fits_int(in.size())) {
    return -1;
  }
  // The steps sit in a lambda so that each early return still passes through the context reset and
  // the clearing of out below.
  const auto result = [&]() {
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key_.data(), nullptr, encrypt ? 1 : 0) != 1) {
      log_failure("EVP_CipherInit_ex (ECB)");
      return -1;
    }
    if (EVP_CIPHER_CTX_set_padding(ctx, padding_ ? 1 : 0) != 1) {
      log_failure("EVP_CIPHER_CTX_set_padding");
      return -1;
    }
    // Room for what update and final may write: the padded length covers a
    // whole extra block, and decryption never yields more than its input.
    out.resize(padding_ ? padded_size(in.size()) : round_up_to_block(in.size()));
    int size = 0;
    if (!in.empty() && EVP_CipherUpdate(ctx, out.data(), &size, in.data(), static_cast<int>(in.size())) != 1) {
      log_failure("EVP_CipherUpdate (ECB)");
      return -1;
    }
    std::uint8_t tail[aes_block_size];
    int tail_size = 0;
    if (EVP_CipherFinal_ex(ctx, tail, &tail_size) != 1) {
      // A partial block or bad padding: the peer's data, not our failure.
      discard_errors();
      return -1;
    }
    // When padded data is decrypted the update holds back the last block until its padding is
    // checked. For 32 bytes that carry 20, the update gives 16, the final call 4, and out is cut
    // to 20.
    std::memcpy(out.data() + size, tail, static_cast<std::size_t>(tail_size));
    out.resize(static_cast<std::size_t>(size + tail_size));
    return 0;
  }();
  // The reset drops the expanded key, the cipher and the padding setting, which is why the next
  // call has to load all of them again.
  if (EVP_CIPHER_CTX_reset(ctx) != 1) {
    log_failure("EVP_CIPHER_CTX_reset");
  }
  if (result != 0) {
    out.clear();
  }
  return result;
}

// ---- digests and hex text -------------------------------------------------

digest_t sha256(bytes_view_t data) {
  // An empty view may carry a null pointer, so OpenSSL gets the address of a real byte with length
  // 0 instead.
  static const std::uint8_t nothing = 0;
  digest_t digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.empty() ? &nothing : data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size()) {
    log_failure("EVP_Digest (SHA-256)");
    throw std::runtime_error("EVP_Digest (SHA-256) failed");
  }
  return digest;
}

std::string digest_hex(const digest_t &digest) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(digest.size() * 2);
  // Only the order of the bytes is reversed; within a byte the high digit comes first. A digest
  // ending in 0x1F 0xA0 gives text starting with "A01F".
  for (auto it = digest.rbegin(); it != digest.rend(); ++it) {
    text += digits[*it >> 4];
    text += digits[*it & 0x0f];
  }
  return text;
}

std::string sha256_hex(std::string_view text) {
  return digest_hex(sha256(bytes_of(text)));
}

std::string random_hex32() {
  const auto bytes = random_bytes(32);
  digest_t raw;
  std::memcpy(raw.data(), bytes.data(), raw.size());
  return digest_hex(raw);
}

// ---- PEM and signatures ---------------------------------------------------

x509_t read_cert(std::string_view pem) {
  auto bio = memory_stream(pem);
  if (!bio) {
    return {};
  }
  x509_t cert{PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr)};
  if (!cert) {
    log_failure("PEM_read_bio_X509");
  }
  return cert;
}

pkey_t read_key(std::string_view pem) {
  auto bio = memory_stream(pem);
  if (!bio) {
    return {};
  }
  pkey_t key{PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr)};
  if (!key) {
    log_failure("PEM_read_bio_PrivateKey");
  }
  return key;
}

std::string cert_to_pem(X509 *cert) {
  bio_t bio{BIO_new(BIO_s_mem())};
  if (!bio) {
    log_failure("BIO_new");
    return {};
  }
  if (!cert || PEM_write_bio_X509(bio.get(), cert) != 1) {
    log_failure("PEM_write_bio_X509");
    return {};
  }
  return bio_text(bio.get());
}

std::string key_to_pem(EVP_PKEY *key) {
  bio_t bio{BIO_new(BIO_s_mem())};
  if (!bio) {
    log_failure("BIO_new");
    return {};
  }
  if (!key || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    log_failure("PEM_write_bio_PrivateKey");
    return {};
  }
  return bio_text(bio.get());
}

bytes_view_t cert_signature(const X509 *cert) {
  if (!cert) {
    return {};
  }
  const ASN1_BIT_STRING *signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  if (!signature) {
    return {};
  }
  return {ASN1_STRING_get0_data(signature), static_cast<std::size_t>(ASN1_STRING_length(signature))};
}

std::vector<std::uint8_t> sign_sha256(EVP_PKEY *key, bytes_view_t data) {
  md_ctx_t ctx{EVP_MD_CTX_new()};
  if (!ctx) {
    log_failure("EVP_MD_CTX_new");
    return {};
  }
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    log_failure("EVP_DigestSignInit");
    return {};
  }
  if (EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1) {
    log_failure("EVP_DigestSignUpdate");
    return {};
  }
  std::size_t size = 0;
  // The first call only asks for the largest possible size. The second writes the signature and
  // sets the real size, which can be smaller for some key types, hence the resize afterwards.
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &size) != 1) {
    log_failure("EVP_DigestSignFinal (size)");
    return {};
  }
  std::vector<std::uint8_t> signature(size, 0);
  if (EVP_DigestSignFinal(ctx.get(), signature.data(), &size) != 1) {
    log_failure("EVP_DigestSignFinal");
    return {};
  }
  signature.resize(size);
  return signature;
}

bool verify_sha256(X509 *cert, bytes_view_t data, bytes_view_t signature) {
  // The key is borrowed from the certificate and must not be freed here.
  EVP_PKEY *key = cert ? X509_get0_pubkey(cert) : nullptr;
  if (!key) {
    log_failure("X509_get0_pubkey");
    return false;
  }
  md_ctx_t ctx{EVP_MD_CTX_new()};
  if (!ctx) {
    log_failure("EVP_MD_CTX_new");
    return false;
  }
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    log_failure("EVP_DigestVerifyInit");
    return false;
  }
  if (EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) != 1) {
    log_failure("EVP_DigestVerifyUpdate");
    return false;
  }
  // Only 1 means a valid signature: 0 is a mismatch and a negative value another error, so testing
  // for non-zero would accept failures.
  const bool ok = EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) == 1;
  discard_errors();
  return ok;
}

// ---- self-signed credentials ---------------------------------------------

namespace {

using bignum_t = util::uniq_ptr<BIGNUM, BN_free>;
using pkey_ctx_t = util::uniq_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// 7300 * 86400 seconds. The value stays below 2^31, so it also fits where long has 32 bits.
constexpr long validity_seconds = 630720000;  // 7300 days
// At most 159 random bits fit 20 bytes with the top bit clear. The encoding then needs no leading
// zero byte and stays within the 20 bytes X.509 allows for a serial number.
constexpr int serial_bits = 159;

util::expected_t<pkey_t> make_rsa_key(int bits) {
  using result_t = util::expected_t<pkey_t>;
  pkey_ctx_t ctx{EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr)};
  if (!ctx) {
    log_failure("EVP_PKEY_CTX_new_id");
    return result_t::failure("EVP_PKEY_CTX_new_id");
  }
  if (EVP_PKEY_keygen_init(ctx.get()) != 1) {
    log_failure("EVP_PKEY_keygen_init");
    return result_t::failure("EVP_PKEY_keygen_init");
  }
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1) {
    log_failure("EVP_PKEY_CTX_set_rsa_keygen_bits");
    return result_t::failure("EVP_PKEY_CTX_set_rsa_keygen_bits");
  }
  EVP_PKEY *raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    log_failure("EVP_PKEY_keygen");
    return result_t::failure("EVP_PKEY_keygen");
  }
  // keygen allocates the key and hands it over, so wrapping it here makes pkey_t the sole owner.
  return pkey_t{raw};
}

// The first failing call's name, or empty text when every step worked.
std::string fill_certificate(X509 *cert, EVP_PKEY *key, const std::string &common_name) {
  const auto failed = [](const char *call) {
    log_failure(call);
    return std::string{call};
  };
  // X.509 counts versions from zero, so 2 stands for version 3.
  if (X509_set_version(cert, 2) != 1) {
    return failed("X509_set_version");
  }
  bignum_t serial{BN_new()};
  if (!serial) {
    return failed("BN_new");
  }
  if (BN_rand(serial.get(), serial_bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return failed("BN_rand");
  }
  BN_set_negative(serial.get(), 0);
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
    return failed("BN_to_ASN1_INTEGER");
  }
  // One reading of the clock for both ends, so the period is exact.
  std::time_t now = std::time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now) || !X509_time_adj_ex(X509_getm_notAfter(cert), 0, validity_seconds, &now)) {
    return failed("X509_time_adj_ex");
  }
  if (X509_set_pubkey(cert, key) != 1) {
    return failed("X509_set_pubkey");
  }
  // The name belongs to the certificate, so entries added to it change the subject directly. Using
  // the same name as issuer below is what makes the certificate self-issued.
  X509_NAME *name = X509_get_subject_name(cert);
  const auto *cn = reinterpret_cast<const unsigned char *>(common_name.c_str());
  // The first -1 has OpenSSL measure the text up to its first zero byte; the second appends the
  // entry at the end.
  if (!name || X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1) {
    return failed("X509_NAME_add_entry_by_txt");
  }
  if (X509_set_issuer_name(cert, name) != 1) {
    return failed("X509_set_issuer_name");
  }
  // Signing comes last because the signature covers all the fields set above, and a later change
  // would invalidate it. X509_sign returns the signature length, so success is any positive value.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    return failed("X509_sign");
  }
  return {};
}

} // namespace

util::expected_t<pem_creds_t> make_self_signed_creds(const std::string &common_name, int bits) {
  using result_t = util::expected_t<pem_creds_t>;
  auto key = make_rsa_key(bits);
  if (!key) {
    return result_t::failure(key.error());
  }
  x509_t cert{X509_new()};
  if (!cert) {
    log_failure("X509_new");
    return result_t::failure("X509_new");
  }
  if (auto failed = fill_certificate(cert.get(), key->get(), common_name); !failed.empty()) {
    return result_t::failure(failed);
  }
  pem_creds_t creds{cert_to_pem(cert.get()), key_to_pem(key->get())};
  // The PEM writers have already logged their failure, so only the name of the call is passed on.
  // Returning here keeps a certificate from being handed out without its key.
  if (creds.cert_pem.empty()) {
    return result_t::failure("PEM_write_bio_X509");
  }
  if (creds.key_pem.empty()) {
    return result_t::failure("PEM_write_bio_PrivateKey");
  }
  return creds;
}

// ---- random values --------------------------------------------------------

std::string random_bytes(std::size_t n) {
  // The string holds raw bytes that may include zeros, so callers must go by its size and not
  // treat it as C text.
  std::string bytes(n, '\0');
  auto *out = reinterpret_cast<unsigned char *>(bytes.data());
  while (n > 0) {
    // RAND_bytes takes an int length. A request for 3000000000 bytes is served as 2147483647 and
    // then 852516353.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    if (RAND_bytes(out, chunk) != 1) {
      log_failure("RAND_bytes");
      throw std::runtime_error("RAND_bytes failed");
    }
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return bytes;
}

std::string random_text(std::size_t n, std::string_view alphabet) {
  if (alphabet.empty()) {
    BOOST_LOG(logging::error) << "random_text: empty alphabet";
    return {};
  }
  // Draw 32-bit values and drop those in the incomplete last round of the
  // alphabet, so every character is equally likely.
  constexpr std::uint64_t range = std::uint64_t{1} << 32;
  const std::uint64_t size = alphabet.size();
  // With 62 characters 2^32 leaves a remainder of 4, so the limit is 4294967292 and the four
  // highest values are dropped. If kept, they would favour the first four characters. The 64-bit
  // type is needed because a size that divides 2^32 gives 2^32 itself.
  const std::uint64_t limit = range - range % size;
  std::string text;
  text.reserve(n);
  while (text.size() < n) {
    // A little over the need: few values are rejected, at most half.
    const std::size_t missing = n - text.size();
    // For 16 missing characters this draws 84 bytes, or 21 values. If too many are rejected, the
    // outer loop draws again for what is still missing.
    const auto pool = random_bytes(4 * (missing + missing / 4 + 1));
    for (std::size_t i = 0; i + 4 <= pool.size() && text.size() < n; i += 4) {
      std::uint32_t value;
      std::memcpy(&value, pool.data() + i, sizeof(value));
      if (value < limit) {
        // The choice is by position, so a character listed twice in the alphabet comes up twice as
        // often.
        text += alphabet[value % size];
      }
    }
  }
  return text;
}

std::vector<std::uint8_t> derive_pairing_key(bytes_view_t salt, std::string_view pin) {
  constexpr std::size_t salt_size = 16;
  if (salt.size() < salt_size) {
    BOOST_LOG(logging::warning) << "derive_pairing_key: salt of " << salt.size() << " bytes instead of 16";
    return {};
  }
  std::vector<std::uint8_t> material(salt.begin(), salt.begin() + salt_size);
  // The PIN goes in as its text bytes, not as a number, so leading zeros count. A PIN of "0123"
  // makes 20 bytes to hash.
  material.insert(material.end(), pin.begin(), pin.end());
  const auto digest = sha256(material);
  return {digest.begin(), digest.begin() + aes_key_size};
}

std::string expiry_time_text(std::int32_t days) {
  if (days <= 0) {
    return {};
  }
  // Whole seconds in 64 bits: nanosecond time points overflow after 292 years.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // days is widened before multiplying, since from 24856 days on the seconds no longer fit 32
  // bits. 30 days add 2592000.
  const std::time_t when = static_cast<std::time_t>(now.time_since_epoch().count() + std::int64_t{days} * 86400);
  std::tm utc{};
  // gmtime_r fills the caller's own buffer, so concurrent calls do not overwrite each other's
  // result. It returns null when the year cannot be represented.
  if (!gmtime_r(&when, &utc)) {
    return {};
  }
  char text[64];
  const std::size_t size = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &utc);
  return {text, size};
}

} // namespace crypto
