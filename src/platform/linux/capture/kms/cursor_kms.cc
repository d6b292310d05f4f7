// The KMS display's cursor plane (found at init, read every frame, drawn
// into system-memory images or handed to GPU ones) and its HDR metadata.
#include "src/platform/linux/capture/kms/display_kms.h"

#include "src/core/logging.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace platf::kms {

namespace {

// The twelve 16-bit values read by get_hdr_metadata start at byte 6 and end at 6 + 12 * 2 = 30, so
// a shorter blob has to be refused before they are indexed.
constexpr std::size_t hdr_blob_min_size = 30;

// Little-endian: the bytes 0x34, 0x12 give 0x1234. The range is not checked here; the caller must
// know that offset + 1 lies inside the vector.
std::uint16_t u16_at(const std::vector<std::uint8_t> &b, std::size_t offset) {
  return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
}

// One map of the cursor framebuffer, unmapped with the object.
struct cursor_map_t {
  cursor_map_t(void *address, std::size_t length) : address(address), length(length) {}
  ~cursor_map_t() {
    // update_cursor may replace the address after construction, so this unmaps whatever the object
    // holds last. A failed map has nothing to undo.
    if (address != MAP_FAILED) {
      drm().unmap(address, length);
    }
  }
  // A copy would unmap the same range a second time.
  cursor_map_t(const cursor_map_t &) = delete;
  cursor_map_t &operator=(const cursor_map_t &) = delete;
  void *address;
  std::size_t length;
};

} // namespace

// Takes the first cursor plane that can show on this display's CRTC, so crtc_index must be set
// before the call. If none fits, the id stays -1 and update_cursor does nothing.
void display_t::find_cursor_plane() {
  cursor_plane_id = -1;
  for (plane_it_t plane(card); !plane.done(); ++plane) {
    if (!card.is_cursor(plane->plane_id)) {
      continue;
    }
    // possible_crtcs holds one bit per CRTC, by position in the card's resource list: index 2
    // tests the mask 4. The range is checked first because shifting by a negative count or by 32
    // is undefined.
    if (crtc_index < 0 || crtc_index >= 32 || !(plane->possible_crtcs & (1u << crtc_index))) {
      continue;
    }
    if (plane->possible_crtcs != (1u << crtc_index)) {
      BOOST_LOG(logging::warning) << "Cursor plane spans multiple CRTCs!";
    }
    BOOST_LOG(logging::info) << "Found cursor plane [" << plane->plane_id << "]";
    cursor_plane_id = static_cast<int>(plane->plane_id);
    return;
  }
  BOOST_LOG(logging::warning) << "No KMS cursor plane found. Cursor may not be displayed while streaming!";
}

// Lasts for the life of this binding: update_cursor returns at once on a negative id, and the
// search for a plane runs again only from init.
void display_t::give_up_cursor() {
  cursor_visible = false;
  cursor_plane_id = -1;
}

