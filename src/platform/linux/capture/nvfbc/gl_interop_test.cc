// The GL-CUDA device's copies into the encoder's frame and the release of its
// texture registrations, over a fake CUDA driver.
#include "src/platform/linux/capture/nvfbc/cuda_driver.h"
#include "src/platform/linux/capture/nvfbc/gl_interop.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <deque>
#include <string>
#include <vector>

namespace {

// The severity number under which the log capture files error lines.
constexpr int error_level = 4;

// Messages of one severity in the order logged, so tests can compare order as well as text.
std::vector<std::string> lines_at(const vt::test::log_capture_t &log, int severity) {
  std::vector<std::string> out;
  for (const auto &e : log.entries()) {
    if (e.severity == severity) {
      out.push_back(e.message);
    }
  }
  return out;
}

const CUresult failure = CUDA_ERROR_UNKNOWN;

// Records every call in order; results are scripted per entry point.
struct fake_interop_t {
  // The driver's entry points are plain functions without a user pointer, so they reach the fake
  // through this. One fake can be active at a time.
  static inline fake_interop_t *current = nullptr;

  std::vector<std::string> calls;
  std::vector<CUDA_MEMCPY2D> copies;
  // One result is taken from the front per call; an empty queue means success.
  std::deque<CUresult> copy_results, array_results;
  CUresult map_result = CUDA_SUCCESS, unmap_result = CUDA_SUCCESS, unregister_result = CUDA_SUCCESS;
  cuda::driver_table_t table;

  static CUresult pop(std::deque<CUresult> &q) {
    const CUresult r = q.empty() ? CUDA_SUCCESS : q.front();
    if (!q.empty()) {
      q.pop_front();
    }
    return r;
  }
  // This name and the text below appear in the expected log lines joined by a colon, as
  // "CUDA_ERROR_UNKNOWN:unknown error".
  static CUresult CUDAAPI name(CUresult, const char **s) {
    *s = "CUDA_ERROR_UNKNOWN";
    return CUDA_SUCCESS;
  }
  static CUresult CUDAAPI text(CUresult, const char **s) {
    *s = "unknown error";
    return CUDA_SUCCESS;
  }
  static CUresult CUDAAPI map(unsigned int n, CUgraphicsResource *, CUstream) {
    current->calls.push_back("map " + std::to_string(n));
    return current->map_result;
  }
  static CUresult CUDAAPI unmap(unsigned int n, CUgraphicsResource *, CUstream) {
    current->calls.push_back("unmap " + std::to_string(n));
    return current->unmap_result;
  }
  // Hands the resource's own value back as the array, so a recorded copy shows which texture it
  // read: resource 2 gives srcArray 2.
  static CUresult CUDAAPI array(CUarray *out, CUgraphicsResource r, unsigned int, unsigned int) {
    current->calls.push_back("array");
    *out = reinterpret_cast<CUarray>(r);
    return pop(current->array_results);
  }
  static CUresult CUDAAPI copy(const CUDA_MEMCPY2D *c, CUstream) {
    current->calls.push_back("copy");
    // Stored by value, because the caller's structure is a local of its loop and is gone when the
    // test looks.
    current->copies.push_back(*c);
    return pop(current->copy_results);
  }
  static CUresult CUDAAPI unregister(CUgraphicsResource r) {
    current->calls.push_back("unregister " + std::to_string(reinterpret_cast<std::uintptr_t>(r)));
    return current->unregister_result;
  }

