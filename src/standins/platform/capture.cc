#include "src/standins/platform/capture.h"

namespace standins {

std::vector<std::string> wl_display_names() {
  return {};
}

std::vector<std::string> kms_display_names(platf::mem_type_e) {
  return {};
}

std::shared_ptr<platf::display_t> wl_display(platf::mem_type_e, const std::string &, const video::config_t &) {
  return nullptr;
}

std::shared_ptr<platf::display_t> kms_display(platf::mem_type_e, const std::string &, const video::config_t &) {
  return nullptr;
}

std::unique_ptr<platf::avcodec_encode_device_t> va_make_avcodec_encode_device_full_frame(int, int, bool) {
  return nullptr;
}

} // namespace standins
