// The parameter records and the function list of the NVIDIA frame-buffer
// capture library (NvFBC, API 1.7), as this host uses them: our own
// definitions of the fields it sets and reads, with the rest of each record
// kept as reserved bytes so that every record has the size the library
// expects. The library is the driver's and is opened at run time
// (api_nvfbc.h); nothing here calls it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cuda::nvfbc {

// API 1.7.
constexpr std::uint32_t api_version = 0x107;

// The first word of every record: its size, its structure version shifted
// left by 16, and the API version shifted left by 24, kept to 32 bits (the
// top byte is then 0x07).
constexpr std::uint32_t struct_version(std::uint32_t size, std::uint32_t version) {
  return static_cast<std::uint32_t>(size | (version << 16) | (api_version << 24));
}

// Results of the library's calls (an int-sized enumeration there).
using result_t = int;
constexpr result_t success = 0;
constexpr result_t must_recreate = 16;  // a mode change: the session must be made again

using session_handle_t = std::uint64_t;
using bool32_t = std::uint32_t;  // 0 or 1

constexpr std::uint32_t capture_shared_cuda = 1;
constexpr std::uint32_t tracking_output = 1;
constexpr std::uint32_t tracking_screen = 2;
constexpr std::uint32_t buffer_format_bgra = 5;
constexpr std::uint32_t grab_flags_nowait = 1;
constexpr std::size_t max_outputs = 5;

struct box_t {
  std::uint32_t x;
  std::uint32_t y;
  std::uint32_t width;
  std::uint32_t height;
};

// Create handle: NvFBC makes and manages its own context, so only the
// version is set.
struct alignas(8) create_handle_params_t {
  std::uint32_t version;
  std::uint8_t reserved[36];
};
constexpr std::uint32_t create_handle_version = struct_version(40, 2);

// Destroy handle, destroy capture session, bind and release context.
struct version_only_params_t {
  std::uint32_t version;
};
constexpr std::uint32_t version_only_version = struct_version(4, 1);

struct output_t {
  std::uint32_t id;
  char name[128];  // NUL-terminated
  box_t tracked_box;
};

// Get status: filled by the library.
struct status_t {
  std::uint32_t version;
  bool32_t capture_possible;
  std::uint32_t reserved0[2];
  std::uint32_t screen_width;
  std::uint32_t screen_height;
  bool32_t xrandr_available;
  output_t outputs[max_outputs];
  std::uint32_t output_count;  // may claim more than the five records hold
  std::uint32_t reserved1[2];
};
constexpr std::uint32_t status_version = struct_version(780, 2);

struct create_capture_session_params_t {
  std::uint32_t version;
  std::uint32_t capture_type;
  std::uint32_t tracking_type;
  std::uint32_t output_id;  // with output tracking only
  box_t capture_box;        // all 0: no crop
  std::uint32_t frame_width;  // both 0: the native size
  std::uint32_t frame_height;
  bool32_t with_cursor;
  bool32_t disable_auto_modeset_recovery;
  bool32_t round_frame_size;
  std::uint32_t sampling_rate_ms;
  bool32_t push_model;
  bool32_t allow_direct_capture;
};
constexpr std::uint32_t create_capture_session_version = struct_version(64, 6);

struct to_cuda_setup_params_t {
  std::uint32_t version;
  std::uint32_t buffer_format;
};
constexpr std::uint32_t to_cuda_setup_version = struct_version(8, 1);

// What a grab reports; of it only the direct-capture flag is read. The record
// is larger than what the library writes.
struct frame_grab_info_t {
  std::uint8_t reserved0[40];
  bool32_t direct_capture;
  std::uint8_t reserved1[20];
};

struct to_cuda_grab_frame_params_t {
  std::uint32_t version;
  std::uint32_t flags;
  void **cuda_frame_buffer;  // where the library stores the frame's CUDA device pointer
  frame_grab_info_t *frame_grab_info;
  std::uint32_t timeout_ms;
  std::uint32_t reserved;
};
constexpr std::uint32_t to_cuda_grab_frame_version = struct_version(32, 2);

