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

// Capture back-ends other than X11, Wayland and KMS: none lists an output, so
// discovery never records them and their factories are never reached.
std::vector<std::string> nvfbc_display_names();
std::shared_ptr<platf::display_t> nvfbc_display(platf::mem_type_e mem_type, const std::string &display_name,
                                                const video::config_t &config);

// The CUDA encode device for system-memory pictures: none yet, so such a
// display cannot feed the CUDA encoders.
std::unique_ptr<platf::avcodec_encode_device_t> cuda_make_avcodec_encode_device(int width, int height, bool vram);

// The GL-CUDA encode device for DMA-BUF pictures: none yet, so a GPU-memory
// display cannot feed the CUDA encoders.
std::unique_ptr<platf::avcodec_encode_device_t> cuda_make_avcodec_gl_encode_device(int width, int height,
                                                                                  int offset_x, int offset_y);

} // namespace standins
