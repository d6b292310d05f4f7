// VA-API encode devices: what a capture display hands the video pipeline for
// the "vaapi" encoder family. A device joins, on one render node, a GBM device
// with an EGL display and context, FFmpeg's VAAPI device context (made on a
// duplicate of the same descriptor, through the device's `data` hook), and the
// OpenGL colour converter that draws each captured picture into the encoder's
// exported surface.
//
//   auto device = va::make_avcodec_encode_device_full_frame(1920, 1080, false);
//
// Threads: a device is used only on the thread that made it (its EGL context
// is current there). va::validate opens a display of its own and runs anywhere.
#pragma once

#include "src/platform/encode_device.h"

#include <memory>

namespace va {

// A device on the render node `render_fd`, which it takes: on return the
// caller's variable holds -1, whether or not a device came back. vram: the
// device converts DMA-BUF pictures (egl::img_descriptor_t) cropped at the
// offsets; otherwise pictures in system memory (the offsets are ignored).
// Null when GBM, EGL or the context cannot be had (each reason logged).
std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, int &render_fd,
                                                                          int offset_x, int offset_y, bool vram);

// The same on the render node of platf::get_render_device_path, opened here;
// null with "Couldn't open <path>: <reason>" when it cannot be opened.
std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device_on_render_node(int width, int height,
                                                                                        int offset_x, int offset_y,
                                                                                        bool vram);

// make_avcodec_encode_device_on_render_node at offsets 0, 0.
std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device_full_frame(int width, int height,
                                                                                    bool vram);

// Whether VA-API on this DRM descriptor (not taken) encodes what streams ask
// for: H.264 Main, and HEVC Main and Main 10 as the offered HEVC mode wants.
bool validate(int drm_fd);

} // namespace va
