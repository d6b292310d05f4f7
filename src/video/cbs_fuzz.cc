// The parameter-set reader over arbitrary packets. Input: eight bytes of
// stream settings, then the packet:
//   [0] bit 0: HEVC, else H.264
//   [1..2] width, [3..4] height (little-endian), [5] refs,
//   [6] colour primaries, [7] transfer characteristics (matrix and range follow from them),
//   each taken modulo the number of FFmpeg's values
// Besides not crashing, every parameter set written must read back and be
// written again byte for byte.
#include "src/core/logging.h"
#include "src/video/cbs.h"
#include "src/video/cbs_bits.h"
#include "src/video/cbs_h264.h"
#include "src/video/cbs_h265.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

template <class Context, class Write>
void expect_stable(const util::buffer_t<std::uint8_t> &nal, Write write) {
  if (nal.size() == 0) {
    return;
  }
  Context ctx;
  std::vector<std::uint8_t> again;
  try {
    for (const auto unit : cbs::bits::split_annexb({nal.data(), nal.size()})) {
      read_unit(ctx, unit, 0);
    }
    again = write(ctx);
  } catch (const cbs::bits::syntax_error_t &) {
    std::abort();  // we wrote something we cannot read
  }
  const auto framed = cbs::bits::frame_unit(again);
  if (framed.size() != nal.size() || !std::equal(framed.begin(), framed.end(), nal.begin())) {
    std::abort();
  }
}

std::vector<std::uint8_t> h264_sps(cbs::h264::context_t &ctx) {
  for (const auto &sps : ctx.sps) {
    if (sps) {
      cbs::h264::context_t out;
      return cbs::h264::write_sps(out, *sps);
    }
  }
  std::abort();
}

std::vector<std::uint8_t> h265_vps(cbs::h265::context_t &ctx) {
  for (const auto &vps : ctx.vps) {
    if (vps) {
      cbs::h265::context_t out;
      return cbs::h265::write_vps(out, *vps);
    }
  }
  std::abort();
}

std::vector<std::uint8_t> h265_sps(cbs::h265::context_t &ctx) {
  for (const auto &sps : ctx.sps) {
    if (sps) {
      cbs::h265::context_t out;
      return cbs::h265::write_sps(out, *sps);
    }
  }
  std::abort();
}

struct codec_ctx_deleter {
  void operator()(AVCodecContext *p) const { avcodec_free_context(&p); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const auto quiet = logging::init(6, "/dev/null", nullptr);
  if (size < 8) {
    return 0;
  }
  std::unique_ptr<AVCodecContext, codec_ctx_deleter> ctx(avcodec_alloc_context3(nullptr));
  ctx->width = data[1] | data[2] << 8;
  ctx->height = data[3] | data[4] << 8;
  ctx->refs = data[5];
  ctx->color_primaries = static_cast<AVColorPrimaries>(data[6] % AVCOL_PRI_NB);
  ctx->color_trc = static_cast<AVColorTransferCharacteristic>(data[7] % AVCOL_TRC_NB);
  ctx->colorspace = static_cast<AVColorSpace>((data[7] ^ data[6]) % AVCOL_SPC_NB);
  ctx->color_range = data[6] & 1 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;

  // A copy with exactly the packet's size, so reading past it shows up.
  std::vector<std::uint8_t> bytes(data + 8, data + size);
  AVPacket *packet = av_packet_alloc();
  packet->data = bytes.empty() ? nullptr : bytes.data();
  packet->size = static_cast<int>(bytes.size());

  if (data[0] & 1) {
    const auto hevc = cbs::make_sps_hevc(ctx.get(), packet);
    expect_stable<cbs::h265::context_t>(hevc.vps.new_nal, h265_vps);
    expect_stable<cbs::h265::context_t>(hevc.vps.old_nal, h265_vps);
    expect_stable<cbs::h265::context_t>(hevc.sps.new_nal, h265_sps);
    expect_stable<cbs::h265::context_t>(hevc.sps.old_nal, h265_sps);
    if (const auto crop = cbs::make_sps_hevc_crop(ctx.get(), packet)) {
      expect_stable<cbs::h265::context_t>(crop->new_nal, h265_sps);
      expect_stable<cbs::h265::context_t>(crop->old_nal, h265_sps);
    }
    cbs::validate_sps(packet, 173);
  } else {
    const auto nal = cbs::make_sps_h264(ctx.get(), packet);
    expect_stable<cbs::h264::context_t>(nal.new_nal, h264_sps);
    expect_stable<cbs::h264::context_t>(nal.old_nal, h264_sps);
    cbs::validate_sps(packet, 27);
  }
  av_packet_free(&packet);
  return 0;
}