void display_t::update_cursor() {
  if (cursor_plane_id < 0) {
    return;
  }
  const auto plane = drm().plane(card.fd, static_cast<std::uint32_t>(cursor_plane_id));
  if (!plane) {
    // Hidden for this frame; the next frame asks again.
    cursor_visible = false;
    return;
  }
  // Position and source rectangle are read as plane properties. Without atomic mode-setting the
  // kernel does not expose them, and asking again next frame would not help, hence the permanent
  // give-up below.
  const auto props = card.props(plane->plane_id, object_plane);
  const auto crtc_x = find_prop(props, "CRTC_X");
  const auto crtc_y = find_prop(props, "CRTC_Y");
  const auto crtc_w = find_prop(props, "CRTC_W");
  const auto crtc_h = find_prop(props, "CRTC_H");
  if (!crtc_x || !crtc_y || !crtc_w || !crtc_h) {
    BOOST_LOG(logging::error) << "Cursor plane is missing required plane CRTC properties!";
    BOOST_LOG(logging::error) << "Atomic mode-setting must be enabled to capture the cursor!";
    give_up_cursor();
    return;
  }
  const auto src_x = find_prop(props, "SRC_X");
  const auto src_y = find_prop(props, "SRC_Y");
  const auto src_w = find_prop(props, "SRC_W");
  const auto src_h = find_prop(props, "SRC_H");
  if (!src_x || !src_y || !src_w || !src_h) {
    BOOST_LOG(logging::error) << "Cursor plane is missing required plane SRC properties!";
    BOOST_LOG(logging::error) << "Atomic mode-setting must be enabled to capture the cursor!";
    give_up_cursor();
    return;
  }
  // The position is stored before the image is looked at, so a cursor that merely moves costs no
  // new mapping. Property values are unsigned 64-bit; the cast restores the sign of a cursor
  // hanging over the left or top edge, such as -5.
  cursor_dst_x = static_cast<std::int32_t>(*crtc_x);
  cursor_dst_y = static_cast<std::int32_t>(*crtc_y);
  cursor_dst_width = static_cast<std::int32_t>(*crtc_w);
  cursor_dst_height = static_cast<std::int32_t>(*crtc_h);

  // No framebuffer means the cursor is hidden. Forgetting the id makes the image load again, and
  // become visible again, even if the same framebuffer returns.
  if (plane->fb_id == 0) {
    cursor_visible = false;
    cursor_fb_id = 0;
    return;
  }
  // The raw values are kept as the cache key together with the framebuffer id; pixels are copied
  // again when either differs.
  const std::array<std::uint64_t, 4> src{*src_x, *src_y, *src_w, *src_h};
  if (plane->fb_id == cursor_fb_id) {
    if (src == cursor_src) {
      return;
    }
    BOOST_LOG(logging::debug) << "Refreshing cursor image after source dimensions changed";
  } else {
    BOOST_LOG(logging::debug) << "Refreshing cursor image after FB changed";
  }

  const auto fb = card.fb(*plane);
  if (!fb || fb->handles[0] == 0) {
    cursor_visible = false;
    return;
  }
  // blend_cursor takes alpha from the top byte of each 32-bit pixel, so another layout would be
  // drawn wrongly.
  if (fb->pixel_format != fourcc_argb8888) {
    BOOST_LOG(logging::error) << "Unsupported non-ARGB8888 cursor format: " << fb->pixel_format;
    give_up_cursor();
    return;
  }
  // The rows are copied by pitch arithmetic, which holds for a linear layout; a tiled buffer would
  // come out scrambled. The invalid modifier means that the driver stated none, and is accepted as
  // linear.
  if (fb->modifier != format_mod_invalid && fb->modifier != format_mod_linear) {
    BOOST_LOG(logging::error) << "Unsupported non-linear cursor modifier: " << fb->modifier;
    give_up_cursor();
    return;
  }

  // In 64 bits, so that no rectangle wraps around and slips past the check.
  const std::uint64_t left = src[0] >> 16;
  // SRC_* values are 16.16 fixed point, so the shift leaves whole pixels: 4194304 becomes 64.
  const std::uint64_t top = src[1] >> 16;
  const std::uint64_t w = src[2] >> 16;
  const std::uint64_t h = src[3] >> 16;
  // Also bounds the copy below: rows end within fb->height and each row within the pitch, so no
  // read passes pitch * height. A 64-pixel-wide source at left 0 needs a pitch of at least 256.
  if (left + w > fb->width || top + h > fb->height || fb->pitches[0] < (left + w) * 4) {
    BOOST_LOG(logging::error) << "Illegal source size: [" << left + w << "," << top + h << "] > [" << fb->width << ","
                              << fb->height << "]";
    cursor_visible = false;
    return;
  }

  exported_fds_t dmabuf;
  dmabuf.fds[0] = card.handle_to_fd(fb->handles[0]);
  if (dmabuf.fds[0] < 0) {
    cursor_visible = false;
    return;
  }
  const std::size_t length = static_cast<std::size_t>(fb->pitches[0]) * fb->height;
  cursor_map_t map{drm().map_readonly(dmabuf.fds[0], length, fb->offsets[0]), length};
  // ENOSYS says that the driver cannot map the exported DMA-BUF. The buffer is then mapped through
  // the card's own descriptor, at the offset the kernel hands out for dumb buffers. errno must be
  // tested before another call can change it.
  if (map.address == MAP_FAILED && errno == ENOSYS) {
    const auto offset = drm().map_dumb(card.fd, fb->handles[0]);
    if (!offset) {
      BOOST_LOG(logging::error) << "Failed to map cursor FB as dumb buffer: " << std::strerror(errno);
      cursor_visible = false;
      return;
    }
    map.address = drm().map_readonly(card.fd, length, static_cast<off_t>(*offset));
  }
  if (map.address == MAP_FAILED) {
    BOOST_LOG(logging::error) << "Failed to mmap cursor FB: " << std::strerror(errno);
    cursor_visible = false;
    return;
  }

  // cursor_pixels is packed: its rows follow each other without the padding that the framebuffer's
  // pitch may contain.
  const std::size_t row_bytes = w * 4;
  const std::size_t pitch = fb->pitches[0];
  cursor_pixels.resize(row_bytes * h);
  const auto *base = static_cast<const std::uint8_t *>(map.address);
  // The CPU reads must lie between this call and its matching end on the same descriptor, so that
  // caches are coherent with what the GPU wrote.
  drm().dmabuf_sync(dmabuf.fds[0], dmabuf_sync_start | dmabuf_sync_read);
  // With full-width rows and no padding, the wanted rows are one contiguous block and a single
  // copy does.
  if (left == 0 && row_bytes == pitch) {
    std::memcpy(cursor_pixels.data(), base + top * pitch, row_bytes * h);
  } else {
    for (std::uint64_t row = 0; row < h; ++row) {
      std::memcpy(cursor_pixels.data() + row * row_bytes, base + (top + row) * pitch + left * 4, row_bytes);
    }
  }
  drm().dmabuf_sync(dmabuf.fds[0], dmabuf_sync_end | dmabuf_sync_read);

  // Reached only after a complete copy. The failure paths above leave the cache key as it was, so
  // a temporary failure is tried again on the next frame. The new sequence number tells
  // hand_cursor that its images hold old pixels.
  cursor_src_width = static_cast<int>(w);
  cursor_src_height = static_cast<int>(h);
  cursor_visible = true;
  cursor_src = src;
  cursor_fb_id = plane->fb_id;
  ++cursor_sequence;
}

