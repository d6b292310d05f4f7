/*
 * Runs a Wayland server on a thread of its own that answers screen capture requests as a test
 * scripts them. The constructor opens a socket in a new temporary directory, announces the
 * configured globals and starts the event loop. A capture takes the next scripted answer and sends
 * its buffer offers; a copy request then fills the client's DMA-BUF through a mapping and reports
 * ready, unless the answer says otherwise. Control calls go through run(), which queues a closure,
 * wakes the loop and waits for it. Only the statistics and that queue are shared between threads,
 * under the mutex; the rest belongs to the compositor thread once it runs.
 */
#include "src/platform/linux/capture/wlr/testing/fake_compositor.h"

#include <linux-dmabuf-unstable-v1-server-protocol.h>
#include <wayland-server.h>
#include <wlr-screencopy-unstable-v1-server-protocol.h>
#include <xdg-output-unstable-v1-server-protocol.h>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <utility>

namespace wl::testing {

// What a global's bind makes: resources of the interface with the
// implementation and data.
struct global_t {
  fake_compositor_t::state_t *state;
  // What bound resources are made of. It can differ from the interface advertised: the dmabuf
  // global shows clients a copy with a raised version.
  const wl_interface *interface;
  const void *implementation;
  // The fake_output_t for an output, the state for the other globals.
  void *resource_data;
};

struct fake_compositor_t::state_t {
  fake_config_t config;
  wl_display *display = nullptr;
  // An eventfd that run() writes to, since the loop waits without a timeout.
  int wake_fd = -1;
  wl_event_source *wake_source = nullptr;
  bool stopping = false;  // compositor thread only

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  fake_stats_t stats;                        // under mutex
  std::deque<std::function<void()>> calls;  // under mutex

  // Compositor thread only.
  std::deque<answer_e> answers;
  // Rows of width * 4 bytes without padding; fill() covers the rows it does not reach with a plain
  // value.
  std::vector<std::uint8_t> picture;
  // In the order of the configuration. A removed output leaves a null behind, so the other indices
  // stay valid.
  std::vector<wl_global *> output_globals;
  // Held by pointer because libwayland keeps each address, which must not change as the vector
  // grows.
  std::vector<std::unique_ptr<global_t>> globals;  // the globals' bind data
  wl_interface dmabuf_advertised{};
  std::vector<wl_resource *> held;  // frames waiting for answer_held
  // Answer of the latest capture. params_create() reads it, as a parameters object does not know
  // which frame it is for.
  answer_e last_answer = answer_e::ready;
  int frame_number = 0;

