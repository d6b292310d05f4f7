// The CUDA encode devices on the kernel (toolkit builds only): cuda_t binds
// the encoder's NV12 CUDA frame and owns the stream shared with the encoder;
// cuda_ram_t uploads pictures from system memory, cuda_vram_t converts
// pictures already in CUDA memory (img_t, the NvFBC back-end's). One thread
// drives a device: the encoding thread of its session.
#pragma once

#include "src/core/utility.h"
#include "src/platform/encode_device.h"
#include "src/platform/linux/capture/nvfbc/cuda_runtime.h"
#include "src/platform/linux/graphics/egl.h"

#include <optional>

namespace cuda {

// A captured picture in CUDA memory: `data` stays null.
struct img_t : platf::img_t {
  tex_t tex;
};

class cuda_t : public platf::avcodec_encode_device_t {
public:
  cuda_t(int width, int height);
  ~cuda_t() override;

  // Binds the frame to the NV12 frames context and, on 0, takes it (on -1
  // the caller keeps it); a further call frees the frame held so far and
  // renews the stream and the converter.
  int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
  // Loads the colour space and clears the whole frame to its black once.
  void apply_colorspace() override;

protected:
  // Everything set_frame does but taking the frame; 0 or -1.
  int bind(AVFrame *frame, AVBufferRef *hw_frames_ctx);
  // Takes the frame bound last: from here on the device frees it.
  void take(AVFrame *frame);
  int convert_texture(const tex_t &tex);

  int width_;
  int height_;
  bool scaled_ = false;

private:
  // Declared so that the colour matrix goes first, then the frame, then the stream.
  stream_t stream_;
  util::uniq_ptr<AVFrame, platf::free_frame> held_;
  std::optional<sws_t> sws_;
};

class cuda_ram_t : public cuda_t {
public:
  using cuda_t::cuda_t;
  int convert(platf::img_t &img) override;
  int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;

private:
  tex_t tex_;
};

class cuda_vram_t : public cuda_t {
public:
  using cuda_t::cuda_t;
  // The image must be a cuda::img_t.
  int convert(platf::img_t &img) override;
};

} // namespace cuda