// Draws without testing cursor_visible; the caller does that.
void display_t::blend_cursor(img_t &img) const {
  // Plane positions are relative to the CRTC already, as the captured region is.
  const int dx = cursor_dst_x;
  const int dy = cursor_dst_y;
  // Bounds x by what a row really holds, and avoids dividing by an unset pixel pitch.
  const int img_pixels_per_row = img.pixel_pitch > 0 ? img.row_pitch / img.pixel_pitch : 0;
  // Clips in cursor coordinates. At dx = -5 the first column drawn is 5, which lands on image
  // column 0; at dx = 1900 in a 1920-wide image, x1 is at most 20. A cursor wholly outside gives
  // an empty range and the loops do not run.
  const int x0 = std::max(0, -dx);
  const int y0 = std::max(0, -dy);
  const int x1 = std::min(cursor_src_width, std::min(img.width, img_pixels_per_row) - dx);
  const int y1 = std::min(cursor_src_height, img.height - dy);
  for (int y = y0; y < y1; ++y) {
    const auto *src = reinterpret_cast<const std::uint32_t *>(cursor_pixels.data()) +
                      static_cast<std::size_t>(y) * cursor_src_width;
    auto *dst = reinterpret_cast<std::uint32_t *>(img.data + static_cast<std::size_t>(y + dy) * img.row_pitch) + dx;
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t p = src[x];
      const std::uint32_t a = p >> 24;
      if (a == 255) {
        dst[x] = p;
        continue;
      }
      // Premultiplied transparent black adds nothing. A pixel with zero alpha but some colour is
      // not skipped: its colour is added to the picture.
      if (p == 0) {
        continue;
      }
      // The picture keeps its own alpha byte; the loop fills in the three colour bytes. With alpha
      // 128, colour 64 over 200 gives 64 + (200 * 127 + 127) / 255 = 164.
      std::uint32_t out = dst[x] & 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t c = (p >> shift) & 0xFF;
        const std::uint32_t under = (dst[x] >> shift) & 0xFF;
        // Premultiplied colour over the picture; a colour brighter than its
        // alpha allows stays white instead of wrapping.
        const std::uint32_t v = std::min<std::uint32_t>(255, c + (under * (255 - a) + 127) / 255);
        out |= v << shift;
      }
      dst[x] = out;
    }
  }
}

