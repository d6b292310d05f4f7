// The KMS capture back-end as the display factory sees it: the capturable
// planes' names and the factory that makes a display for one of them. No DRM
// types here.
#pragma once

#include "src/platform/display.h"
#include "src/video/config.h"

#include <memory>
#include <string>
#include <vector>

namespace platf {

// "0", "1", ...: one name per plane that scans out a readable framebuffer on
// a readable CRTC, over every card under /dev/dri. With cuda only NVIDIA cards
// count (others too when the encoder setting is "nvenc"). Empty without
// /dev/dri or GBM, or when no plane can be read. Also records the monitors'
// places for the displays made afterwards.
std::vector<std::string> kms_display_names(mem_type_e mem_type);

// A display on the plane of that number (empty name: plane 0): one that hands
// out the planes' DMA-BUFs for vaapi, cuda and unknown when the card can feed
// such an encoder, else one that reads the pixels back into system memory.
// Empty on failure.
std::shared_ptr<display_t> kms_display(mem_type_e mem_type, const std::string &display_name,
                                       const video::config_t &config);

} // namespace platf
