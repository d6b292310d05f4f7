/*
 * Moves a BGRA picture into a CUDA array and launches the kernel that turns it into NV12. A
 * picture enters a tex_t's array through load_ram or copy_to_array, and convert then hands one of
 * that tex_t's texture objects and the target planes to the launcher. The viewport, scale and
 * block size are worked out once in sws_t::make. It allocates the colour matrix without filling
 * it, so apply_colorspace has to run before the first convert.
 */
#include "src/platform/linux/capture/nvfbc/cuda_runtime.h"

#include "src/core/logging.h"
#include "src/platform/linux/capture/nvfbc/sws_geometry.h"

#include <utility>

namespace cuda {

// Equal size does not prove equal field order, so a change to either record needs the other
// compared by hand.
static_assert(sizeof(cuda_color_t) == sizeof(video::color_t), "the colour record is copied byte for byte");

int check_runtime(cudaError_t result, const char *prefix) {
  if (result == cudaSuccess) {
    return 0;
  }
  BOOST_LOG(logging::error) << prefix << cudaGetErrorName(result) << ':' << cudaGetErrorString(result);
  return -1;
}

// Called by unique_ptr when it lets go of the stream, where no result can be returned, so a
// failure ends in the log.
void stream_deleter_t::operator()(cudaStream_t stream) const {
  check_runtime(cudaStreamDestroy(stream), "Couldn't free cuda stream: ");
}

void device_ptr_deleter_t::operator()(void *ptr) const {
  check_runtime(cudaFree(ptr), "Couldn't free cuda device pointer: ");
}

stream_t make_stream(unsigned int flags) {
  cudaStream_t stream = nullptr;
  if (flags == 0) {
    if (check_runtime(cudaStreamCreate(&stream), "Couldn't create cuda stream: ") != 0) {
      return nullptr;
    }
  } else if (check_runtime(cudaStreamCreateWithFlags(&stream, flags), "Couldn't create cuda stream with flags: ") !=
             0) {
    return nullptr;
  }
  return stream_t{stream};
}

// Emptying the source matters because its destructor still runs: with the handles left in place,
// both objects would destroy the same textures and array.
tex_t::tex_t(tex_t &&other) noexcept
    : array(std::exchange(other.array, nullptr)), point(std::exchange(other.point, 0)),
      linear(std::exchange(other.linear, 0)) {}

tex_t &tex_t::operator=(tex_t &&other) noexcept {
  if (this != &other) {
    // The handles held so far are destroyed before they are overwritten, or they would leak.
    // Without the self-check above, a self-move would destroy the object's own picture here.
    release();
    array = std::exchange(other.array, nullptr);
    point = std::exchange(other.point, 0);
    linear = std::exchange(other.linear, 0);
  }
  return *this;
}

tex_t::~tex_t() {
  release();
}

// The textures go before the array they read from. Each handle is cleared after its attempt, even
// a failed one, so a second call finds nothing to do.
void tex_t::release() {
  if (point) {
    check_runtime(cudaDestroyTextureObject(point), "Couldn't deallocate cuda texture that uses point interpolation: ");
    point = 0;
  }
  if (linear) {
    check_runtime(cudaDestroyTextureObject(linear),
                  "Couldn't deallocate cuda texture that uses linear interpolation: ");
    linear = 0;
  }
  if (array) {
    check_runtime(cudaFreeArray(array), "Couldn't deallocate cuda array: ");
    array = nullptr;
  }
}

// An early return destroys the local tex, whose destructor releases whatever was created up to
// that point. On success it is moved into the optional and left empty.
std::optional<tex_t> tex_t::make(int height, int width) {
  tex_t tex;
  const cudaChannelFormatDesc channels = cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned);
  // CUDA takes the width first, while this function takes the height first; swapped arguments
  // would still compile.
  if (check_runtime(cudaMallocArray(&tex.array, &channels, width, height, 0), "Couldn't allocate cuda array: ") != 0) {
    // Makes sure the destructor does not free a handle that a failed call may have left behind.
    tex.array = nullptr;
    return std::nullopt;
  }
  cudaResourceDesc resource{};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = tex.array;
  cudaTextureDesc desc{};
  desc.addressMode[0] = cudaAddressModeClamp;
  desc.addressMode[1] = cudaAddressModeClamp;
  // An 8-bit channel of 255 reads as 1.0. The linear texture below depends on this mode, since
  // CUDA filters linearly only when reads return floating point.
  desc.readMode = cudaReadModeNormalizedFloat;
  desc.normalizedCoords = 0;
  desc.filterMode = cudaFilterModePoint;
  if (check_runtime(cudaCreateTextureObject(&tex.point, &resource, &desc, nullptr),
                    "Couldn't create cuda texture that uses point interpolation: ") != 0) {
    tex.point = 0;
    return std::nullopt;
  }
  // Both textures view the same array, so one upload serves either filter.
  desc.filterMode = cudaFilterModeLinear;
  if (check_runtime(cudaCreateTextureObject(&tex.linear, &resource, &desc, nullptr),
                    "Couldn't create cuda texture that uses linear interpolation: ") != 0) {
    tex.linear = 0;
    return std::nullopt;
  }
  return tex;
}

