// Owning handles and small helpers for the FFmpeg objects of the video folder.
#pragma once

#include "src/core/utility.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <string>

namespace video {

inline void free_frame(AVFrame *frame) {
  av_frame_free(&frame);
}
inline void free_codec_ctx(AVCodecContext *ctx) {
  avcodec_free_context(&ctx);
}
inline void free_dict(AVDictionary *dict) {
  av_dict_free(&dict);
}
inline void free_packet(AVPacket *packet) {
  av_packet_free(&packet);
}

using frame_t = util::uniq_ptr<AVFrame, free_frame>;
using avcodec_ctx_t = util::uniq_ptr<AVCodecContext, free_codec_ctx>;
using sws_t = util::uniq_ptr<SwsContext, sws_freeContext>;

// FFmpeg's text for an error code.
inline std::string av_err_str(int error) {
  char text[64] = {};
  av_strerror(error, text, sizeof(text));
  return text;
}

} // namespace video
