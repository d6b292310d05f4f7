// One opened DRM card as the KMS back-end reads it: its planes, connectors
// and framebuffers, DMA-BUF export of a framebuffer's buffers, and the
// CAP_SYS_ADMIN that reading another client's framebuffer needs. Everything
// goes through drm() (drm_api.h). Private to the back-end; tests include it.
#pragma once

#include "src/platform/linux/capture/kms/drm_api.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platf::kms {

// CAP_SYS_ADMIN in the calling thread's effective set while it lives (when it
// could be raised: a failure is logged and the work goes on without it). Only
// the effective set changes, so nothing the host starts inherits it.
class sys_admin_t {
public:
  sys_admin_t();
  ~sys_admin_t();
  sys_admin_t(const sys_admin_t &) = delete;
  sys_admin_t &operator=(const sys_admin_t &) = delete;
};

// One framebuffer as the kernel reports it. Each query gives this file new
// GEM handles to the buffers; the record gives them back when it goes (a
// handle kept would keep its buffer alive in the kernel, one per frame).
struct fb_t {
  fb_t() = default;
  fb_t(fb_t &&other) noexcept;
  fb_t &operator=(fb_t &&other) noexcept;
  ~fb_t();

  int card_fd = -1;     // the file the handles belong to
  bool legacy = false;  // only the legacy query answered
  std::uint32_t fb_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = 0;
  std::uint64_t modifier = format_mod_invalid;
  std::array<std::uint32_t, 4> handles{};  // 0: the plane is unused
  std::array<std::uint32_t, 4> pitches{};
  std::array<std::uint32_t, 4> offsets{};
};

using props_t = std::vector<drm_property_t>;
// The value of the first property of that name.
std::optional<std::uint64_t> find_prop(const props_t &props, std::string_view name);

struct conn_t {
  std::uint32_t type = 0;
  std::uint32_t crtc_id = 0;  // 0: no encoder, or it cannot be read
  std::uint32_t index = 0;    // 1-based among the connectors of its type
  std::uint32_t connector_id = 0;
  bool connected = false;
};

// Counts connectors per type; whoever holds it decides the numbering.
using conn_type_count_t = std::map<std::uint32_t, std::uint32_t>;

class card_t {
public:
  card_t() = default;
  card_t(card_t &&other) noexcept;
  card_t &operator=(card_t &&other) noexcept;
  ~card_t();

  // Opens a primary node with universal planes (and atomic mode-setting when
  // the driver has it); 0, or -1 when the card is refused (logged).
  int init(const std::string &path);

  bool is_nvidia() const;
  // A DMA-BUF descriptor (owned by the caller) of a GEM handle; -1 on failure.
  int handle_to_fd(std::uint32_t handle) const;
  // The plane's framebuffer; empty when neither query answers.
  std::optional<fb_t> fb(const drm_plane_t &plane) const;
  // Empty when the object's properties cannot be read.
  props_t props(std::uint32_t object_id, std::uint32_t object_type) const;
  bool is_cursor(std::uint32_t plane_id) const;
  // The card's connectors, numbered with `counts` (raised as they are met).
  std::vector<conn_t> monitors(conn_type_count_t &counts) const;
  // The plane ids read at init.
  const std::vector<std::uint32_t> &plane_ids() const { return plane_ids_; }

  int fd = -1;
  int render_fd = -1;

private:
  void release();
  std::vector<std::uint32_t> plane_ids_;
};

// Walks a card's planes, skipping (with an error line) ids that cannot be read.
class plane_it_t {
public:
  explicit plane_it_t(const card_t &card);
  bool done() const { return pos_ >= card_->plane_ids().size(); }
  const drm_plane_t &operator*() const { return *plane_; }
  const drm_plane_t *operator->() const { return &*plane_; }
  plane_it_t &operator++();

private:
  void load();
  const card_t *card_;
  std::size_t pos_ = 0;
  std::optional<drm_plane_t> plane_;
};

// The four characters of a fourcc code in memory order ("XR24").
std::string fourcc_text(std::uint32_t fourcc);

// Debug dump of a plane with its framebuffer and, when given, its CRTC.
void print(const drm_plane_t &plane, const fb_t &fb, const drm_crtc_t *crtc);

// The directory the cards are found in.
inline constexpr const char *dri_dir = "/dev/dri";

// Entries of the DRI directory that name primary nodes ("card..."), in the
// directory's order; empty (logged) when it cannot be listed.
std::optional<std::vector<std::string>> card_entries();

// The text between double quotes, with a backslash before `"` and `\`.
std::string quoted(std::string_view text);

} // namespace platf::kms