std::optional<sws_t> sws_t::make(int in_width, int in_height, int out_width, int out_height) {
  if (in_width <= 0 || in_height <= 0 || out_width <= 0 || out_height <= 0) {
    BOOST_LOG(logging::error) << "Couldn't convert a " << in_width << 'x' << in_height << " picture into a "
                              << out_width << 'x' << out_height << " frame";
    return std::nullopt;
  }
  int device = 0;
  if (check_runtime(cudaGetDevice(&device), "Couldn't get cuda device: ") != 0) {
    return std::nullopt;
  }
  cudaDeviceProp props{};
  if (check_runtime(cudaGetDeviceProperties(&props, device), "Couldn't get cuda device properties: ") != 0) {
    return std::nullopt;
  }
  void *matrix = nullptr;
  if (check_runtime(cudaMalloc(&matrix, sizeof(cuda_color_t)), "Couldn't allocate color matrix: ") != 0) {
    return std::nullopt;
  }
  sws_t sws;
  // The allocation gets its owner at once, so it is freed however sws goes away.
  sws.color_matrix_.reset(matrix);
  sws.threads_per_block_ = threads_per_block(props.maxThreadsPerMultiProcessor, props.maxBlocksPerMultiProcessor);
  const sws_geometry_t g = fit_viewport(in_width, in_height, out_width, out_height);
  sws.viewport_ = g.viewport;
  sws.scale_ = g.scale;
  return sws;
}

void sws_t::apply_colorspace(const video::colorspace_t &colorspace) {
  const video::color_t *color = video::color_vectors_from_colorspace(colorspace);
  check_runtime(cudaMemcpy(color_matrix_.get(), color, sizeof(*color), cudaMemcpyHostToDevice),
                "Couldn't copy color matrix to cuda: ");
}

int sws_t::load_ram(const platf::img_t &img, cudaArray_t array) {
  // The source stride and the copied width differ, so padding at the end of a row is skipped: 1920
  // pixels of 4 bytes copy 7680 bytes per row even when row_pitch is 8192.
  return check_runtime(cudaMemcpy2DToArray(array, 0, 0, img.data, img.row_pitch,
                                           static_cast<std::size_t>(img.width) * img.pixel_pitch, img.height,
                                           cudaMemcpyHostToDevice),
                       "Couldn't copy to cuda array: ");
}

int sws_t::convert(std::uint8_t *luma, std::uint8_t *chroma, std::uint32_t luma_pitch, std::uint32_t chroma_pitch,
                   cudaTextureObject_t texture, cudaStream_t stream) const {
  return convert(luma, chroma, luma_pitch, chroma_pitch, texture, stream, viewport_);
}

int sws_t::convert(std::uint8_t *luma, std::uint8_t *chroma, std::uint32_t luma_pitch, std::uint32_t chroma_pitch,
                   cudaTextureObject_t texture, cudaStream_t stream, const viewport_t &viewport) const {
  // The grid is sized for the viewport passed in, but scale_ stays the one make computed for the
  // stored viewport, so another viewport has to suit that same scale.
  const launch_dims_t d = launch_dims(threads_per_block_, viewport);
  const cudaError_t rc =
    launch_rgba_to_nv12(d.grid_x, d.grid_y, d.block_x, stream, texture, luma, chroma, luma_pitch, chroma_pitch, scale_,
                        viewport, static_cast<const cuda_color_t *>(color_matrix_.get()));
  return check_runtime(rc, "RGBA_to_NV12 failed: ");
}

int copy_to_array(cudaArray_t array, const void *source, int height, int pitch) {
  return check_runtime(
    cudaMemcpy2DToArray(array, 0, 0, source, pitch, pitch, height, cudaMemcpyDeviceToDevice),
    "Couldn't copy to cuda array from deviceptr: ");
}

} // namespace cuda
