/*
 * Opens a DRM card and turns its kernel state into records that capture code can use. A successful
 * card_t::init() comes first: it stores the descriptors and the plane ids that the other queries
 * and plane_it_t rely on. A plane reached through the iterator goes to fb(), whose record holds
 * GEM handles, and handle_to_fd() exports such a handle. Both fb_t and plane_it_t refer to the
 * card without owning it, so the card must outlive them and stay where it is while an iterator is
 * in use.
 */
#include "src/platform/linux/capture/kms/card_kms.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/linux/runtime/sources.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstring>
#include <utility>

namespace platf::kms {

sys_admin_t::sys_admin_t() {
  if (!drm().set_sys_admin_effective(true)) {
    BOOST_LOG(logging::error) << "Failed to gain CAP_SYS_ADMIN";
  }
}

// Lowers the capability without counting scopes: an inner object that ends would also take it from
// an outer one still alive. init() and fb() each hold their own and do not call each other.
sys_admin_t::~sys_admin_t() {
  if (!drm().set_sys_admin_effective(false)) {
    BOOST_LOG(logging::error) << "Failed to drop CAP_SYS_ADMIN";
  }
}

std::optional<std::uint64_t> find_prop(const props_t &props, std::string_view name) {
  for (const auto &p : props) {
    if (p.name == name) {
      return p.value;
    }
  }
  return std::nullopt;
}

// A card_fd of -1 marks a record that owns nothing. The handle numbers stay behind in `other`, but
// its destructor returns before looking at them, so each handle keeps one owner.
fb_t::fb_t(fb_t &&other) noexcept
    : card_fd(std::exchange(other.card_fd, -1)), legacy(other.legacy), fb_id(other.fb_id), width(other.width),
      height(other.height), pixel_format(other.pixel_format), modifier(other.modifier), handles(other.handles),
      pitches(other.pitches), offsets(other.offsets) {}

fb_t &fb_t::operator=(fb_t &&other) noexcept {
  if (this != &other) {
    // Gives back the handles held so far, then rebuilds the object with the move constructor.
    // Without the self check above, this would close the very handles that are to be kept.
    this->~fb_t();
    new (this) fb_t(std::move(other));
  }
  return *this;
}

fb_t::~fb_t() {
  if (card_fd < 0) {
    return;
  }
  // Planes of one buffer share its handle: each is given back once.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // Closes a handle only at its first position. With handles {5, 5, 7, 0}, 5 is closed at i = 0
    // and skipped at i = 1, 7 is closed at i = 2, and the unused 0 is passed over.
    if (handles[i] != 0 && std::find(handles.begin(), handles.begin() + i, handles[i]) == handles.begin() + i) {
      drm().close_handle(card_fd, handles[i]);
    }
  }
}

card_t::card_t(card_t &&other) noexcept
    : fd(std::exchange(other.fd, -1)), render_fd(std::exchange(other.render_fd, -1)),
      plane_ids_(std::move(other.plane_ids_)) {}

card_t &card_t::operator=(card_t &&other) noexcept {
  if (this != &other) {
    release();
    fd = std::exchange(other.fd, -1);
    render_fd = std::exchange(other.render_fd, -1);
    plane_ids_ = std::move(other.plane_ids_);
  }
  return *this;
}

card_t::~card_t() {
  release();
}

void card_t::release() {
  plane_ids_.clear();
  if (render_fd >= 0) {
    // The member is -1 before the close runs, so a second release(), such as the destructor's
    // after a move, finds nothing to close.
    drm().close_fd(std::exchange(render_fd, -1));
  }
  if (fd >= 0) {
    drm().close_fd(std::exchange(fd, -1));
  }
}

