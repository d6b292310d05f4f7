// The KMS display: initialisation on one plane, the per-frame refresh, the
// two capture loops with their pacing, their images and encode devices, and
// the factory that picks between GPU and system memory.
#include "src/platform/linux/capture/kms/display_kms.h"
#include "src/platform/linux/capture/kms/kms.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/linux/capture/nvfbc/cuda.h"
#include "src/platform/linux/graphics/hex.h"
#include "src/platform/linux/runtime/gpu_libraries.h"
#include "src/platform/linux/va/va.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace platf::kms {

namespace {

// The wanted plane number: decimal digits only; an empty name is 0.
std::optional<int> plane_number(const std::string &name) {
  // An empty name selects the first eligible plane.
  if (name.empty()) {
    return 0;
  }
  int value = -1;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // Each test catches another kind of bad name: a number too large for int sets ec, "12a" stops
  // before its end, and "-1" parses but is negative.
  if (ec != std::errc{} || end != name.data() + name.size() || value < 0 || name[0] == '+') {
    return std::nullopt;
  }
  return value;
}

// The plane numbered `wanted` over all cards, with its card, framebuffer and CRTC.
struct found_plane_t {
  // The bare entry name, without the directory, so that init can match it against
  // card_descriptors.
  std::string path;
  card_t card;
  drm_plane_t plane;
  fb_t fb;
  drm_crtc_t crtc;
};

// failed means that the wanted plane exists but cannot be captured; absent means that the count
// ended before reaching it.
enum class search_e { found, failed, absent };

// Walks the cards in order and counts planes that have a framebuffer and are not cursors. If the
// first card has two such planes, number 2 is the first one on the second card. This count has to
// agree with the output names offered to the user.
search_e find_plane(mem_type_e mem_type, int wanted, found_plane_t &out) {
  int counter = 0;
  for (const auto &entry : card_entries().value_or(std::vector<std::string>{})) {
    const std::string path = std::string(dri_dir) + "/" + entry;
    card_t card;
    // A card that cannot be opened is passed over and uses up no number.
    if (card.init(path) != 0) {
      continue;
    }
    // For CUDA, planes of other cards are left out of the count unless the configured encoder is
    // nvenc.
    if (mem_type == mem_type_e::cuda && !card.is_nvidia()) {
      BOOST_LOG(logging::debug) << quoted(entry) << " is not a CUDA device";
      if (config::video.encoder != "nvenc") {
        continue;
      }
    }
    for (plane_it_t plane(card); !plane.done(); ++plane) {
      if (plane->fb_id == 0 || card.is_cursor(plane->plane_id)) {
        continue;
      }
      if (counter != wanted) {
        ++counter;
        continue;
      }
      auto fb = card.fb(*plane);
      if (!fb) {
        BOOST_LOG(logging::error) << "Couldn't get drm fb for plane [" << plane->fb_id << "]: " << std::strerror(errno);
        return search_e::failed;
      }
      // The kernel gives out framebuffer details but leaves the handles at 0 when the process
      // lacks the privilege to read them.
      if (fb->handles[0] == 0) {
        BOOST_LOG(logging::error) << "Couldn't get handle for DRM Framebuffer [" << plane->fb_id
                                  << "]: Probably not permitted";
        return search_e::failed;
      }
      // A trial export: the descriptors are closed at once, and a failure is logged without
      // rejecting the plane. refresh exports again for each frame.
      for (const auto handle : fb->handles) {
        if (handle == 0) {
          break;
        }
        const int fd = card.handle_to_fd(handle);
        if (fd < 0) {
          BOOST_LOG(logging::error) << "Couldn't get primary file descriptor for Framebuffer [" << fb->fb_id
                                    << "]: " << std::strerror(errno);
          continue;
        }
        drm().close_fd(fd);
      }
      // A failure here leaves counter equal to wanted, so the search carries on with the same
      // number.
      const auto crtc = drm().crtc(card.fd, plane->crtc_id);
      if (!crtc) {
        // The next eligible plane takes this number.
        BOOST_LOG(logging::error) << "Couldn't get CRTC info: " << std::strerror(errno);
        continue;
      }
      out = {entry, std::move(card), *plane, std::move(*fb), *crtc};
      return search_e::found;
    }
  }
  return search_e::absent;
}

} // namespace

