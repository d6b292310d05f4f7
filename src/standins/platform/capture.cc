#include "src/standins/platform/capture.h"

namespace standins {

std::vector<std::string> nvfbc_display_names() {
  return {};
}

std::shared_ptr<platf::display_t> nvfbc_display(platf::mem_type_e, const std::string &, const video::config_t &) {
  return nullptr;
}

std::unique_ptr<platf::avcodec_encode_device_t> cuda_make_avcodec_encode_device(int, int, bool) {
  return nullptr;
}

std::unique_ptr<platf::avcodec_encode_device_t> cuda_make_avcodec_gl_encode_device(int, int, int, int) {
  return nullptr;
}

} // namespace standins