// Expects a card without descriptors, since fd and render_fd are overwritten unclosed. After a
// failure they stay open until the card is destroyed or assigned to.
int card_t::init(const std::string &path) {
  sys_admin_t admin;
  auto &api = drm();
  fd = api.open_rdwr(path);
  if (fd < 0) {
    BOOST_LOG(logging::error) << "Couldn't open: " << path << ": " << std::strerror(errno);
    return -1;
  }
  const auto driver = api.driver_name(fd);
  BOOST_LOG(logging::info) << path << " -> " << (driver && !driver->empty() ? *driver : "UNKNOWN");

  if (const auto render = api.render_device_name(fd)) {
    BOOST_LOG(logging::debug) << "Opening render node: " << *render;
    render_fd = api.open_rdwr(*render);
    if (render_fd < 0) {
      BOOST_LOG(logging::warning) << "Couldn't open render node: " << *render << ": " << std::strerror(errno);
      // A duplicate, not the same number: release() closes fd and render_fd separately, and a
      // shared number would be closed twice.
      render_fd = api.dup_fd(fd);
    }
  } else {
    BOOST_LOG(logging::warning) << "No render device name for: " << path;
    render_fd = api.dup_fd(fd);
  }

  if (api.set_client_cap(fd, client_cap_universal_planes, 1) != 0) {
    BOOST_LOG(logging::error) << "GPU driver doesn't support universal planes: " << path;
    return -1;
  }
  if (api.set_client_cap(fd, client_cap_atomic, 1) != 0) {
    BOOST_LOG(logging::warning) << "GPU driver doesn't support atomic mode-setting: " << path;
    // Under X11 such a card is accepted only when the capture setting names "kms" outright; any
    // other setting refuses it here.
    if (window_system.load() == window_system_e::x11 && config::video.capture != "kms") {
      BOOST_LOG(logging::info) << "Avoiding KMS capture under X11 due to lack of atomic mode-setting";
      return -1;
    }
    BOOST_LOG(logging::warning) << "Cursor capture may fail without atomic mode-setting support!";
  }

  auto ids = api.plane_ids(fd);
  if (!ids) {
    BOOST_LOG(logging::error) << "Couldn't get drm plane resources";
    return -1;
  }
  plane_ids_ = std::move(*ids);
  return 0;
}

bool card_t::is_nvidia() const {
  const auto driver = drm().driver_name(fd);
  // Compares the first ten characters only, so a longer name with this beginning also matches; an
  // unreadable name counts as not NVIDIA.
  return driver && driver->compare(0, 10, "nvidia-drm") == 0;
}

int card_t::handle_to_fd(std::uint32_t handle) const {
  return drm().prime_handle_to_fd(fd, handle);
}

std::optional<fb_t> card_t::fb(const drm_plane_t &plane) const {
  sys_admin_t admin;
  auto &api = drm();
  if (const auto fb2 = api.fb2(fd, plane.fb_id)) {
    fb_t out;
    out.card_fd = fd;
    out.fb_id = fb2->fb_id;
    out.width = fb2->width;
    out.height = fb2->height;
    out.pixel_format = fb2->pixel_format;
    // The modifier field means something only when the flag is set; otherwise the invalid marker
    // tells users that the layout is unknown.
    out.modifier = (fb2->flags & fb_flag_modifiers) ? fb2->modifier : format_mod_invalid;
    out.handles = fb2->handles;
    out.pitches = fb2->pitches;
    out.offsets = fb2->offsets;
    return out;
  }
  if (const auto fb1 = api.fb1(fd, plane.fb_id)) {
    fb_t out;
    out.card_fd = fd;
    out.legacy = true;
    out.fb_id = fb1->fb_id;
    out.width = fb1->width;
    out.height = fb1->height;
    // The legacy query reports no fourcc, so XRGB8888 is assumed. It describes a single buffer,
    // hence only entry 0 is filled and the modifier keeps its invalid default.
    out.pixel_format = fourcc_xrgb8888;
    out.handles[0] = fb1->handle;
    out.pitches[0] = fb1->pitch;
    return out;
  }
  return std::nullopt;
}

props_t card_t::props(std::uint32_t object_id, std::uint32_t object_type) const {
  auto props = drm().properties(fd, object_id, object_type);
  return props ? std::move(*props) : props_t{};
}

bool card_t::is_cursor(std::uint32_t plane_id) const {
  const auto type = find_prop(props(plane_id, object_plane), "type");
  return type && *type == plane_type_cursor;
}

