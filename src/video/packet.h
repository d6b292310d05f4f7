// One encoded frame on its way from an encode session to the video sender,
// handed over as std::unique_ptr<video::packet_raw_t> through the process
// mail queue "video_packets" (mail::video_packets).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace video {

struct packet_raw_t {
  // In a key-frame packet the sender sends new_bytes where old_bytes stands.
  struct replace_t {
    std::string_view old_bytes;
    std::string_view new_bytes;
  };
  using replacements_t = std::vector<replace_t>;

  virtual ~packet_raw_t() = default;

  virtual bool is_idr() = 0;
  virtual std::int64_t frame_index() = 0;
  virtual std::uint8_t *data() = 0;
  virtual std::int64_t data_size() = 0;

  // Empty, or a list that never changes once a packet points to it; the
  // pointer keeps the list and the bytes its views name alive for as long as
  // the packet lives, also after the session that made it has ended.
  std::shared_ptr<const replacements_t> replacements;
  // The session the packet belongs to, as the caller of video::encode named it.
  // Held weakly: a queued packet never keeps an ended session alive, and the
  // sender drops a packet whose session is gone.
  std::weak_ptr<void> channel_data;
  // Encoded right after a reference-frame invalidation (never set by FFmpeg sessions).
  bool after_ref_frame_invalidation = false;
  // Capture time of the image the packet came from; empty for a repeated frame.
  std::optional<std::chrono::steady_clock::time_point> frame_timestamp;
};

} // namespace video