// Resetting each slot to -1 makes a second call, or the destructor after it, do nothing.
void exported_fds_t::close_all() {
  for (int &fd : fds) {
    if (fd >= 0) {
      drm().close_fd(fd);
      fd = -1;
    }
  }
}

int panel_orientation(const card_t &card, std::uint32_t plane_id) {
  if (const auto rotation = find_prop(card.props(plane_id, object_plane), "rotation")) {
    return static_cast<int>(*rotation);
  }
  BOOST_LOG(logging::error) << "Failed to determine panel orientation, defaulting to landscape.";
  return 1;
}

// Needs a completed discovery scan, since the monitor's place on the desktop comes from
// card_descriptors. The card stays in `found` until every query is done and is moved into the
// display near the end.
int display_t::init(const std::string &display_name, const video::config_t &config) {
  if (config.framerate <= 0) {
    BOOST_LOG(logging::error) << "Frame rate must be above 0, not " << config.framerate;
    return -1;
  }
  // The time between frames: 60 frames per second give 16666666 ns. The check above keeps the
  // divisor positive.
  delay = std::chrono::nanoseconds(1000000000LL / config.framerate);
  const auto wanted = plane_number(display_name);
  if (!wanted) {
    BOOST_LOG(logging::error) << "KMS output names are plane numbers, not [" << display_name << "]";
    return -1;
  }

  found_plane_t found;
  switch (find_plane(mem_type, *wanted, found)) {
    case search_e::failed: return -1;
    case search_e::absent: BOOST_LOG(logging::error) << "Couldn't find monitor [" << *wanted << "]"; return -1;
    case search_e::found: break;
  }
  BOOST_LOG(logging::info) << "Found monitor for DRM screencasting";

  // The scan and this search list the cards separately; without a matching entry there is no
  // viewport to use.
  const auto cd = std::find_if(card_descriptors.begin(), card_descriptors.end(),
                               [&](const card_descriptor_t &d) { return d.path == found.path; });
  if (cd == card_descriptors.end()) {
    BOOST_LOG(logging::error) << "Couldn't find [" << quoted(std::string(dri_dir) + "/" + found.path)
                              << "]: This shouldn't have happened :/";
    return -1;
  }
  print(found.plane, found.fb, &found.crtc);

  env_width = kms::env_width;
  env_height = kms::env_height;
  // The size of the whole framebuffer, which may span several monitors. refresh compares later
  // frames with it, while width and height below describe the captured part.
  img_width = static_cast<int>(found.fb.width);
  img_height = static_cast<int>(found.fb.height);
  // Where this CRTC starts inside the framebuffer. These offsets cut out the region to capture,
  // whereas offset_x and offset_y place it on the desktop.
  img_offset_x = static_cast<int>(found.crtc.x);
  img_offset_y = static_cast<int>(found.crtc.y);

  if (const auto it = cd->crtc_to_monitor.find(found.plane.crtc_id); it != cd->crtc_to_monitor.end()) {
    const auto &viewport = it->second.viewport;
    width = viewport.width;
    height = viewport.height;
    // For 8 the sides are exchanged, so a 1920x1080 viewport is captured as 1080x1920. For 2 and 4
    // they stay as they are.
    switch (panel_orientation(found.card, found.plane.plane_id)) {
      case 2:
      case 4: BOOST_LOG(logging::warning) << "Panel orientation is unsupported, screen capture may not work correctly."; break;
      case 8:
        BOOST_LOG(logging::debug) << "Detected panel orientation at 90, swapping width and height.";
        std::swap(width, height);
        break;
      default: break;
    }
    offset_x = viewport.offset_x;
    offset_y = viewport.offset_y;
  } else {
    // The CRTC's own mode and position stand in for the missing viewport.
    BOOST_LOG(logging::warning) << "Couldn't find crtc_id, this shouldn't have happened :\\";
    width = static_cast<int>(found.crtc.width);
    height = static_cast<int>(found.crtc.height);
    offset_x = static_cast<int>(found.crtc.x);
    offset_y = static_cast<int>(found.crtc.y);
  }

  plane_id = found.plane.plane_id;
  crtc_id = found.plane.crtc_id;
  // The position in the resource list, not the id: that is what possible_crtcs counts by. It stays
  // -1 if the CRTC is not listed, and find_cursor_plane then finds no plane.
  crtc_index = -1;
  if (const auto res = drm().resources(found.card.fd)) {
    const auto it = std::find(res->crtcs.begin(), res->crtcs.end(), crtc_id);
    if (it != res->crtcs.end()) {
      crtc_index = static_cast<int>(it - res->crtcs.begin());
    }
  }

  // Finds the connector driven by this CRTC. Its HDR blob id becomes the baseline against which
  // refresh detects a change; if several connectors share the CRTC, the last one counts.
  conn_type_count_t counts;
  for (const auto &conn : found.card.monitors(counts)) {
    if (conn.crtc_id != crtc_id) {
      continue;
    }
    BOOST_LOG(logging::info) << "Found connector ID [" << conn.connector_id << "]";
    connector_id = conn.connector_id;
    hdr_metadata_blob_id = find_prop(found.card.props(conn.connector_id, object_connector), "HDR_OUTPUT_METADATA");
  }

  card = std::move(found.card);
  // Last, because it reads both card and crtc_index.
  find_cursor_plane();
  return 0;
}

