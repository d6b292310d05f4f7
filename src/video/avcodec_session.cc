// Encoding with an opened FFmpeg session and the packets it posts.
#include "src/video/avcodec_session.h"

#include "src/core/logging.h"
#include "src/video/software_encode_device.h"

#include <cstring>
#include <vector>

namespace video {

std::unique_ptr<packet_raw_avcodec> packet_raw_avcodec::make() {
  std::unique_ptr<packet_raw_avcodec> packet{new packet_raw_avcodec};
  packet->av_packet = av_packet_alloc();
  if (!packet->av_packet) {
    return nullptr;
  }
  return packet;
}

packet_raw_avcodec::~packet_raw_avcodec() {
  av_packet_free(&av_packet);
}

avcodec_encode_session_t::~avcodec_encode_session_t() {
  if (avcodec_ctx && avcodec_send_frame(avcodec_ctx.get(), nullptr) == 0) {
    AVPacket *packet = av_packet_alloc();
    while (packet && avcodec_receive_packet(avcodec_ctx.get(), packet) == 0) {
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  avcodec_ctx.reset();
  device.reset();
  vps = {};
  sps = {};
  replacements.reset();
}

int avcodec_encode_session_t::convert(platf::img_t &img) {
  return device ? device->convert(img) : -1;
}

// x264 and x265 copy the input picture when a frame is sent, so the frame
// sent last may take the next image while the encoder works on the other.
bool avcodec_encode_session_t::start_converting_ahead() {
  auto *software = dynamic_cast<avcodec_software_encode_device_t *>(device.get());
  return software && (software->spare_frame || software->make_spare());
}

int avcodec_encode_session_t::convert_ahead(platf::img_t &img) {
  auto *software = dynamic_cast<avcodec_software_encode_device_t *>(device.get());
  return software ? software->convert_into_spare(img) : -1;
}

void avcodec_encode_session_t::take_converted() {
  if (auto *software = dynamic_cast<avcodec_software_encode_device_t *>(device.get())) {
    software->take_spare();
  }
}

// FFmpeg 5.1 marks a requested key frame with key_frame and the picture type.
void avcodec_encode_session_t::request_idr_frame() {
  if (device && device->frame) {
    device->frame->key_frame = 1;
    device->frame->pict_type = AV_PICTURE_TYPE_I;
  }
}

void avcodec_encode_session_t::request_normal_frame() {
  if (device && device->frame) {
    device->frame->key_frame = 0;
    device->frame->pict_type = AV_PICTURE_TYPE_NONE;
  }
}

void avcodec_encode_session_t::invalidate_ref_frames(std::int64_t, std::int64_t) {
  BOOST_LOG(logging::error) << "Encoder doesn't support reference frame invalidation";
  request_idr_frame();
}

namespace {

// A list of replacements that owns the bytes its views name.
struct replacement_store_t {
  std::vector<util::buffer_t<std::uint8_t>> bytes;
  packet_raw_t::replacements_t list;
};

util::buffer_t<std::uint8_t> copy_of(const std::uint8_t *data, std::size_t size) {
  util::buffer_t<std::uint8_t> copy(size);
  if (size) {
    std::memcpy(copy.data(), data, size);
  }
  return copy;
}

std::string_view view_of(const util::buffer_t<std::uint8_t> &buffer) {
  return {reinterpret_cast<const char *>(buffer.data()), buffer.size()};
}

} // namespace

void avcodec_encode_session_t::append_replacements(std::initializer_list<const cbs::nal_t *> nals) {
  auto store = std::make_shared<replacement_store_t>();
  auto keep = [&](std::string_view bytes) {
    store->bytes.push_back(copy_of(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
  };
  if (replacements) {
    for (const auto &entry : *replacements) {
      keep(entry.old_bytes);
      keep(entry.new_bytes);
    }
  }
  for (const auto *nal : nals) {
    keep(view_of(nal->old_nal));
    keep(view_of(nal->new_nal));
  }
  // The views are taken once every buffer is in place; buffers own heap
  // storage, so the vector never moves the bytes under them afterwards.
  for (std::size_t i = 0; i + 1 < store->bytes.size(); i += 2) {
    store->list.push_back({view_of(store->bytes[i]), view_of(store->bytes[i + 1])});
  }
  replacements = std::shared_ptr<const packet_raw_t::replacements_t>(store, &store->list);
}

namespace {

// The parameter-set rewrite a new packet calls for, made once per session
// (for HEVC without VUI rewriting: on the first key frame that needs a crop).
void rewrite_parameter_sets(avcodec_encode_session_t &session, const AVPacket *packet, bool key_frame) {
  AVCodecContext *ctx = session.avcodec_ctx.get();
  if (session.inject != inject_none) {
    if (session.inject == inject_h264_sps) {
      session.sps = cbs::make_sps_h264(ctx, packet);
      session.append_replacements({&session.sps});
    } else {
      auto hevc = cbs::make_sps_hevc(ctx, packet);
      session.vps = std::move(hevc.vps);
      session.sps = std::move(hevc.sps);
      session.append_replacements({&session.vps, &session.sps});
    }
    session.inject = inject_none;
  } else if (key_frame && (!session.replacements || session.replacements->empty()) &&
             ctx->codec_id == AV_CODEC_ID_HEVC) {
    if (auto crop = cbs::make_sps_hevc_crop(ctx, packet)) {
      session.sps = std::move(*crop);
      session.append_replacements({&session.sps});
    }
  }
}

} // namespace

int encode(std::int64_t frame_index, encode_session_t &base, const packet_queue_t &packets,
           const std::weak_ptr<void> &channel_data,
           std::optional<std::chrono::steady_clock::time_point> frame_timestamp) {
  auto *session = dynamic_cast<avcodec_encode_session_t *>(&base);
  if (!session || !session->avcodec_ctx || !session->device || !session->device->frame) {
    return -1;
  }
  AVCodecContext *ctx = session->avcodec_ctx.get();
  AVFrame *frame = session->device->frame;

  frame->pts = frame_index;
  if (int err = avcodec_send_frame(ctx, frame); err < 0) {
    BOOST_LOG(logging::error) << "Could not send a frame for encoding: " << av_err_str(err);
    return -1;
  }

  while (true) {
    auto packet = packet_raw_avcodec::make();
    if (!packet) {
      BOOST_LOG(logging::error) << "Could not allocate a packet";
      return AVERROR(ENOMEM);
    }
    int err = avcodec_receive_packet(ctx, packet->av_packet);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) {
      return 0;
    }
    if (err < 0) {
      return err;
    }

    bool key_frame = packet->is_idr();
    if (key_frame) {
      BOOST_LOG(logging::debug) << "Frame " << frame_index << ": IDR Keyframe (AV_FRAME_FLAG_KEY)";
    }
    // Only the requested frame's own packet can tell: an encoder with frame
    // threads returns earlier frames while the request is still set.
    if (frame->key_frame && packet->av_packet->pts == frame_index && !key_frame) {
      BOOST_LOG(logging::error) << "Encoder did not produce IDR frame when requested!";
    }
    rewrite_parameter_sets(*session, packet->av_packet, key_frame);

    if (packet->av_packet->pts == frame_index) {
      packet->frame_timestamp = frame_timestamp;
    }
    packet->replacements = session->replacements;
    packet->channel_data = channel_data;
    packets->raise(std::move(packet));
  }
}

} // namespace video
