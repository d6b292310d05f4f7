// What the platform layer and its capture back-ends call of capture back-ends
// and GPU encode devices that are not built yet. Each answers with the value
// the real one gives when it has nothing to offer; each later back-end replaces
// its entry here with the real call. Below vt_platform, so only the seams are used.
#pragma once

#include "src/platform/display.h"
#include "src/video/config.h"

#include <memory>
#include <string>
#include <vector>

namespace standins {

// Capture back-ends not built yet: none lists an output, so discovery never
// records them and their factories are never reached.
std::vector<std::string> wl_display_names();
std::vector<std::string> kms_display_names(platf::mem_type_e mem_type);
std::shared_ptr<platf::display_t> wl_display(platf::mem_type_e mem_type, const std::string &display_name,
                                             const video::config_t &config);
std::shared_ptr<platf::display_t> kms_display(platf::mem_type_e mem_type, const std::string &display_name,
                                              const video::config_t &config);

// The VA-API encode device for system-memory pictures: none yet, so such a
// display cannot feed the VA-API encoders.
std::unique_ptr<platf::avcodec_encode_device_t> va_make_avcodec_encode_device_full_frame(int width, int height,
                                                                                        bool vram);

} // namespace standins
