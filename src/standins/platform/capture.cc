#include "src/standins/platform/capture.h"

namespace standins {

std::vector<std::string> kms_display_names(platf::mem_type_e) {
  return {};
}

std::shared_ptr<platf::display_t> kms_display(platf::mem_type_e, const std::string &, const video::config_t &) {
  return nullptr;
}

} // namespace standins