  // Wakes wait_for() after each change. The change runs with the mutex held, so it must not call
  // update() or stats() itself.
  template <class F>
  void update(F &&change) {
    {
      std::lock_guard lock(mutex);
      change(stats);
    }
    changed.notify_all();
  }
};

namespace {

using state_t = fake_compositor_t::state_t;

// The size is the one offered to the client, which a copy's buffer has to match; under wrong_size
// it is not the output's.
struct frame_data_t {
  state_t *state;
  const fake_output_t *output;
  answer_e answer;
  std::uint32_t width, height;
};

struct params_data_t {
  state_t *state;
  // Owned here until params_create() passes it to the buffer; -1 means there is none.
  int fd = -1;
  params_record_t record;
  bool used = false;
};

struct buffer_data_t {
  state_t *state;
  int fd;
  params_record_t record;
};

// Serves the destroy and release requests. Destroying the resource runs its destroy function, if
// it has one, and that frees the data.
void destroy_resource(wl_client *, wl_resource *resource) {
  wl_resource_destroy(resource);
}

// The cast is unchecked: T must be the type the resource was given with its implementation.
template <class T>
T &data_of(wl_resource *resource) {
  return *static_cast<T *>(wl_resource_get_user_data(resource));
}

// ---------------------------------------------------------------------------
// wl_buffer

const struct wl_buffer_interface buffer_impl = {.destroy = destroy_resource};

// Also runs when the client disconnects, so buffers_live goes down without an explicit destroy
// request.
void buffer_destroyed(wl_resource *resource) {
  auto *data = &data_of<buffer_data_t>(resource);
  close(data->fd);
  data->state->update([](fake_stats_t &s) { --s.buffers_live; });
  delete data;
}

// Fills the buffer the way a compositor's copy would, through its mapping.
void fill(state_t &state, const buffer_data_t &buffer) {
  const auto &r = buffer.record;
  // Offset 0, a stride of 7680 and 1080 rows make a mapping of 8294400 bytes.
  const std::size_t size = std::size_t{r.offset} + std::size_t{r.stride} * static_cast<std::size_t>(r.height);
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.fd, 0);
  if (map == MAP_FAILED) {
    return;
  }
  auto *base = static_cast<std::uint8_t *>(map) + r.offset;
  // Four bytes per pixel whatever the format. Only these are written, so padding up to the stride
  // stays as it was.
  const std::size_t row = static_cast<std::size_t>(r.width) * 4;
  for (std::int32_t y = 0; y < r.height; ++y) {
    std::uint8_t *dst = base + static_cast<std::size_t>(y) * r.stride;
    // Row y needs (y + 1) * row bytes of picture. With 16-byte rows, a picture of 40 bytes covers
    // rows 0 and 1; row 2 would need 48 and gets the low byte of the frame number.
    if (state.picture.size() >= (static_cast<std::size_t>(y) + 1) * row) {
      std::memcpy(dst, state.picture.data() + static_cast<std::size_t>(y) * row, row);
    } else {
      std::memset(dst, state.frame_number & 0xff, row);
    }
  }
  munmap(map, size);
}

// ---------------------------------------------------------------------------
// linux-dmabuf

void params_destroyed(wl_resource *resource) {
  auto *data = &data_of<params_data_t>(resource);
  // Still set only if no buffer took the descriptor over.
  if (data->fd >= 0) {
    close(data->fd);
  }
  delete data;
}

void params_add(wl_client *, wl_resource *resource, std::int32_t fd, std::uint32_t plane, std::uint32_t offset,
                std::uint32_t stride, std::uint32_t modifier_hi, std::uint32_t modifier_lo) {
  auto &data = data_of<params_data_t>(resource);
  // A second add replaces the first, so the record describes the plane added last.
  if (data.fd >= 0) {
    close(data.fd);
  }
  data.fd = fd;
  data.record.plane = plane;
  data.record.offset = offset;
  data.record.stride = stride;
  data.record.modifier_hi = modifier_hi;
  data.record.modifier_lo = modifier_lo;
}

void params_create(wl_client *client, wl_resource *resource, std::int32_t width, std::int32_t height,
                   std::uint32_t format, std::uint32_t) {
  auto &data = data_of<params_data_t>(resource);
  auto &state = *data.state;
  data.record.width = width;
  data.record.height = height;
  data.record.format = format;
  // Recorded before the decision, so tests see rejected parameters as well.
  state.update([&](fake_stats_t &s) { s.params.push_back(data.record); });
  // Fails for a second use after a success, when no plane was added, and when the latest capture
  // was scripted as reject_params.
  if (data.used || data.fd < 0 || state.last_answer == answer_e::reject_params) {
    zwp_linux_buffer_params_v1_send_failed(resource);
    return;
  }
  data.used = true;
  // Id 0 makes libwayland choose an id on the server's side, as the created event introduces an
  // object the client did not name.
  wl_resource *buffer = wl_resource_create(client, &wl_buffer_interface, 1, 0);
  // The exchange moves the descriptor, leaving -1 behind, so that only the buffer closes it.
  auto *buffer_data = new buffer_data_t{&state, std::exchange(data.fd, -1), data.record};
  wl_resource_set_implementation(buffer, &buffer_impl, buffer_data, buffer_destroyed);
  state.update([](fake_stats_t &s) { ++s.buffers_live; });
  zwp_linux_buffer_params_v1_send_created(resource, buffer);
}

void params_create_immed(wl_client *client, wl_resource *resource, std::uint32_t, std::int32_t, std::int32_t,
                         std::uint32_t, std::uint32_t) {
  // A protocol error ends the client's connection, so use of this request cannot go unnoticed.
  wl_resource_post_error(resource, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INCOMPLETE, "not offered here");
  (void)client;
}

const struct zwp_linux_buffer_params_v1_interface params_impl = {
  .destroy = destroy_resource,
  .add = params_add,
  .create = params_create,
  .create_immed = params_create_immed,
};

const struct zwp_linux_dmabuf_feedback_v1_interface feedback_impl = {.destroy = destroy_resource};

// The object is created but sends no events.
void make_feedback(wl_client *client, wl_resource *resource, std::uint32_t id) {
  wl_resource *feedback =
    wl_resource_create(client, &zwp_linux_dmabuf_feedback_v1_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(feedback, &feedback_impl, nullptr, nullptr);
}

const struct zwp_linux_dmabuf_v1_interface dmabuf_impl = {
  .destroy = destroy_resource,
  .create_params =
    [](wl_client *client, wl_resource *resource, std::uint32_t id) {
      wl_resource *params =
        wl_resource_create(client, &zwp_linux_buffer_params_v1_interface, wl_resource_get_version(resource), id);
      auto *data = new params_data_t{static_cast<state_t *>(wl_resource_get_user_data(resource))};
      wl_resource_set_implementation(params, &params_impl, data, params_destroyed);
    },
  .get_default_feedback = make_feedback,
  .get_surface_feedback = [](wl_client *client, wl_resource *resource, std::uint32_t id,
                             wl_resource *) { make_feedback(client, resource, id); },
};

// ---------------------------------------------------------------------------
// wlr-screencopy

void frame_destroyed(wl_resource *resource) {
  auto *data = &data_of<frame_data_t>(resource);
  auto &held = data->state->held;
  // A held frame that the client destroys must leave the list, or answer_held() would send to a
  // freed resource.
  held.erase(std::remove(held.begin(), held.end(), resource), held.end());
  data->state->update([](fake_stats_t &s) { --s.frames_live; });
  delete data;
}

// A null buffer skips the fill. The frame number rises first, so without a picture the first frame
// is filled with 1, the next with 2. Flags go out before ready, which completes the frame.
void send_ready(wl_resource *frame, wl_resource *buffer, bool late) {
  auto &state = *data_of<frame_data_t>(frame).state;
  ++state.frame_number;
  if (buffer) {
    fill(state, data_of<buffer_data_t>(buffer));
  }
  zwlr_screencopy_frame_v1_send_flags(frame, 0);
  zwlr_screencopy_frame_v1_send_ready(frame, 0, 0, 0);
  state.update([&](fake_stats_t &s) {
    ++s.ready;
    s.late_ready += late ? 1 : 0;
  });
}

void frame_copy(wl_client *, wl_resource *resource, wl_resource *buffer) {
  auto &data = data_of<frame_data_t>(resource);
  auto &state = *data.state;
  state.update([](fake_stats_t &s) { ++s.copies; });
  // Checking the implementation as well as the interface proves that params_create() made the
  // buffer; only then does its user data hold a buffer_data_t.
  if (!wl_resource_instance_of(buffer, &wl_buffer_interface, &buffer_impl)) {
    zwlr_screencopy_frame_v1_send_failed(resource);
    return;
  }
  const auto &record = data_of<buffer_data_t>(buffer).record;
  if (record.width != static_cast<std::int32_t>(data.width) ||
      record.height != static_cast<std::int32_t>(data.height)) {
    wl_resource_post_error(resource, ZWLR_SCREENCOPY_FRAME_V1_ERROR_INVALID_BUFFER, "buffer of another size");
    return;
  }
  switch (data.answer) {
    case answer_e::failed: zwlr_screencopy_frame_v1_send_failed(resource); return;
    // The buffer is not remembered, since the client may destroy it before the late answer;
    // answer_held() therefore sends ready without filling anything.
    case answer_e::hold: state.held.push_back(resource); return;
    // wrong_size ends here too: its odd width was already part of the offer, and the copy itself
    // succeeds.
    default: send_ready(resource, buffer, false); return;
  }
}

// Both copy requests share one handler, so the one with damage is answered at once and gets no
// damage event.
const struct zwlr_screencopy_frame_v1_interface frame_impl = {
  .copy = frame_copy,
  .destroy = destroy_resource,
  .copy_with_damage = frame_copy,
};

void capture_output(wl_client *client, wl_resource *resource, std::uint32_t id, std::int32_t overlay_cursor,
                    wl_resource *output) {
  auto &state = *static_cast<state_t *>(wl_resource_get_user_data(resource));
  const auto *out = static_cast<const fake_output_t *>(wl_resource_get_user_data(output));
  answer_e answer = answer_e::ready;
  // Each capture uses up one scripted answer; when the script is empty the answer is ready.
  if (!state.answers.empty()) {
    answer = state.answers.front();
    state.answers.pop_front();
  }
  state.last_answer = answer;
  // Under wrong_size an output 1920 wide is offered as 1936.
  const std::uint32_t width = static_cast<std::uint32_t>(out->width) + (answer == answer_e::wrong_size ? 16 : 0);
  const std::uint32_t height = static_cast<std::uint32_t>(out->height);

  const std::uint32_t version = wl_resource_get_version(resource);
  wl_resource *frame = wl_resource_create(client, &zwlr_screencopy_frame_v1_interface, version, id);
  wl_resource_set_implementation(frame, &frame_impl, new frame_data_t{&state, out, answer, width, height},
                                 frame_destroyed);
  state.update([&](fake_stats_t &s) {
    ++s.captures;
    ++s.frames_live;
    s.overlay_cursor.push_back(overlay_cursor);
  });
  if (state.config.offer_shm) {
    zwlr_screencopy_frame_v1_send_buffer(frame, WL_SHM_FORMAT_XRGB8888, width, height, width * 4);
  }
  // The linux_dmabuf and buffer_done events exist from version 3 on; for an older client the
  // shared-memory offer is all there is. buffer_done is sent even when nothing was offered.
  if (version >= 3) {
    if (state.config.offer_dmabuf) {
      zwlr_screencopy_frame_v1_send_linux_dmabuf(frame, state.config.format, width, height);
    }
    zwlr_screencopy_frame_v1_send_buffer_done(frame);
  }
}

// Capturing a region is not served: the no-memory error ends the client's connection.
const struct zwlr_screencopy_manager_v1_interface screencopy_impl = {
  .capture_output = capture_output,
  .capture_output_region =
    [](wl_client *, wl_resource *resource, std::uint32_t, std::int32_t, wl_resource *, std::int32_t, std::int32_t,
       std::int32_t, std::int32_t) { wl_resource_post_no_memory(resource); },
  .destroy = destroy_resource,
};

// ---------------------------------------------------------------------------
// Outputs and xdg-output

const struct wl_output_interface output_impl = {.release = destroy_resource};
const struct zxdg_output_v1_interface xdg_output_impl = {.destroy = destroy_resource};

void get_xdg_output(wl_client *client, wl_resource *resource, std::uint32_t id, wl_resource *output) {
  const std::uint32_t version = wl_resource_get_version(resource);
  wl_resource *xdg = wl_resource_create(client, &zxdg_output_v1_interface, version, id);
  wl_resource_set_implementation(xdg, &xdg_output_impl, nullptr, nullptr);
  const auto &out = *static_cast<const fake_output_t *>(wl_resource_get_user_data(output));
  zxdg_output_v1_send_logical_position(xdg, out.x, out.y);
  zxdg_output_v1_send_logical_size(xdg, out.width, out.height);
  if (version >= 2) {
    // An output configured without a name sends no name event at all, while the description is
    // sent even when empty.
    if (!out.name.empty()) {
      zxdg_output_v1_send_name(xdg, out.name.c_str());
    }
    zxdg_output_v1_send_description(xdg, out.description.c_str());
  }
  // From version 3 of xdg-output its own done event is deprecated and wl_output's done closes the
  // batch instead, which in turn needs version 2 of wl_output.
  if (version < 3) {
    zxdg_output_v1_send_done(xdg);
  } else if (wl_resource_get_version(output) >= 2) {
    wl_output_send_done(output);
  }
}

const struct zxdg_output_manager_v1_interface xdg_manager_impl = {
  .destroy = destroy_resource,
  .get_xdg_output = get_xdg_output,
};

void bind_global(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
  auto &global = *static_cast<global_t *>(data);
  wl_resource *resource = wl_resource_create(client, global.interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, global.implementation, global.resource_data, nullptr);
  // Keeps one version per interface name, so a later bind of the same interface overwrites the
  // earlier one.
  global.state->update([&](fake_stats_t &s) { s.bound_versions[global.interface->name] = version; });
  if (global.interface != &wl_output_interface) {
    return;
  }
  const auto &out = *static_cast<const fake_output_t *>(global.resource_data);
  wl_output_send_geometry(resource, out.x, out.y, 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN, "fake", "fake",
                          WL_OUTPUT_TRANSFORM_NORMAL);
  // Modes before and after the current one carry no flags, so a client that takes the first or the
  // last mode instead of the flagged one ends up with another size.
  for (const auto &[w, h] : out.modes_before) {
    wl_output_send_mode(resource, 0, w, h, 60000);
  }
  wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, out.width, out.height, 60000);
  for (const auto &[w, h] : out.modes_after) {
    wl_output_send_mode(resource, 0, w, h, 60000);
  }
  if (version >= 2) {
    wl_output_send_scale(resource, 1);
  }
  if (version >= 4) {
    wl_output_send_name(resource, out.name.c_str());
    wl_output_send_description(resource, out.description.c_str());
  }
  // Comes last because done tells the client that the output's description is complete.
  if (version >= 2) {
    wl_output_send_done(resource);
  }
}

// Reading the eventfd resets its counter; otherwise it would stay readable and the loop would call
// this again without end.
int on_wake(int fd, std::uint32_t, void *data) {
  auto &state = *static_cast<state_t *>(data);
  std::uint64_t count = 0;
  (void)!read(fd, &count, sizeof(count));
  std::deque<std::function<void()>> calls;
  {
    std::lock_guard lock(state.mutex);
    // The queue is swapped out so that the calls run without the mutex, which update() takes
    // inside them.
    calls.swap(state.calls);
  }
  for (auto &call : calls) {
    call();
  }
  return 0;
}

// A listening socket at the path, for wl_display_add_socket_fd.
int listen_at(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero as well, so one exactly as long as sun_path is
  // refused.
  if (fd < 0 || path.size() >= sizeof(addr.sun_path)) {
    throw std::runtime_error("fake compositor: no socket");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    throw std::runtime_error("fake compositor: cannot listen at " + path);
  }
  return fd;
}

} // namespace

