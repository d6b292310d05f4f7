// Clipboard sessions and their sealed frames.
//
// A paired client puts text on the host's clipboard by sending one request
// frame per text; the host answers with one reply frame. Every frame is
//
//   offset  size  field
//        0     4  magic: "KCB1" request (client to host), "KCA1" reply
//        4    16  session id, in clear so the host finds the session first
//       20    12  nonce, fresh for every frame (the GCM IV)
//       32    16  GCM tag
//       48     n  AES-256-GCM ciphertext of the n-byte plaintext
//
// with bytes 0..19 as additional authenticated data. A request's plaintext is
// an 8-byte big-endian sequence number and the UTF-8 text (at most 1 MiB, no
// NUL); a reply's is the request's sequence number, a status byte and a detail
// byte, so a reply frame is always 58 bytes.
//
// The two keys of a session (one per direction) are HMAC-SHA256 under the
// client's 16-byte launch key over a direction label followed by the session
// id. The labels are constants of the protocol, shared with every client.
//
// Nothing here writes to the log: frames carry clipboard text.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clipboard {

inline constexpr std::string_view request_magic = "KCB1";
inline constexpr std::string_view reply_magic = "KCA1";

// Labels of the key derivation (30 and 31 ASCII bytes).
inline constexpr std::string_view request_label = "vantorel clipboard request key";
inline constexpr std::string_view reply_label = "vantorel clipboard response key";
static_assert(request_label.size() == 30 && reply_label.size() == 31);

inline constexpr std::size_t magic_size = 4;
inline constexpr std::size_t id_size = 16;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t header_size = magic_size + id_size + nonce_size + tag_size;  // 48
inline constexpr std::size_t aad_size = magic_size + id_size;                            // 20
inline constexpr std::size_t sequence_size = 8;
inline constexpr std::size_t max_text_size = 1048576;
inline constexpr std::size_t max_payload_size = max_text_size + sequence_size;
inline constexpr std::size_t min_request_frame_size = header_size + sequence_size;  // 56
inline constexpr std::size_t max_request_frame_size = header_size + max_payload_size;  // 1,048,632
inline constexpr std::size_t reply_payload_size = sequence_size + 2;
inline constexpr std::size_t reply_frame_size = header_size + reply_payload_size;  // 58

// The status byte of a reply.
enum class reply_status : std::uint8_t {
  applied = 0,           // on the clipboard; detail: the helper's READY number
  failed = 1,            // the helper failed or the work was abandoned
  unsupported = 2,       // no helper, or it cannot reach a clipboard
  too_many_helpers = 3,  // too many earlier helpers still alive
  stale_sequence = 4,    // sequence number 0 or not above the last accepted one
  invalid_text = 5,      // too long, not well-formed UTF-8, or holding NUL
};

// A session's `state`.
inline constexpr std::int32_t state_opened = 0;
inline constexpr std::int32_t state_active = 1;
inline constexpr std::int32_t state_closed = 2;

// Bytes that are wiped when they go (a decrypted request).
class secret_bytes_t {
public:
  secret_bytes_t() = default;
  explicit secret_bytes_t(std::size_t size) : bytes_(size, '\0') {}
  secret_bytes_t(secret_bytes_t &&other) noexcept;
  secret_bytes_t &operator=(secret_bytes_t &&other) noexcept;
  secret_bytes_t(const secret_bytes_t &) = delete;
  secret_bytes_t &operator=(const secret_bytes_t &) = delete;
  ~secret_bytes_t() { wipe(); }

  void wipe();
  std::string_view view() const { return bytes_; }
  char *data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void resize(std::size_t size) { bytes_.resize(size); }

private:
  std::string bytes_;
};

// True when a request frame has an allowed length and the request magic. Reads
// nothing else, so it is safe on any bytes.
bool request_framing_ok(std::string_view frame);

// The text rule: at most 1 MiB of well-formed UTF-8 (RFC 3629: shortest
// forms, no surrogates, nothing above U+10FFFF) without a NUL byte. The empty
// text passes.
bool text_acceptable(std::string_view text);

// The sequence number at the start of an opened request (the caller made sure
// of the 8 bytes).
std::uint64_t read_sequence(std::string_view plaintext);

// The 10-byte reply plaintext.
std::string reply_plaintext(std::uint64_t sequence, reply_status status, std::uint8_t detail);

// One clipboard session, shared by the streaming session that owns it and a
// request in progress; the service's table holds it weakly.
class session {
public:
  using key_t = std::array<std::uint8_t, 32>;

  // Throws std::runtime_error "Invalid clipboard session ID" when id is not 16
  // bytes (checked first) and "Clipboard key derivation failed" when key is not
  // 16 bytes or HMAC fails; both keys are wiped before the exception leaves.
  session(const void *key, std::size_t key_size, const void *id, std::size_t id_size);
  ~session();
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  // A "KCB1" frame under request_key (reply false) or a "KCA1" frame under
  // reply_key (reply true), with a fresh random nonce. Throws
  // std::runtime_error "Clipboard payload too large" above 1 MiB + 8 bytes,
  // "Clipboard nonce creation failed" or "Clipboard encryption failed".
  // Any thread.
  std::string seal(bool reply, std::string_view payload) const;
  // The same with a given 12-byte nonce, for known-answer tests only.
  std::string seal_with_nonce_for_test(bool reply, std::string_view payload, std::string_view nonce) const;

  // The plaintext of a request frame, or nothing when the frame is refused:
  // wrong length or magic (checked before anything else), another session's
  // id (constant-time), or a frame that does not authenticate. Any thread.
  std::optional<secret_bytes_t> open_request(std::string_view frame) const;

  // The sequence rule: true (and the number taken) when the number is above
  // every number accepted before. Service thread only.
  bool take_sequence(std::uint64_t sequence);

  std::string_view id() const { return {reinterpret_cast<const char *>(id_.data()), id_.size()}; }
  const key_t &request_key() const { return request_key_; }
  const key_t &reply_key() const { return reply_key_; }

  // 0 opened, 1 active (requests admitted), 2 closed. Changed by the
  // streaming session and the service from their own threads.
  std::atomic<std::int32_t> state{state_opened};

  // The highest sequence number accepted; 0 at creation. Service thread only.
  std::uint64_t last_sequence = 0;

private:
  void wipe_keys();
  // Seals into a frame whose nonce is already in place.
  void seal_into(bool reply, std::string_view payload, std::string &frame) const;
  std::string frame_for(bool reply, std::string_view payload) const;

  std::array<std::uint8_t, id_size> id_{};
  key_t request_key_{};
  key_t reply_key_{};
};

} // namespace clipboard