capture_e display_t::refresh(exported_fds_t &fds, egl::dmabuf_descriptor_t &surface,
                             std::optional<std::chrono::steady_clock::time_point> &when) {
  // The ids are compared as optionals, so metadata that appears or disappears counts as a change
  // as well. Without a connector there is nothing to watch.
  if (connector_id) {
    const auto blob = find_prop(card.props(*connector_id, object_connector), "HDR_OUTPUT_METADATA");
    if (blob != hdr_metadata_blob_id) {
      BOOST_LOG(logging::info) << "Reinitializing capture after HDR metadata change";
      return capture_e::reinit;
    }
  }

  const auto plane = drm().plane(card.fd, plane_id);
  // Taken right after the plane was read, so the stamp does not include the time spent on
  // exporting and copying.
  when = std::chrono::steady_clock::now();
  if (!plane) {
    // Planes are not hot-plugged: a plane that cannot be read is gone with its card.
    BOOST_LOG(logging::error) << "Couldn't get drm plane [" << plane_id << "]: " << std::strerror(errno);
    return capture_e::error;
  }
  const auto fb = card.fb(*plane);
  if (!fb) {
    BOOST_LOG(logging::warning) << "Couldn't get drm fb for plane [" << plane->fb_id << "]: " << std::strerror(errno);
    return capture_e::timeout;
  }
  if (fb->handles[0] == 0) {
    BOOST_LOG(logging::error) << "Couldn't get handle for DRM Framebuffer [" << plane->fb_id
                              << "]: Probably not permitted";
    return capture_e::error;
  }
  // Planes of one framebuffer sit in up to four slots. An unused slot is marked -1 in the surface,
  // since the image may still hold a number from an earlier frame.
  for (int i = 0; i < 4; ++i) {
    if (fb->handles[i] == 0) {
      surface.fds[i] = -1;
      continue;
    }
    // Lets a caller pass the same fds again without leaking the previous frame's descriptors.
    if (fds.fds[i] >= 0) {
      drm().close_fd(fds.fds[i]);
    }
    fds.fds[i] = card.handle_to_fd(fb->handles[i]);
    if (fds.fds[i] < 0) {
      BOOST_LOG(logging::error) << "Couldn't get primary file descriptor for Framebuffer [" << fb->fb_id
                                << "]: " << std::strerror(errno);
      return capture_e::error;
    }
    // Both now hold the same number but fds remains the owner; a caller that keeps the surface
    // must release fds, or the number goes stale.
    surface.fds[i] = fds.fds[i];
    surface.pitches[i] = fb->pitches[i];
    surface.offsets[i] = fb->offsets[i];
  }
  surface.width = static_cast<std::int32_t>(fb->width);
  surface.height = static_cast<std::int32_t>(fb->height);
  surface.fourcc = fb->pixel_format;
  surface.modifier = fb->modifier;

  // Images and encode devices were sized for the old framebuffer, so the display has to be built
  // anew.
  if (static_cast<int>(fb->width) != img_width || static_cast<int>(fb->height) != img_height) {
    return capture_e::reinit;
  }
  // Runs only for a usable frame, so on a timeout the cursor state stays as it was.
  update_cursor();
  return capture_e::ok;
}

