// A small compositor on libwayland-server for the Wayland capture tests and
// benchmark: outputs with xdg-output, wlr-screencopy and linux-dmabuf, each
// optional, and a script that says how each capture request is answered. It
// runs its event loop on a thread of its own and listens on a socket in a
// fresh directory; clients reach it by the socket's absolute path.
//
//   wl::testing::fake_compositor_t compositor({.outputs = {{"DP-1", "Left", 0, 0, 64, 32}}});
//   setenv("WAYLAND_DISPLAY", compositor.socket_path().c_str(), 1);
//   compositor.script({wl::testing::answer_e::failed});   // the first frame fails
//
// A ready answer fills the client's buffer (mapped from its descriptor) with
// the picture, or with the frame's number in every byte when none is set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wl::testing {

// DRM_FORMAT_XRGB8888.
constexpr std::uint32_t format_xrgb8888 = 0x34325258;

struct fake_output_t {
  std::string name;  // empty: no name event
  std::string description;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;  // the current mode
  std::int32_t height = 0;
  // Modes sent without the current flag, before and after the current one.
  std::vector<std::pair<std::int32_t, std::int32_t>> modes_before;
  std::vector<std::pair<std::int32_t, std::int32_t>> modes_after;
};

struct fake_config_t {
  std::vector<fake_output_t> outputs;
  std::uint32_t output_version = 4;
  std::uint32_t xdg_output_version = 3;  // 0: no xdg-output manager
  std::uint32_t screencopy_version = 3;  // 0: no screencopy manager
  std::uint32_t dmabuf_version = 4;      // 0: no linux-dmabuf; above 4 advertised all the same
  bool offer_shm = false;
  bool offer_dmabuf = true;
  std::uint32_t format = format_xrgb8888;
};

// How one capture request is answered.
enum class answer_e {
  ready,          // the copy is made
  failed,         // the copy fails
  hold,           // no answer until answer_held
  reject_params,  // the buffer parameters are refused
  wrong_size,     // offered and copied at 16 pixels wider than the output
};

// What a client sent with its buffer parameters.
struct params_record_t {
  std::uint32_t plane = 0;
  std::uint32_t offset = 0;
  std::uint32_t stride = 0;
  std::uint32_t modifier_hi = 0;
  std::uint32_t modifier_lo = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t format = 0;
};

struct fake_stats_t {
  int captures = 0;       // capture_output requests
  int copies = 0;         // copy requests
  int ready = 0;          // ready events sent
  int late_ready = 0;     // of them, sent by answer_held
  int frames_live = 0;    // frame objects the client has not destroyed
  int buffers_live = 0;   // wl_buffers the client has not destroyed
  std::vector<int> overlay_cursor;  // per capture request
  std::vector<params_record_t> params;
  std::map<std::string, std::uint32_t> bound_versions;  // interface -> version of the last bind
};

class fake_compositor_t {
public:
  explicit fake_compositor_t(fake_config_t config);
  ~fake_compositor_t();
  fake_compositor_t(const fake_compositor_t &) = delete;
  fake_compositor_t &operator=(const fake_compositor_t &) = delete;

  const std::string &socket_path() const { return socket_path_; }

  // Answers for the next capture requests, in order; ready once they run out.
  void script(std::vector<answer_e> answers);
  // The picture a ready answer copies: B, G, R, A rows of the output's width.
  void set_picture(std::vector<std::uint8_t> bgra);
  // Answers every held request with ready now (its client may have given up).
  void answer_held();
  // Withdraws the output's global, as when a monitor is unplugged.
  void remove_output(std::size_t index);
  // Closes every client's connection, as when the compositor ends.
  void drop_clients();

  fake_stats_t stats() const;
  // Waits until the condition holds on the statistics; false after the time-out.
  bool wait_for(const std::function<bool(const fake_stats_t &)> &condition, std::chrono::milliseconds timeout) const;

  struct state_t;

private:
  // Runs the call on the compositor's thread and waits for it.
  void run(std::function<void()> call);

  std::unique_ptr<state_t> state_;
  std::string dir_;
  std::string socket_path_;
  std::thread thread_;
};

} // namespace wl::testing
