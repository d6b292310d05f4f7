// Parameter-set replacement over arbitrary frames: byte 0 is the old bytes'
// length, byte 1 the new bytes' length, byte 2 picks HEVC for the by-type
// walk; then come the old bytes, the new bytes and the frame.
#include "src/streaming/replace_nal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  const std::size_t old_size = data[0] % 64, new_size = data[1] % 64;
  const bool hevc = data[2] & 1;
  const int type = data[2] >> 1;
  stream::byte_view_t rest(data + 3, size - 3);
  if (rest.size() < old_size + new_size) {
    return 0;
  }
  const auto old_bytes = rest.first(old_size);
  const auto new_bytes = rest.subspan(old_size, new_size);
  const auto frame = rest.subspan(old_size + new_size);

  const auto replaced = stream::replace_nal(frame, old_bytes, new_bytes);
  // A replacement removes at most the frame and adds at most the new bytes
  // and one length field.
  if (replaced.size() > frame.size() + new_bytes.size() + 4) {
    std::abort();
  }
  if (auto by_type = stream::replace_nal_by_type(frame, hevc, type, new_bytes)) {
    if (by_type->size() > frame.size() + new_bytes.size() + 4) {
      std::abort();
    }
  }
  return 0;
}