// ---------------------------------------------------------------------------
// System memory

namespace {

void destroy_gbm(gbm_device *device) {
  if (device) {
    egl::gbm_device_destroy(device);
  }
}
using gbm_t = util::uniq_ptr<gbm_device, destroy_gbm>;

// Members go in reverse: the context, then the EGL display, then the GBM device.
class gl_reader_t final : public frame_reader_t {
public:
  gl_reader_t(gbm_t gbm, egl::display_t display, egl::context_t ctx)
      : gbm_(std::move(gbm)), display_(std::move(display)), ctx_(std::move(ctx)) {}

  // The imported image is kept for read, and replaces an earlier one.
  bool import(const egl::dmabuf_descriptor_t &surface) override {
    image_ = egl::import_source(display_.get(), surface);
    return image_.has_value();
  }

  // Requires a successful import, as image_ is dereferenced unchecked. The texture is bound for
  // the two size queries; the final call names it directly and copies just the wanted rectangle,
  // with the image's byte count as the limit for GL's writes.
  void read(int x, int y, int w, int h, img_t &img) override {
    const auto &gl = egl::gl;
    gl.glBindTexture(GL_TEXTURE_2D, image_->textures[0]);
    GLint tex_w = 0;
    GLint tex_h = 0;
    gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tex_w);
    gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &tex_h);
    BOOST_LOG(logging::debug) << "width and height: w " << tex_w << " h " << tex_h;
    gl.glGetTextureSubImage(image_->textures[0], 0, x, y, 0, w, h, 1, GL_BGRA, GL_UNSIGNED_BYTE,
                            img.height * img.row_pitch, img.data);
  }

  void release() override { image_.reset(); }

private:
  gbm_t gbm_;
  egl::display_t display_;
  egl::context_t ctx_;
  std::optional<egl::rgb_image_t> image_;
};

} // namespace

// Each step builds on the one before: the EGL display on the GBM device, the context on the
// display. On an early return the parts already made are destroyed by their owners.
std::unique_ptr<frame_reader_t> make_gl_reader(int card_fd) {
  gbm_t gbm{egl::gbm_create_device(card_fd)};
  if (!gbm) {
    BOOST_LOG(logging::error) << "Couldn't create GBM device: ["
                              << egl::hex(egl::egl_table.eglGetError ? static_cast<std::uint32_t>(egl::egl_table.eglGetError()) : 0) << "]";
    return nullptr;
  }
  auto display = egl::make_display(egl::native_display(gbm.get()));
  if (!display) {
    return nullptr;
  }
  auto ctx = egl::make_context(display.get());
  if (!ctx) {
    return nullptr;
  }
  return std::make_unique<gl_reader_t>(std::move(gbm), std::move(display), std::move(*ctx));
}