// The entry points, as the function list holds them.
using get_last_error_str_fn = const char *(*)(session_handle_t handle);
using create_handle_fn = result_t (*)(session_handle_t *handle, create_handle_params_t *params);
using destroy_handle_fn = result_t (*)(session_handle_t handle, version_only_params_t *params);
using get_status_fn = result_t (*)(session_handle_t handle, status_t *params);
using create_capture_session_fn = result_t (*)(session_handle_t handle, create_capture_session_params_t *params);
using destroy_capture_session_fn = result_t (*)(session_handle_t handle, version_only_params_t *params);
using to_cuda_setup_fn = result_t (*)(session_handle_t handle, to_cuda_setup_params_t *params);
using to_cuda_grab_frame_fn = result_t (*)(session_handle_t handle, to_cuda_grab_frame_params_t *params);
using bind_context_fn = result_t (*)(session_handle_t handle, version_only_params_t *params);
using release_context_fn = result_t (*)(session_handle_t handle, version_only_params_t *params);

// The list NvFBCCreateInstance fills, its version word set to the API
// version first. Slots the host does not call stay untyped; a spare tail
// leaves room for a library that knows more entry points.
struct api_function_list_t {
  std::uint32_t version;
  get_last_error_str_fn get_last_error_str;
  create_handle_fn create_handle;
  destroy_handle_fn destroy_handle;
  get_status_fn get_status;
  create_capture_session_fn create_capture_session;
  destroy_capture_session_fn destroy_capture_session;
  void *to_sys_setup;
  void *to_sys_grab_frame;
  to_cuda_setup_fn to_cuda_setup;
  to_cuda_grab_frame_fn to_cuda_grab_frame;
  void *unused0[3];
  bind_context_fn bind_context;
  release_context_fn release_context;
  void *unused1[4];
  void *to_gl_setup;
  void *to_gl_grab_frame;
  void *spare[32];
};

using create_instance_fn = result_t (*)(api_function_list_t *list);

static_assert(sizeof(create_handle_params_t) == 40);
static_assert(sizeof(version_only_params_t) == 4);
static_assert(sizeof(output_t) == 148);
static_assert(sizeof(status_t) == 780);
static_assert(offsetof(status_t, capture_possible) == 4);
static_assert(offsetof(status_t, screen_width) == 16 && offsetof(status_t, screen_height) == 20);
static_assert(offsetof(status_t, xrandr_available) == 24);
static_assert(offsetof(status_t, outputs) == 28 && offsetof(status_t, output_count) == 768);
static_assert(offsetof(output_t, name) == 4 && offsetof(output_t, tracked_box) == 132);
static_assert(sizeof(create_capture_session_params_t) == 64);
static_assert(offsetof(create_capture_session_params_t, tracking_type) == 8);
static_assert(offsetof(create_capture_session_params_t, output_id) == 12);
static_assert(offsetof(create_capture_session_params_t, capture_box) == 16);
static_assert(offsetof(create_capture_session_params_t, frame_width) == 32);
static_assert(offsetof(create_capture_session_params_t, with_cursor) == 40);
static_assert(offsetof(create_capture_session_params_t, disable_auto_modeset_recovery) == 44);
static_assert(offsetof(create_capture_session_params_t, round_frame_size) == 48);
static_assert(offsetof(create_capture_session_params_t, sampling_rate_ms) == 52);
static_assert(offsetof(create_capture_session_params_t, push_model) == 56);
static_assert(offsetof(create_capture_session_params_t, allow_direct_capture) == 60);
static_assert(sizeof(to_cuda_setup_params_t) == 8);
static_assert(offsetof(frame_grab_info_t, direct_capture) == 40);
static_assert(sizeof(to_cuda_grab_frame_params_t) == 32);
static_assert(offsetof(to_cuda_grab_frame_params_t, cuda_frame_buffer) == 8);
static_assert(offsetof(to_cuda_grab_frame_params_t, frame_grab_info) == 16);
static_assert(offsetof(to_cuda_grab_frame_params_t, timeout_ms) == 24);
static_assert(offsetof(api_function_list_t, get_last_error_str) == 8);
static_assert(offsetof(api_function_list_t, to_cuda_setup) == 72);
static_assert(offsetof(api_function_list_t, bind_context) == 112);
static_assert(offsetof(api_function_list_t, release_context) == 120);

} // namespace cuda::nvfbc
