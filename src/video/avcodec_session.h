// FFmpeg encode sessions: making the encode device and the session for a
// display and a client configuration, encoding a converted frame, and the
// packets the encoder returns, posted to "video_packets". Internal to the
// video folder (it names FFmpeg types).
#pragma once

#include "src/core/mail.h"
#include "src/platform/display.h"
#include "src/video/cbs.h"
#include "src/video/config.h"
#include "src/video/encode_session.h"
#include "src/video/encoder.h"
#include "src/video/ffmpeg_util.h"
#include "src/video/packet.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace video {

// One packet returned by an FFmpeg encoder; owns its AVPacket.
struct packet_raw_avcodec : packet_raw_t {
  // Empty when the AVPacket cannot be allocated.
  static std::unique_ptr<packet_raw_avcodec> make();
  ~packet_raw_avcodec() override;

  bool is_idr() override { return (av_packet->flags & AV_PKT_FLAG_KEY) != 0; }
  std::int64_t frame_index() override { return av_packet->pts; }
  std::uint8_t *data() override { return av_packet->data; }
  std::int64_t data_size() override { return av_packet->size; }

  AVPacket *av_packet = nullptr;

private:
  packet_raw_avcodec() = default;
};

// Which parameter-set rewrite the session still has to make on its next packet.
enum inject_e : int {
  inject_none = 0,
  inject_h264_sps = 1,
  inject_hevc_vps_sps = 2,
};

struct avcodec_encode_session_t : encode_session_t {
  avcodec_encode_session_t(avcodec_ctx_t ctx, std::unique_ptr<platf::avcodec_encode_device_t> device, int inject)
      : avcodec_ctx(std::move(ctx)), device(std::move(device)), inject(inject) {}
  // Drains the encoder, closes it, then destroys the device.
  ~avcodec_encode_session_t() override;

  int convert(platf::img_t &img) override;
  // With a software device (no hardware frames): its spare input frame.
  bool start_converting_ahead() override;
  int convert_ahead(platf::img_t &img) override;
  void take_converted() override;
  void request_idr_frame() override;
  void request_normal_frame() override;
  // Cannot invalidate references: logs that and asks for a key frame instead.
  void invalidate_ref_frames(std::int64_t first, std::int64_t last) override;

  // Adds replacement entries (old, new): packets made from now on point to a
  // new list holding copies of all entries so far; earlier packets keep theirs.
  void append_replacements(std::initializer_list<const cbs::nal_t *> nals);

  avcodec_ctx_t avcodec_ctx;
  std::unique_ptr<platf::avcodec_encode_device_t> device;  // its frame is the encoder's input
  // What every packet of the session points to; never changed once shared.
  std::shared_ptr<const packet_raw_t::replacements_t> replacements;
  cbs::nal_t sps;
  cbs::nal_t vps;
  int inject = inject_none;
};

// The rate control of a session: the encoder's bit rate in bit/s, and its
// rate-control buffer in bits unless the family sets none. 64-bit throughout;
// frame rates of 0 or 1 divide by 1 and the buffer is clamped to an int.
struct rate_control_t {
  std::int64_t bit_rate = 0;
  std::optional<int> rc_buffer_size;
};
rate_control_t rate_control(const encoder_t &encoder, const config_t &config, int slices);

// The colour space and encode device for a display and a configuration;
// empty when the display has none or the family cannot encode 4:4:4.
std::unique_ptr<platf::encode_device_t> make_encode_device(platf::display_t &disp, const encoder_t &encoder,
                                                           const config_t &config);

// An opened encoder owning `device`; empty on failure (logged). width and
// height are the display's capture size.
std::unique_ptr<encode_session_t> make_encode_session(platf::display_t &disp, const encoder_t &encoder,
                                                      const config_t &config, int width, int height,
                                                      std::unique_ptr<platf::encode_device_t> device);
std::unique_ptr<avcodec_encode_session_t> make_avcodec_encode_session(
  platf::display_t &disp, const encoder_t &encoder, const config_t &config, int width, int height,
  std::unique_ptr<platf::avcodec_encode_device_t> encode_device);

using packet_queue_t = safe::mail_raw_t::queue_t<mail::video_packet_t>;

// Sends the session's converted input frame as frame `frame_index` and posts
// every packet the encoder returns, naming `channel_data`. 0 on success
// (also when no packet is ready yet), negative on failure; -1 for a session
// that is not an FFmpeg one.
int encode(std::int64_t frame_index, encode_session_t &session, const packet_queue_t &packets,
           const std::weak_ptr<void> &channel_data,
           std::optional<std::chrono::steady_clock::time_point> frame_timestamp);

} // namespace video