fake_compositor_t::fake_compositor_t(fake_config_t config) : state_(std::make_unique<state_t>()) {
  auto &state = *state_;
  state.config = std::move(config);
  char dir[] = "/tmp/vt-fake-wl-XXXXXX";
  if (!mkdtemp(dir)) {
    throw std::runtime_error("fake compositor: no directory");
  }
  dir_ = dir;
  socket_path_ = dir_ + "/wayland-0";

  state.display = wl_display_create();
  // Once added, the listening socket belongs to the display, which closes it when destroyed.
  if (wl_display_add_socket_fd(state.display, listen_at(socket_path_)) != 0) {
    throw std::runtime_error("fake compositor: socket not taken");
  }
  state.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state.wake_source = wl_event_loop_add_fd(wl_display_get_event_loop(state.display), state.wake_fd,
                                           WL_EVENT_READABLE, on_wake, &state);

  // Outputs keep their place in the configuration, which never changes size.
  auto add = [&](const wl_interface *advertised, const wl_interface *interface, std::uint32_t version,
                 const void *implementation, void *data) {
    state.globals.push_back(std::make_unique<global_t>(global_t{&state, interface, implementation, data}));
    return wl_global_create(state.display, advertised, static_cast<int>(version), state.globals.back().get(),
                            bind_global);
  };
  for (auto &out : state.config.outputs) {
    state.output_globals.push_back(
      add(&wl_output_interface, &wl_output_interface, state.config.output_version, &output_impl, &out));
  }
  // A version of 0 leaves the global out, here and for the two below.
  if (state.config.xdg_output_version) {
    add(&zxdg_output_manager_v1_interface, &zxdg_output_manager_v1_interface, state.config.xdg_output_version,
        &xdg_manager_impl, &state);
  }
  if (state.config.screencopy_version) {
    add(&zwlr_screencopy_manager_v1_interface, &zwlr_screencopy_manager_v1_interface,
        state.config.screencopy_version, &screencopy_impl, &state);
  }
  if (state.config.dmabuf_version) {
    // A newer compositor's version is advertised with the same tables: the
    // client must bind no higher than the version it knows.
    state.dmabuf_advertised = zwp_linux_dmabuf_v1_interface;
    // wl_global_create refuses a version above the interface's own, so a higher configured one
    // needs this raised copy. It lives in the state because the global keeps pointing at it.
    state.dmabuf_advertised.version =
      std::max(static_cast<int>(state.config.dmabuf_version), zwp_linux_dmabuf_v1_interface.version);
    add(&state.dmabuf_advertised, &zwp_linux_dmabuf_v1_interface, state.config.dmabuf_version, &dmabuf_impl,
        &state);
  }

  // Started last, so the setup above needs no lock.
  thread_ = std::thread([&state] {
    wl_event_loop *loop = wl_display_get_event_loop(state.display);
    while (!state.stopping) {
      // Waits without limit for client traffic or the eventfd. The flag is looked at only between
      // dispatches, so stopping needs a wake-up, which run() gives.
      wl_event_loop_dispatch(loop, -1);
      wl_display_flush_clients(state.display);
    }
  });
}

