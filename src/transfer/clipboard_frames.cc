/*
 * Derives the two keys of a session, seals and opens AES-256-GCM frames through OpenSSL, and
 * applies the rules for text and sequence numbers. Sealing has two steps: frame_for lays out
 * magic, id and zeroed space, and seal_into encrypts once the nonce is in place. Opening checks
 * length, magic and id before it decrypts, and hands back bytes in a buffer that wipes itself.
 * Keys and id stay fixed from construction to destruction, while take_sequence moves the session's
 * sequence number forward.
 */
#include "src/transfer/clipboard_frames.h"

#include "src/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace clipboard {

namespace {

const unsigned char *bytes(std::string_view text) { return reinterpret_cast<const unsigned char *>(text.data()); }

// HMAC-SHA256(key, label || id) into out; false on any failure.
bool derive(const void *key, std::size_t key_size, std::string_view label, const std::array<std::uint8_t, id_size> &id,
            session::key_t &out) {
  // Sized for the longer label: 31 + 16 = 47 bytes. The request label fills 30 + 16 = 46 of them,
  // and a label above 31 bytes is refused before the copy.
  unsigned char message[31 + id_size];
  if (label.size() + id_size > sizeof message) {
    return false;
  }
  std::memcpy(message, label.data(), label.size());
  std::memcpy(message + label.size(), id.data(), id_size);
  unsigned int out_size = 0;
  const bool ok = HMAC(EVP_sha256(), key, static_cast<int>(key_size), message, label.size() + id_size, out.data(),
                       &out_size) != nullptr &&
                  out_size == out.size();
  OPENSSL_cleanse(message, sizeof message);
  return ok;
}

// Decrypts bytes 48.. of a frame whose length and magic were checked; false
// when any step fails, above all the tag.
bool decrypt(const session::key_t &key, std::string_view frame, secret_bytes_t &plain) {
  crypto::cipher_ctx_t ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return false;
  }
  // The frame must hold at least the 48-byte header, or this subtraction wraps around. The caller
  // must also have sized plain to this many bytes, because decryption writes straight into it.
  const auto cipher_size = static_cast<int>(frame.size() - header_size);
  int out = 0;
  int final_out = 0;
  std::array<unsigned char, tag_size> tag;
  // The tag sits at 20 + 12 = 32. It is copied because the ctrl call takes a non-const pointer and
  // the frame is read-only.
  std::memcpy(tag.data(), frame.data() + aad_size + nonce_size, tag_size);
  // The order matters: the IV length is set before key and nonce, the additional data goes in
  // before the ciphertext, and the tag is set before the final call, which verifies it. Plaintext
  // is already in plain by then, so it must not be used unless this returns true.
  return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(frame) + aad_size) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &out, bytes(frame), aad_size) == 1 &&
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &out,
                           bytes(frame) + header_size, cipher_size) == 1 &&
         out == cipher_size && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + out, &final_out) == 1 &&
         final_out == 0;
}

} // namespace

secret_bytes_t::secret_bytes_t(secret_bytes_t &&other) noexcept : bytes_(std::move(other.bytes_)) {
  // Leaves the source with size 0, whatever state the string move left it in.
  other.wipe();
}

secret_bytes_t &secret_bytes_t::operator=(secret_bytes_t &&other) noexcept {
  // Without this test, assigning an object to itself would wipe the bytes it is meant to keep.
  if (this != &other) {
    // The old content is overwritten before its buffer is replaced.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void secret_bytes_t::wipe() {
  if (!bytes_.empty()) {
    // Must come before clear, which sets the length to 0 but does not overwrite the bytes.
    // OPENSSL_cleanse is used because a plain memset could be optimized away.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  bytes_.clear();
}

bool request_framing_ok(std::string_view frame) {
  // A frame that passes has 56 to 1,048,632 bytes, so code behind this check can read the header
  // and 8 bytes of ciphertext without further length tests.
  return frame.size() >= min_request_frame_size && frame.size() <= max_request_frame_size &&
         frame.substr(0, magic_size) == request_magic;
}

bool text_acceptable(std::string_view text) {
  if (text.size() > max_text_size) {
    return false;
  }
  const auto *p = bytes(text);
  const auto *end = p + text.size();
  // Decodes one character per round. For E2 9C 93 the lead gives 2, then (2 << 6) | 0x1C = 0x9C,
  // then (0x9C << 6) | 0x13 = 0x2713, which is above the three-byte minimum of 0x800 and accepted.
  while (p != end) {
    const unsigned lead = *p++;
    if (lead == 0) {
      return false;
    }
    if (lead < 0x80) {
      continue;
    }
    int follow;
    std::uint32_t code, least;
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3, code = lead & 0x07, least = 0x10000;
    } else {
      return false;  // a continuation byte, 0xC0, 0xC1 or 0xF5 and above
    }
    // Tested before the continuation bytes are read, so the pointer cannot run past the end of a
    // cut-off text.
    if (end - p < follow) {
      return false;
    }
    for (int i = 0; i < follow; ++i) {
      const unsigned next = *p++;
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3F);
    }
    // The lead ranges let some bad forms through, and they are caught here by value: E0 80 80
    // decodes to 0, below 0x800; ED A0 80 to the surrogate 0xD800; F4 90 80 80 to 0x110000.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
  }
  return true;
}

std::uint64_t read_sequence(std::string_view plaintext) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sequence_size; ++i) {
    // The cast keeps a byte of 0x80 or more from being sign-extended into the upper bits. Final
    // bytes 01 02 after six zeros give 0x102 = 258.
    value = (value << 8) | static_cast<unsigned char>(plaintext[i]);
  }
  return value;
}

