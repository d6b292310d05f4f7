// The process mail hub and the ten mail ids.
//
// Each id is a typed constant: its text, its kind (event or queue) and its
// element type, so that `hub->queue(mail::video_packets)` is a
// `safe::mail_raw_t::queue_t<std::unique_ptr<video::packet_raw_t>>` at compile
// time and a mismatched use does not compile. An unknown id cannot be named.
//
// Element types of other subsystems are only declared here; naming an id does
// not instantiate its primitive, so this header compiles without them. Asking a
// hub for such an id needs the element type complete.
#pragma once

#include "src/core/safe.h"
#include "src/core/utility.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace video {
struct packet_raw_t;
struct hdr_info_raw_t;
} // namespace video

namespace input {
struct touch_port_t;
} // namespace input

namespace platf {
struct gamepad_feedback_msg_t;
} // namespace platf

namespace mail {

// The process hub, made at the start of main and destroyed at process exit.
// Each streaming session makes a hub of its own with make_hub().
extern std::shared_ptr<safe::mail_raw_t> hub;

// A new hub owned by a shared pointer.
[[nodiscard]] std::shared_ptr<safe::mail_raw_t> make_hub();

using video_packet_t = std::unique_ptr<video::packet_raw_t>;
using hdr_info_t = std::unique_ptr<video::hdr_info_raw_t>;
// The producing session (type-erased, held weakly so a queued packet never
// keeps an ended session alive nor reads one that is gone) and the encoded bytes.
using audio_packet_t = std::pair<std::weak_ptr<void>, util::buffer_t<std::uint8_t>>;
// First and last frame number to invalidate.
using frame_range_t = std::pair<std::int64_t, std::int64_t>;

// On mail::hub the process shutdown signal; on a session's hub that session's.
inline constexpr event_id_t<bool> shutdown{"shutdown"};
// The end of the streaming broadcast threads.
inline constexpr event_id_t<bool> broadcast_shutdown{"broadcast_shutdown"};
// Encoded video, encoder to the video broadcast thread.
inline constexpr queue_id_t<video_packet_t> video_packets{"video_packets"};
// Encoded audio, to the audio broadcast thread.
inline constexpr queue_id_t<audio_packet_t> audio_packets{"audio_packets"};
// Display index asked for by the client.
inline constexpr event_id_t<int> switch_display{"switch_display"};
// Mapping of absolute input to the captured picture.
inline constexpr event_id_t<input::touch_port_t> touch_port{"touch_port"};
// Request for a key frame.
inline constexpr event_id_t<bool> idr{"idr"};
// Reference-frame invalidation request.
inline constexpr event_id_t<frame_range_t> invalidate_ref_frames{"invalidate_ref_frames"};
// Rumble, trigger, motion and LED feedback from virtual gamepads to the control stream.
inline constexpr queue_id_t<platf::gamepad_feedback_msg_t> gamepad_feedback{"gamepad_feedback"};
// HDR state and metadata, encoder to the control stream.
inline constexpr event_id_t<hdr_info_t> hdr{"hdr"};

} // namespace mail
