// Empty parameter-set results until the bitstream reader lands: every
// operation reports that it found nothing to rewrite.
#include "src/video/cbs.h"

namespace cbs {

nal_t make_sps_h264(const AVCodecContext *, const AVPacket *) {
  return {};
}

hevc_t make_sps_hevc(const AVCodecContext *, const AVPacket *) {
  return {};
}

std::optional<nal_t> make_sps_hevc_crop(const AVCodecContext *, const AVPacket *) {
  return std::nullopt;
}

bool validate_sps(const AVPacket *, int) {
  return false;
}

std::optional<conformance_window_t> conformance_window_offsets(int, int, int, int, int, bool) {
  return std::nullopt;
}

} // namespace cbs
