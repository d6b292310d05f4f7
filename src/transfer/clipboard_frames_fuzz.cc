// The clipboard frame reader over arbitrary bytes. The first byte chooses:
//   even: the rest is a request frame for a fixed session; it must be refused
//         (nobody but the key holder makes one that opens) without a crash;
//   odd:  the rest is a request payload sealed for that session; it must open
//         to the same bytes, go through the sequence and text rules, and be
//         refused once any bit the next input byte names is flipped.
#include "src/transfer/clipboard_frames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const clipboard::session &fixed_session() {
  static const std::string key(16, 'k'), id(16, 'i');
  static const clipboard::session s(key.data(), key.size(), id.data(), id.size());
  return s;
}

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
  const auto &s = fixed_session();
  if ((data[0] & 1) == 0) {
    check(!s.open_request(input));
    clipboard::text_acceptable(input);
    return 0;
  }
  std::string payload(input.substr(0, clipboard::max_payload_size));
  if (payload.size() < clipboard::sequence_size) {
    payload.resize(clipboard::sequence_size, '\0');
  }
  const auto frame = s.seal(false, payload);
  const auto opened = s.open_request(frame);
  check(opened && opened->view() == payload);
  clipboard::session fresh(std::string(16, 'k').data(), 16, std::string(16, 'i').data(), 16);
  const auto sequence = clipboard::read_sequence(opened->view());
  check(fresh.take_sequence(sequence) == (sequence != 0));
  clipboard::text_acceptable(opened->view().substr(clipboard::sequence_size));
  auto tampered = frame;
  const std::size_t bit = (payload.size() > 8 ? static_cast<unsigned char>(payload[8]) : 0) % (tampered.size() * 8);
  tampered[bit / 8] = static_cast<char>(tampered[bit / 8] ^ (1 << (bit % 8)));
  check(!s.open_request(tampered));
  return 0;
}