  // Fills in just the entry points that copying, unregistering and error logging use, then
  // installs the table.
  fake_interop_t() {
    current = this;
    table.cuGetErrorName = &name;
    table.cuGetErrorString = &text;
    table.cuGraphicsMapResources = &map;
    table.cuGraphicsUnmapResources = &unmap;
    table.cuGraphicsSubResourceGetMappedArray = &array;
    table.cuMemcpy2DAsync = &copy;
    table.cuGraphicsUnregisterResource = &unregister;
    cuda::set_driver_for_test(&table);
  }
  ~fake_interop_t() {
    // The table is a member of this object, so the driver must stop pointing to it before it is
    // destroyed.
    cuda::set_driver_for_test(nullptr);
    current = nullptr;
  }
};

struct frame_t {
  frame_t(int w, int h) {
    f = av_frame_alloc();
    f->width = w;
    f->height = h;
    // Made-up addresses, distinct per plane. The fake copy records them without writing through
    // them.
    f->data[0] = reinterpret_cast<std::uint8_t *>(0x10000);
    f->data[1] = reinterpret_cast<std::uint8_t *>(0x20000);
    // Wider than a 2560-byte row, so a mix-up of pitch and row width would show.
    f->linesize[0] = 4096;
    f->linesize[1] = 4096;
  }
  ~frame_t() {
    // The made-up addresses are cleared before FFmpeg frees the frame.
    f->data[0] = f->data[1] = nullptr;
    av_frame_free(&f);
  }
  AVFrame *f;
};

// Luma is 1 and chroma is 2, values that can be recognised in the recorded calls.
std::array<CUgraphicsResource, 2> resources() {
  return {reinterpret_cast<CUgraphicsResource>(1), reinterpret_cast<CUgraphicsResource>(2)};
}

TEST(gl_interop, copies_both_planes_between_map_and_unmap) {
  fake_interop_t fake;
  frame_t frame{1280, 720};
  auto res = resources();
  EXPECT_EQ(cuda::copy_mapped_planes(res, nullptr, *frame.f, AV_PIX_FMT_P010), 0);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"map 2", "array", "copy", "array", "copy", "unmap 2"}));
  ASSERT_EQ(fake.copies.size(), 2u);
  EXPECT_EQ(fake.copies[0].srcMemoryType, CU_MEMORYTYPE_ARRAY);
  EXPECT_EQ(fake.copies[0].srcArray, reinterpret_cast<CUarray>(1));
  EXPECT_EQ(fake.copies[0].dstMemoryType, CU_MEMORYTYPE_DEVICE);
  EXPECT_EQ(fake.copies[0].dstDevice, 0x10000u);
  EXPECT_EQ(fake.copies[0].dstPitch, 4096u);
  // P010 has 2 bytes per luma sample: 1280 * 2 = 2560.
  EXPECT_EQ(fake.copies[0].WidthInBytes, 2560u);
  EXPECT_EQ(fake.copies[0].Height, 720u);
  EXPECT_EQ(fake.copies[1].srcArray, reinterpret_cast<CUarray>(2));
  EXPECT_EQ(fake.copies[1].dstDevice, 0x20000u);
  // The interleaved chroma pair takes 4 bytes at half the width, 640 * 4 = 2560, and the rows
  // halve to 360.
  EXPECT_EQ(fake.copies[1].WidthInBytes, 2560u);
  EXPECT_EQ(fake.copies[1].Height, 360u);
}

// Checks how far the copy gets after a failure at each stage. A failed copy goes on to the other
// plane, a failed array lookup stops the loop, and both still unmap. A failed mapping ends at once
// with no unmap, and a failed unmapping fails the call although both planes were copied.
TEST(gl_interop, failures_unmap_what_was_mapped) {
  // The first two members script the copy and array results call by call; {CUDA_SUCCESS, failure}
  // lets luma through and fails chroma.
  const struct {
    std::deque<CUresult> copy, array;
    CUresult map, unmap;
    std::vector<std::string> calls;
    std::vector<std::string> errors;
  } cases[] = {
    // A failed plane copy: the other plane still goes, and the frame fails.
    {{failure}, {}, CUDA_SUCCESS, CUDA_SUCCESS,
     {"map 2", "array", "copy", "array", "copy", "unmap 2"},
     {"Couldn't copy texture to CUDA frame: CUDA_ERROR_UNKNOWN:unknown error"}},
    {{}, {CUDA_SUCCESS, failure}, CUDA_SUCCESS, CUDA_SUCCESS,
     {"map 2", "array", "copy", "array", "unmap 2"},
     {"Couldn't get mapped plane array: CUDA_ERROR_UNKNOWN:unknown error"}},
    {{}, {}, failure, CUDA_SUCCESS, {"map 2"}, {"Couldn't map GL textures in CUDA: CUDA_ERROR_UNKNOWN:unknown error"}},
    {{}, {}, CUDA_SUCCESS, failure,
     {"map 2", "array", "copy", "array", "copy", "unmap 2"},
     {"Couldn't unmap GL textures from CUDA: CUDA_ERROR_UNKNOWN:unknown error"}},
  };
  for (const auto &c : cases) {
    // A new fake per case, so that calls and leftover scripted results don't carry over.
    fake_interop_t fake;
    fake.copy_results = c.copy;
    fake.array_results = c.array;
    fake.map_result = c.map;
    fake.unmap_result = c.unmap;
    frame_t frame{1920, 1080};
    auto res = resources();
    vt::test::log_capture_t log;
    EXPECT_EQ(cuda::copy_mapped_planes(res, nullptr, *frame.f, AV_PIX_FMT_NV12), -1);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(lines_at(log, error_level), c.errors);
  }
}

TEST(gl_interop, registrations_go_chroma_first_and_once) {
  fake_interop_t fake;
  // Both releases fail, which shows that the entries are cleared regardless of the driver's
  // answer.
  fake.unregister_result = failure;
  auto res = resources();
  vt::test::log_capture_t log;
  cuda::unregister_resources(res);
  cuda::unregister_resources(res);  // nothing left the second time
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"unregister 2", "unregister 1"}));
  EXPECT_EQ(res[0], nullptr);
  EXPECT_EQ(res[1], nullptr);
  // One line per failed release; the second call adds none because both entries are null by then.
  EXPECT_EQ(lines_at(log, error_level).size(), 2u);
}

} // namespace