std::vector<conn_t> card_t::monitors(conn_type_count_t &counts) const {
  auto &api = drm();
  const auto res = api.resources(fd);
  if (!res) {
    BOOST_LOG(logging::error) << "Couldn't get connector resources";
    return {};
  }
  std::vector<conn_t> out;
  for (const std::uint32_t id : res->connectors) {
    // A connector that went away between the listing and this read is skipped.
    const auto connector = api.connector(fd, id);
    if (!connector) {
      BOOST_LOG(logging::warning) << "Couldn't get connector [" << id << "]: " << std::strerror(errno);
      continue;
    }
    conn_t c;
    c.type = connector->connector_type;
    if (connector->encoder_id != 0) {
      c.crtc_id = api.encoder_crtc(fd, connector->encoder_id).value_or(0);
    }
    // A new type starts at 0 in the map, so its first connector gets 1. Disconnected connectors
    // take a number too, unreadable ones do not. If one map serves two cards and the first has two
    // connectors of a type, the second card continues at 3.
    c.index = ++counts[c.type];
    c.connector_id = connector->connector_id;
    c.connected = connector->connection == connection_connected;
    out.push_back(c);
  }
  return out;
}

plane_it_t::plane_it_t(const card_t &card) : card_(&card) {
  load();
}

plane_it_t &plane_it_t::operator++() {
  ++pos_;
  load();
  return *this;
}

// Leaves either a loaded plane at pos_ or pos_ at the end, where done() is true and plane_ is
// empty; dereferencing is valid only before that. The constructor and ++ both finish here to keep
// this true.
void plane_it_t::load() {
  plane_.reset();
  const auto &ids = card_->plane_ids();
  for (; pos_ < ids.size(); ++pos_) {
    plane_ = drm().plane(card_->fd, ids[pos_]);
    if (plane_) {
      return;
    }
    // The logged number counts from the end: with five ids, a failure at position 1 shows 4.
    BOOST_LOG(logging::error) << "Couldn't get drm plane [" << (ids.size() - pos_) << "]: " << std::strerror(errno);
  }
}

std::string fourcc_text(std::uint32_t fourcc) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    // Takes the lowest byte first: 0x34325258 yields 0x58, 0x52, 0x32, 0x34, which reads "XR24".
    text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
  }
  return text;
}

void print(const drm_plane_t &plane, const fb_t &fb, const drm_crtc_t *crtc) {
  if (crtc) {
    BOOST_LOG(logging::debug) << "crtc(" << crtc->x << ", " << crtc->y << ")";
    BOOST_LOG(logging::debug) << "crtc(" << crtc->width << ", " << crtc->height << ")";
    BOOST_LOG(logging::debug) << "plane->possible_crtcs == " << plane.possible_crtcs;
  }
  BOOST_LOG(logging::debug) << "x(" << plane.x << ") y(" << plane.y << ") crtc_x(" << plane.crtc_x << ") crtc_y("
                            << plane.crtc_y << ") crtc_id(" << plane.crtc_id << ")";
  BOOST_LOG(logging::debug) << "Resolution: " << fb.width << "x" << fb.height << ": Pitch: " << fb.pitches[0]
                            << ": Offset: " << fb.offsets[0];
  std::string formats;
  for (const auto f : plane.formats) {
    if (!formats.empty()) {
      formats += ", ";
    }
    formats += fourcc_text(f);
  }
  BOOST_LOG(logging::debug) << "Format [" << formats << "]";
}

std::optional<std::vector<std::string>> card_entries() {
  const auto names = drm().list_dir(dri_dir);
  if (!names) {
    BOOST_LOG(logging::error) << "Couldn't list " << dri_dir << ": " << std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> cards;
  for (const auto &name : *names) {
    // Keeps "card0" and drops entries such as "renderD128".
    if (name.size() > 3 && name.compare(0, 4, "card") == 0) {
      cards.push_back(name);
    }
  }
  return cards;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

} // namespace platf::kms