// reader must be set and init must have succeeded. The image is pulled after the refresh and
// import, so a timeout takes none from the pool.
capture_e display_ram_t::capture(const push_image_fn &push, const pull_image_fn &pull, bool *cursor) {
  frame_pacer_t pacer(delay, sleep_overshoot_logger, clock());
  for (;;) {
    pacer.wait();
    std::shared_ptr<img_t> img;
    capture_e status;
    {
      // This scope closes the exported descriptors before the image is pushed; the pixels have
      // been copied by then.
      exported_fds_t fds;
      egl::dmabuf_descriptor_t surface;
      std::optional<std::chrono::steady_clock::time_point> when;
      status = refresh(fds, surface, when);
      if (status == capture_e::ok) {
        if (!reader->import(surface)) {
          status = capture_e::error;
        } else if (!pull(img)) {
          status = capture_e::interrupted;
        } else {
          reader->read(img_offset_x, img_offset_y, width, height, *img);
          img->frame_timestamp = when;
          // *cursor is read for each frame, so the caller can switch the cursor on and off during
          // the capture.
          if (*cursor && cursor_visible) {
            blend_cursor(*img);
          }
        }
        // Also runs after a failed import or pull, so that no imported frame outlives its
        // descriptors.
        reader->release();
      }
    }
    switch (status) {
      case capture_e::ok:
        // A false return is the consumer's request to stop, which is a normal end and not an
        // error.
        if (!push(std::move(img), true)) {
          return capture_e::ok;
        }
        break;
      case capture_e::timeout:
        // A timeout still reaches the consumer, without an image, which gives it the chance to
        // stop.
        if (!push(nullptr, false)) {
          return capture_e::ok;
        }
        break;
      case capture_e::reinit:
      case capture_e::interrupted:
      case capture_e::error: return status;
      default:
        BOOST_LOG(logging::error) << "Unrecognized capture status [" << static_cast<int>(status) << "]";
        return status;
    }
  }
}

// Call after init, which sets the size. Rows have no padding: a width of 1920 gives a pitch of
// 7680. make_unique zeroes the pixels.
std::shared_ptr<img_t> display_ram_t::alloc_img() {
  auto img = std::make_shared<kms_img_t>();
  img->width = width;
  img->height = height;
  img->pixel_pitch = 4;
  img->row_pitch = width * 4;
  img->pixels = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(width) * height * 4);
  img->data = img->pixels.get();
  return img;
}

int display_ram_t::dummy_img(img_t *) {
  return 0;
}

// The images hold just the captured region, so no offsets are passed on, unlike in the GPU
// version.
std::unique_ptr<avcodec_encode_device_t> display_ram_t::make_avcodec_encode_device(pix_fmt_e) {
  switch (mem_type) {
    case mem_type_e::vaapi: return va::make_avcodec_encode_device_full_frame(width, height, false);
    case mem_type_e::cuda: return cuda::make_avcodec_encode_device(width, height, false);
    default: return std::make_unique<avcodec_encode_device_t>();
  }
}

// ---------------------------------------------------------------------------
// GPU memory

capture_e display_vram_t::capture(const push_image_fn &push, const pull_image_fn &pull, bool *cursor) {
  frame_pacer_t pacer(delay, sleep_overshoot_logger, clock());
  for (;;) {
    pacer.wait();
    std::shared_ptr<img_t> img;
    // Pulled before the refresh, because refresh writes straight into the image's surface. The
    // cast relies on the pool being filled by this class's alloc_img.
    if (!pull(img)) {
      return capture_e::interrupted;
    }
    auto &frame = static_cast<egl::img_descriptor_t &>(*img);
    // Clears what the image still holds of an earlier frame before new descriptors go in.
    frame.reset();
    exported_fds_t fds;
    const capture_e status = refresh(fds, frame.surface, frame.frame_timestamp);
    bool captured = false;
    switch (status) {
      case capture_e::ok:
        fds.release();  // the image owns them now
        // Counts captured frames from 1; an image fresh from alloc_img carries 0.
        frame.sequence = ++sequence;
        hand_cursor(frame, *cursor);
        captured = true;
        break;
      case capture_e::timeout: break;
      case capture_e::reinit:
      case capture_e::interrupted:
      // fds still owns the descriptors here and closes them on return, so the image must drop its
      // copies of the numbers or they would be closed twice.
      case capture_e::error: frame.surface.fds.fill(-1); return status;
      default:
        frame.surface.fds.fill(-1);
        BOOST_LOG(logging::error) << "Unrecognized capture status [" << static_cast<int>(status) << "]";
        return status;
    }
    if (!captured) {
      frame.surface.fds.fill(-1);
    }
    // After a timeout the image goes back with captured false and no descriptors.
    if (!push(std::move(img), captured)) {
      return capture_e::ok;
    }
  }
}