fake_compositor_t::~fake_compositor_t() {
  // Clients are destroyed on the compositor thread because the destroy functions of their
  // resources change its state.
  run([this] {
    wl_display_destroy_clients(state_->display);
    state_->stopping = true;
  });
  thread_.join();
  // After the join only this thread uses the display. The source is removed while its event loop
  // still exists, and the eventfd is closed after both.
  wl_event_source_remove(state_->wake_source);
  wl_display_destroy(state_->display);
  close(state_->wake_fd);
  unlink(socket_path_.c_str());
  rmdir(dir_.c_str());
}

// Runs the call on the compositor thread and returns when it has finished, which is why callers
// may capture locals by reference. Must not be called from that thread: it would wait for itself.
void fake_compositor_t::run(std::function<void()> call) {
  // Shared because std::function needs a copyable closure and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back([call = std::move(call), done] {
      call();
      done->set_value();
    });
  }
  const std::uint64_t one = 1;
  (void)!write(state_->wake_fd, &one, sizeof(one));
  finished.wait();
}

// Replaces answers not used yet instead of adding to them.
void fake_compositor_t::script(std::vector<answer_e> answers) {
  run([&] { state_->answers.assign(answers.begin(), answers.end()); });
}

void fake_compositor_t::set_picture(std::vector<std::uint8_t> bgra) {
  run([&] { state_->picture = std::move(bgra); });
}

void fake_compositor_t::answer_held() {
  run([&] {
    // Takes the whole list, so each held frame is answered once.
    auto held = std::move(state_->held);
    state_->held.clear();
    for (wl_resource *frame : held) {
      send_ready(frame, nullptr, true);
    }
    // Sends the events before run() returns; the loop's own flush comes only after the dispatch.
    wl_display_flush_clients(state_->display);
  });
}

// The index must be that of a configured output. Removing the same one twice does nothing the
// second time.
void fake_compositor_t::remove_output(std::size_t index) {
  run([&] {
    auto &g = state_->output_globals.at(index);
    if (g) {
      wl_global_destroy(std::exchange(g, nullptr));
    }
  });
}

// Cuts the connections only; the socket keeps listening, so a client can connect again.
void fake_compositor_t::drop_clients() {
  run([&] { wl_display_destroy_clients(state_->display); });
}

fake_stats_t fake_compositor_t::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

// Tests the condition at once and again after changes; false means it still did not hold at the
// timeout. It runs with the mutex held, so it must use its argument and not call stats().
bool fake_compositor_t::wait_for(const std::function<bool(const fake_stats_t &)> &condition,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return condition(state_->stats); });
}

} // namespace wl::testing