std::string reply_plaintext(std::uint64_t sequence, reply_status status, std::uint8_t detail) {
  std::string out(reply_payload_size, '\0');
  for (std::size_t i = 0; i < sequence_size; ++i) {
    // Highest byte first, the inverse of read_sequence: the shift runs from 56 at i = 0 down to 0
    // at i = 7.
    out[i] = static_cast<char>(sequence >> (8 * (sequence_size - 1 - i)));
  }
  out[8] = static_cast<char>(status);
  out[9] = static_cast<char>(detail);
  return out;
}

session::session(const void *key, std::size_t key_size, const void *id, std::size_t id_size_given) {
  if (id_size_given != id_size) {
    throw std::runtime_error("Invalid clipboard session ID");
  }
  // Has to precede the derivation, which reads id_ as part of the HMAC message.
  std::memcpy(id_.data(), id, id_size);
  if (key_size != crypto::aes_key_size || !derive(key, key_size, request_label, id_, request_key_) ||
      !derive(key, key_size, reply_label, id_, reply_key_)) {
    // The destructor does not run when a constructor throws, so the keys are wiped here, including
    // a request key made before the reply key failed.
    wipe_keys();
    throw std::runtime_error("Clipboard key derivation failed");
  }
}

session::~session() { wipe_keys(); }

void session::wipe_keys() {
  OPENSSL_cleanse(request_key_.data(), request_key_.size());
  OPENSSL_cleanse(reply_key_.data(), reply_key_.size());
}

std::string session::frame_for(bool reply, std::string_view payload) const {
  // This limit also keeps the size within the int that OpenSSL takes in seal_into.
  if (payload.size() > max_payload_size) {
    throw std::runtime_error("Clipboard payload too large");
  }
  // Nonce, tag and ciphertext space start as zeros and are filled in later. A 10-byte reply
  // payload makes a frame of 48 + 10 = 58 bytes.
  std::string frame(header_size + payload.size(), '\0');
  std::memcpy(frame.data(), (reply ? reply_magic : request_magic).data(), magic_size);
  std::memcpy(frame.data() + magic_size, id_.data(), id_size);
  return frame;
}

std::string session::seal(bool reply, std::string_view payload) const {
  auto frame = frame_for(reply, payload);
  // GCM loses its protection when a nonce repeats under the same key, so every sealed frame draws
  // 12 new random bytes, written at offset 20.
  if (RAND_bytes(reinterpret_cast<unsigned char *>(frame.data()) + aad_size, nonce_size) != 1) {
    throw std::runtime_error("Clipboard nonce creation failed");
  }
  seal_into(reply, payload, frame);
  return frame;
}

std::string session::seal_with_nonce_for_test(bool reply, std::string_view payload, std::string_view nonce) const {
  auto frame = frame_for(reply, payload);
  if (nonce.size() != nonce_size) {
    throw std::runtime_error("Clipboard nonce creation failed");
  }
  std::memcpy(frame.data() + aad_size, nonce.data(), nonce_size);
  seal_into(reply, payload, frame);
  return frame;
}

void session::seal_into(bool reply, std::string_view payload, std::string &frame) const {
  auto *out = reinterpret_cast<unsigned char *>(frame.data());
  const auto &key = reply ? reply_key_ : request_key_;
  crypto::cipher_ctx_t ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The nonce is read from the frame and bytes 0 to 19 are authenticated, so all 32 bytes must be
  // in place before this runs. GCM adds no padding, hence the output is as long as the payload.
  // The tag exists only after the final call and is then written at offset 32.
  const bool ok =
    ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out + aad_size) == 1 &&
    EVP_EncryptUpdate(ctx.get(), nullptr, &written, out, aad_size) == 1 &&
    EVP_EncryptUpdate(ctx.get(), out + header_size, &written, bytes(payload), static_cast<int>(payload.size())) == 1 &&
    EVP_EncryptFinal_ex(ctx.get(), out + header_size + written, &final_written) == 1 &&
    static_cast<std::size_t>(written + final_written) == payload.size() &&
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out + aad_size + nonce_size) == 1;
  if (!ok) {
    OPENSSL_cleanse(frame.data(), frame.size());
    throw std::runtime_error("Clipboard encryption failed");
  }
}

std::optional<secret_bytes_t> session::open_request(std::string_view frame) const {
  // The framing test comes first because it guarantees that the 16 id bytes at offset 4 are there
  // to compare.
  if (!request_framing_ok(frame) || CRYPTO_memcmp(frame.data() + magic_size, id_.data(), id_size) != 0) {
    return std::nullopt;
  }
  // Ciphertext and plaintext have the same length. The smallest allowed frame leaves 56 - 48 = 8
  // bytes, exactly a sequence number with empty text.
  secret_bytes_t plain(frame.size() - header_size);
  if (!decrypt(request_key_, frame, plain)) {
    return std::nullopt;  // plain wipes itself
  }
  if (plain.size() < sequence_size) {
    throw std::runtime_error("Invalid clipboard sequence");
  }
  return plain;
}

bool session::take_sequence(std::uint64_t sequence) {
  // Gaps are allowed but going back is not: after 5, both 3 and 5 are refused and 6 is taken. A
  // refusal leaves last_sequence as it was.
  if (sequence == 0 || sequence <= last_sequence) {
    return false;
  }
  last_sequence = sequence;
  return true;
}

} // namespace clipboard
