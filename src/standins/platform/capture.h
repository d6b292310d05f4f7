// What the platform layer calls of capture back-ends that are not built yet.
// Each answers with the value the real one gives when it has nothing to offer;
// each later back-end replaces its entry here with the real call. Below
// vt_platform, so only the seams are used.
#pragma once

#include "src/platform/display.h"
#include "src/video/config.h"

#include <memory>
#include <string>
#include <vector>

namespace standins {

// KMS capture: it lists no output, so discovery never records it and its
// factory is never reached.
std::vector<std::string> kms_display_names(platf::mem_type_e mem_type);
std::shared_ptr<platf::display_t> kms_display(platf::mem_type_e mem_type, const std::string &display_name,
                                              const video::config_t &config);

} // namespace standins
