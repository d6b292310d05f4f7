// Real encoded pictures for tests of the bitstream code: a few frames through
// FFmpeg's libx264 or libx265, and a decode of packets back to frames.
// Header-only; link PkgConfig::LIBAV.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

using bytes_t = std::vector<std::uint8_t>;

// Turns generated pictures into compressed packets and packets back into a summary of what a
// decoder saw. encode_frames() opens the encoder from an encoder_config_t, feeds it gradients from
// fill_frame() and collects the output with drain(). decode_packets() takes such packets in the
// same order and reports counts, size and colour properties in a decoded_t. Both own their FFmpeg
// objects for the length of the call and hand out plain copies, so nothing returned has to be
// freed.
struct encoder_config_t {
  std::string encoder;  // "libx264" or "libx265"
  int width = 0;
  int height = 0;
  AVPixelFormat pix_fmt = AV_PIX_FMT_YUV420P;
  int refs = 0;        // 0: the encoder's default
  std::string params;  // x264-params or x265-params, may be empty
  int frames = 1;
};

// Gives for example "libx264 320x180 yuv420p", with the params appended when there are some.
// pix_fmt has to be a format FFmpeg has a name for.
inline std::string describe(const encoder_config_t &c) {
  return c.encoder + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
         av_get_pix_fmt_name(c.pix_fmt) + (c.params.empty() ? "" : " " + c.params);
}