// For a GPU image, data points at the cursor's pixels rather than the frame's, and null stands for
// no cursor.
void display_t::hand_cursor(egl::img_descriptor_t &img, bool draw) const {
  if (!draw || !cursor_visible) {
    img.data = nullptr;
    return;
  }
  // Each pooled image keeps its own copy, refreshed only when the cursor has changed since that
  // image last received one.
  if (img.serial != cursor_sequence) {
    img.pixels = cursor_pixels;
    img.serial = cursor_sequence;
  }
  img.x = cursor_dst_x;
  img.y = cursor_dst_y;
  img.image_width = cursor_src_width;
  img.image_height = cursor_src_height;
  img.width = cursor_dst_width;
  img.height = cursor_dst_height;
  img.pixel_pitch = 4;
  img.row_pitch = cursor_dst_width * 4;
  // Set after the copy above, since assigning the vector may move its storage.
  img.data = img.pixels.data();
}

// Reads the blob anew on each call, through the id that init stored; an absent or zero id is the
// ordinary SDR case and is not logged.
std::optional<std::vector<std::uint8_t>> display_t::hdr_blob() {
  if (!hdr_metadata_blob_id || *hdr_metadata_blob_id == 0) {
    return std::nullopt;
  }
  auto blob = drm().property_blob(card.fd, static_cast<std::uint32_t>(*hdr_metadata_blob_id));
  if (!blob) {
    BOOST_LOG(logging::error) << "Unable to get HDR metadata blob: " << std::strerror(errno);
    return std::nullopt;
  }
  if (blob->size() < hdr_blob_min_size) {
    BOOST_LOG(logging::error) << "HDR metadata blob is too small: " << blob->size();
    return std::nullopt;
  }
  // The top byte is widened to unsigned before its shift; as an int, a value of 128 or more would
  // overflow.
  const std::uint32_t type = blob->at(0) | (blob->at(1) << 8) | (blob->at(2) << 16) | (std::uint32_t{blob->at(3)} << 24);
  if (type != 0) {
    BOOST_LOG(logging::error) << "Unknown HDMI_STATIC_METADATA_TYPE value: " << type;
    return std::nullopt;
  }
  if (blob->at(5) != 0) {
    BOOST_LOG(logging::error) << "Unknown secondary metadata type value: " << static_cast<int>(blob->at(5));
    return std::nullopt;
  }
  return blob;
}

// Byte 4 is the transfer function: 0 is SDR and 2 is PQ. The others are reported but still count
// as HDR.
bool display_t::is_hdr() {
  const auto blob = hdr_blob();
  if (!blob) {
    return false;
  }
  switch (const int eotf = (*blob)[4]) {
    case 0: return false;
    case 2: return true;
    case 1: BOOST_LOG(logging::warning) << "Unsupported HDR EOTF: Traditional Gamma"; return true;
    case 3: BOOST_LOG(logging::warning) << "Unsupported HDR EOTF: HLG"; return true;
    default: BOOST_LOG(logging::warning) << "Unsupported HDR EOTF: " << eotf; return true;
  }
}

bool display_t::get_hdr_metadata(video::hdr_metadata_t &metadata) {
  if (!is_hdr()) {
    return false;
  }
  // is_hdr yields just a yes or no, so the blob is fetched again; the kernel may have dropped it
  // in between, hence the repeated size check.
  const auto blob = drm().property_blob(card.fd, static_cast<std::uint32_t>(*hdr_metadata_blob_id));
  if (!blob || blob->size() < hdr_blob_min_size) {
    BOOST_LOG(logging::error) << "Unable to get HDR metadata blob: " << std::strerror(errno);
    return false;
  }
  std::uint16_t values[12];
  for (int i = 0; i < 12; ++i) {
    values[i] = u16_at(*blob, 6 + 2 * static_cast<std::size_t>(i));
  }
  // Values 0 to 5 are three x, y pairs, kept in the blob's order. The luminance fields follow the
  // white point: values[8] comes from byte 22.
  for (int i = 0; i < 3; ++i) {
    metadata.display_primaries[i] = {values[2 * i], values[2 * i + 1]};
  }
  metadata.white_point = {values[6], values[7]};
  metadata.max_display_luminance = values[8];
  metadata.min_display_luminance = values[9];
  metadata.max_content_light_level = values[10];
  metadata.max_frame_average_light_level = values[11];
  return true;
}

} // namespace platf::kms