// Holds no pixels of the frame, hence the null data and zero pitch. The serial starts at the
// largest value so that it differs from cursor_sequence, which starts at 0, and the first visible
// cursor is copied.
std::shared_ptr<img_t> display_vram_t::alloc_img() {
  auto img = std::make_shared<egl::img_descriptor_t>();
  img->width = width;
  img->height = height;
  img->pixel_pitch = 4;
  img->row_pitch = 0;
  img->data = nullptr;
  img->serial = ~std::uint64_t{0};
  img->sequence = 0;
  return img;
}

int display_vram_t::dummy_img(img_t *) {
  return 0;
}

std::unique_ptr<avcodec_encode_device_t> display_vram_t::make_avcodec_encode_device(pix_fmt_e pix_fmt) {
  switch (mem_type) {
    case mem_type_e::vaapi: {
      // The device takes the duplicate, whether or not it comes back.
      int render = drm().dup_fd(card.render_fd);
      // The surface covers the whole framebuffer, so the device is told where the captured region
      // starts.
      return va::make_avcodec_encode_device(width, height, render, img_offset_x, img_offset_y, true);
    }
    case mem_type_e::cuda:
      return cuda::make_avcodec_gl_encode_device(width, height, img_offset_x, img_offset_y);
    default:
      BOOST_LOG(logging::error) << "Unsupported pixel format for egl::display_vram_t: " << from_pix_fmt(pix_fmt);
      return nullptr;
  }
}

} // namespace platf::kms

namespace platf {

// Tries the GPU path first. If its init fails, or VA-API validation rejects the card, that display
// is dropped and a system-memory one is initialised from scratch.
std::shared_ptr<display_t> kms_display(mem_type_e mem_type, const std::string &display_name,
                                       const video::config_t &config) {
  if (mem_type == mem_type_e::vaapi || mem_type == mem_type_e::cuda || mem_type == mem_type_e::unknown) {
    auto disp = std::make_shared<kms::display_vram_t>(mem_type);
    if (disp->init(display_name, config) == 0) {
      // Only VA-API is validated here; the other types return as soon as init succeeds.
      if (mem_type != mem_type_e::vaapi || va::validate(disp->card.render_fd)) {
        return disp;
      }
      BOOST_LOG(logging::warning) << "Monitor " << display_name
                                  << " doesn't support hardware encoding. Reverting back to GPU -> RAM -> GPU";
    }
  }

  // A function pointer that is null while libgbm is not loaded; make_gl_reader calls it without a
  // check.
  if (!egl::gbm_create_device) {
    BOOST_LOG(logging::warning) << "libgbm not initialized";
    return nullptr;
  }
  auto disp = std::make_shared<kms::display_ram_t>(mem_type);
  if (disp->init(display_name, config) != 0) {
    return nullptr;
  }
  // Made after init, which opens the card. A display without a reader is not returned, as capture
  // uses it unchecked.
  disp->reader = kms::make_gl_reader(disp->card.fd);
  if (!disp->reader) {
    return nullptr;
  }
  return disp;
}

} // namespace platf