namespace detail {

// A moving gradient, in range for the format's bit depth.
inline void fill_frame(AVFrame *frame, int index) {
  // Expects a planar format with three planes, as each plane is written one sample per column.
  const auto *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  const int depth = desc->comp[0].depth;
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma sizes round up, so a 321-pixel-wide 4:2:0 frame has 161 chroma columns and the last
    // one is filled too.
    const int w = plane ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
    const int h = plane ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
    for (int y = 0; y < h; ++y) {
      auto *row = frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
      for (int x = 0; x < w; ++x) {
        // The modulo wraps the ramp at the sample range. At x 100, y 50, index 1, plane 1 the sum
        // is 300 + 100 + 7 + 40 = 447: stored as 191 in 8 bits, as 447 in 10. The index term makes
        // successive frames differ.
        const int v = (x * 3 + y * 2 + index * 7 + plane * 40) % (1 << depth);
        if (depth > 8) {
          reinterpret_cast<std::uint16_t *>(row)[x] = static_cast<std::uint16_t>(v);
        } else {
          row[x] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
}

// Takes what the encoder has ready until it returns a nonzero code, such as EAGAIN when it wants
// another frame or EOF after the flush. The bytes are copied because the unref releases the
// packet's buffer.
inline void drain(AVCodecContext *ctx, AVPacket *pkt, std::vector<bytes_t> &out) {
  while (avcodec_receive_packet(ctx, pkt) == 0) {
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
}

} // namespace detail

// The packets of `frames` frames (Annex B, parameter sets in the first
// packet), or nothing when the encoder is missing or refuses the settings.
inline std::optional<std::vector<bytes_t>> encode_frames(const encoder_config_t &c) {
  const AVCodec *codec = avcodec_find_encoder_by_name(c.encoder.c_str());
  if (!codec) {
    return std::nullopt;
  }
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  AVFrame *frame = av_frame_alloc();
  AVPacket *pkt = av_packet_alloc();
  std::optional<std::vector<bytes_t>> result;
  ctx->width = c.width;
  ctx->height = c.height;
  ctx->pix_fmt = c.pix_fmt;
  ctx->time_base = {1, 60};
  ctx->framerate = {60, 1};
  // Far longer than a usual test run, so normally only the first frame is a key frame by interval.
  // Without B-frames, packets come out in display order.
  ctx->gop_size = 600;
  ctx->max_b_frames = 0;
  if (c.refs > 0) {
    ctx->refs = c.refs;
  }
  // Private options have to be set before avcodec_open2(), which is when the encoder library is
  // configured from them.
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  const bool x265 = c.encoder == "libx265";
  const std::string quiet = x265 ? "log-level=error" : "";
  // Options are joined with a colon: for libx265, "keyint=1" becomes "log-level=error:keyint=1".
  // libx264 gets the caller's string alone.
  const std::string params = c.params.empty() ? quiet : (quiet.empty() ? c.params : quiet + ":" + c.params);
  if (!params.empty()) {
    av_opt_set(ctx->priv_data, x265 ? "x265-params" : "x264-params", params.c_str(), 0);
  }
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    frame->format = c.pix_fmt;
    frame->width = c.width;
    frame->height = c.height;
    if (av_frame_get_buffer(frame, 0) == 0) {
      std::vector<bytes_t> packets;
      bool ok = true;
      for (int i = 0; i < c.frames && ok; ++i) {
        // The encoder may still hold a reference to the previous picture; this gives the frame its
        // own buffer in that case, so that drawing does not change a picture in use.
        ok = av_frame_make_writable(frame) == 0;
        detail::fill_frame(frame, i);
        frame->pts = i;
        ok = ok && avcodec_send_frame(ctx, frame) == 0;
        detail::drain(ctx, pkt, packets);
      }
      // A null frame starts the flush, which brings out packets still held back. The result is set
      // only here, so a run that fails midway returns nothing instead of a partial list.
      if (ok && avcodec_send_frame(ctx, nullptr) == 0) {
        detail::drain(ctx, pkt, packets);
        result = std::move(packets);
      }
    }
  }
  // Failures above fall through to here, so one set of frees covers each outcome after the
  // allocations.
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return result;
}

// When no frame comes out, the sizes stay 0 and the colour fields unspecified.
struct decoded_t {
  int frames = 0;
  int width = 0, height = 0;
  AVColorPrimaries color_primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic color_trc = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
  AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
  int errors = 0;  // packets or frames the decoder refused
};

// Decodes the packets with FFmpeg's own decoder; the first frame's properties.
inline decoded_t decode_packets(AVCodecID codec_id, const std::vector<bytes_t> &packets) {
  decoded_t out;
  const AVCodec *codec = avcodec_find_decoder(codec_id);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  AVFrame *frame = av_frame_alloc();
  AVPacket *pkt = av_packet_alloc();
  // Set before opening: the decoder then checks CRCs and bitstream conformance and returns an
  // error where it might otherwise carry on.
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  if (avcodec_open2(ctx, codec, nullptr) != 0) {
    out.errors = 1;
  } else {
    const auto receive = [&] {
      int r;
      // EAGAIN (more input wanted) and EOF (flushed) are the normal ends of this loop; another
      // code counts as an error.
      while ((r = avcodec_receive_frame(ctx, frame)) == 0) {
        if (out.frames++ == 0) {
          out.width = frame->width;
          out.height = frame->height;
          out.color_primaries = frame->color_primaries;
          out.color_trc = frame->color_trc;
          out.colorspace = frame->colorspace;
          out.color_range = frame->color_range;
        }
        // A frame can be delivered although parts of it were damaged; it then counts both as a
        // frame and as an error.
        if (frame->decode_error_flags) {
          ++out.errors;
        }
        av_frame_unref(frame);
      }
      if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
        ++out.errors;
      }
    };
    for (const auto &p : packets) {
      // Allocates the zeroed padding that FFmpeg's decoders may read past the end of the data,
      // which the vector does not provide.
      av_new_packet(pkt, static_cast<int>(p.size()));
      std::copy(p.begin(), p.end(), pkt->data);
      if (avcodec_send_packet(ctx, pkt) != 0) {
        ++out.errors;
      }
      av_packet_unref(pkt);
      // Emptying the decoder after each packet keeps it ready to accept the next one.
      receive();
    }
    // A null packet switches the decoder to draining, so frames it held back for reordering are
    // counted too.
    avcodec_send_packet(ctx, nullptr);
    receive();
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

} // namespace vt::test
