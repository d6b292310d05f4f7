/*
 * Imitates the kernel's DRM interface in memory, so capture code can run without a graphics card.
 * A fake_card_t holds tables of planes, CRTCs, connectors, framebuffers and blobs, with pixels
 * stored in memfds. fake_drm_t installs itself as the DRM API while it lives, and its fds_ table
 * leads from an open descriptor to the card that answers the query. Flags on the card or the API
 * force particular failures, and counters record calls and handles not yet closed. cpu_reader_t
 * completes the path by mapping an exported buffer and copying its pixels into an image.
 */
#include "src/platform/linux/capture/kms/testing/fake_card.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platf::kms::testing {

namespace {

// The id field is passed as a member pointer, so one search serves different structs. The result
// points into the vector and is valid only until that vector grows; an unknown id gives null.
template <class T>
T *find_by_id(std::vector<T> &items, std::uint32_t id, std::uint32_t T::*field) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T &t) { return t.*field == id; });
  return it == items.end() ? nullptr : &*it;
}

} // namespace

fake_card_t::~fake_card_t() {
  for (auto &[handle, buffer] : buffers) {
    ::close(buffer.memfd);
  }
}

// Creates a buffer and a framebuffer that refers to it, each with its own id from the shared
// counter, so a handle never equals a framebuffer id on the same card. A pitch of 0 means tightly
// packed four-byte pixels: width 1920 gives 7680.
std::uint32_t fake_card_t::add_fb(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                                  std::uint32_t pitch) {
  if (pitch == 0) {
    pitch = width * 4;
  }
  const std::uint32_t handle = next_id_++;
  buffer_t buffer;
  // Widened before multiplying, so a large pitch times height does not wrap at 32 bits.
  buffer.size = static_cast<std::size_t>(pitch) * height;
  buffer.memfd = memfd_create("fake-fb", MFD_CLOEXEC);
  // Growing an empty memfd fills it with zeros, so a framebuffer that was never filled reads as 0
  // everywhere.
  if (buffer.memfd < 0 || ftruncate(buffer.memfd, static_cast<off_t>(buffer.size)) != 0) {
    std::abort();
  }
  buffers[handle] = buffer;
  const std::uint32_t fb_id = next_id_++;
  fake_fb_t fb;
  fb.info.fb_id = fb_id;
  fb.info.width = width;
  fb.info.height = height;
  fb.info.pixel_format = format;
  fb.info.flags = fb_flag_modifiers;
  fb.info.modifier = format_mod_linear;
  fb.info.handles[0] = handle;
  fb.info.pitches[0] = pitch;
  fbs[fb_id] = fb;
  return fb_id;
}

void fake_card_t::fill(std::uint32_t fb_id, const std::function<std::uint32_t(int, int)> &pixel) {
  const auto &info = fbs.at(fb_id).info;
  const auto &buffer = buffers.at(info.handles[0]);
  // The mapping is shared, so what is written here shows up through every duplicate of this memfd,
  // including buffers already exported.
  void *map = mmap(nullptr, buffer.size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.memfd, 0);
  if (map == MAP_FAILED) {
    std::abort();
  }
  for (std::uint32_t y = 0; y < info.height; ++y) {
    // Rows start a pitch apart, not a width apart, so padding at the end of a row is left
    // untouched.
    auto *row = reinterpret_cast<std::uint32_t *>(static_cast<std::uint8_t *>(map) + y * info.pitches[0]);
    for (std::uint32_t x = 0; x < info.width; ++x) {
      row[x] = pixel(static_cast<int>(x), static_cast<int>(y));
    }
  }
  munmap(map, buffer.size);
}

std::uint32_t fake_card_t::pixel(std::uint32_t fb_id, int x, int y) const {
  const auto &info = fbs.at(fb_id).info;
  std::uint32_t value = 0;
  // With a pitch of 256, pixel (2, 1) lies at 1 * 256 + 2 * 4 = 264. Reading beyond the end of the
  // buffer returns no bytes, which leaves the result at 0.
  const off_t at = static_cast<off_t>(y) * info.pitches[0] + static_cast<off_t>(x) * 4;
  (void)!pread(buffers.at(info.handles[0]).memfd, &value, sizeof(value), at);
  return value;
}

// Also adds a connected connector and its encoder, using three ids in a row: after CRTC 10 come
// connector 11 and encoder 12.
std::uint32_t fake_card_t::add_crtc(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t connector_type) {
  const std::uint32_t crtc_id = next_id_++;
  crtcs[crtc_id] = {crtc_id, x, y, width, height};
  // Keeps the order of creation for resources(). In DRM, bit i of a plane's possible_crtcs means
  // the i-th CRTC of that list, so the order matters to callers.
  crtc_order.push_back(crtc_id);
  add_connector(connector_type, crtc_id);
  return crtc_id;
}

// A CRTC id of 0 makes an unplugged connector: it gets no encoder, encoder id 0 and status 2 in
// place of connection_connected.
std::uint32_t fake_card_t::add_connector(std::uint32_t connector_type, std::uint32_t crtc_id) {
  const std::uint32_t connector_id = next_id_++;
  std::uint32_t encoder_id = 0;
  if (crtc_id != 0) {
    encoder_id = next_id_++;
    encoder_crtcs[encoder_id] = crtc_id;
  }
  connectors.push_back({connector_id, encoder_id, connector_type, crtc_id ? connection_connected : 2u});
  // The bare index creates an empty property list, so the connector has an entry even if no
  // property is ever set.
  connector_props_[connector_id];
  return connector_id;
}

// The CRTC and framebuffer ids are stored unchecked, and 0 for both makes an idle plane. The
// plane's type exists only as the "type" property, as in DRM, so callers must read properties to
// learn it.
std::uint32_t fake_card_t::add_plane(std::uint64_t type, std::uint32_t crtc_id, std::uint32_t fb_id,
                                     std::uint32_t possible_crtcs) {
  fake_plane_t p;
  p.plane.plane_id = next_id_++;
  p.plane.crtc_id = crtc_id;
  p.plane.fb_id = fb_id;
  p.plane.possible_crtcs = possible_crtcs;
  p.plane.formats = {fourcc_xrgb8888, fourcc_argb8888};
  p.props.push_back({"type", type});
  planes.push_back(p);
  return p.plane.plane_id;
}

// The cursor starts hidden, with no CRTC or framebuffer and all its geometry properties present at
// zero. show_cursor gives it a picture later.
std::uint32_t fake_card_t::add_cursor_plane(std::uint32_t possible_crtcs) {
  const std::uint32_t id = add_plane(plane_type_cursor, 0, 0, possible_crtcs);
  auto &props = plane(id).props;
  for (const char *name : {"CRTC_X", "CRTC_Y", "CRTC_W", "CRTC_H", "SRC_X", "SRC_Y", "SRC_W", "SRC_H"}) {
    props.push_back({name, 0});
  }
  plane(id).plane.formats = {fourcc_argb8888};
  return id;
}

// Sets the framebuffer and geometry but leaves the plane's crtc_id as it was; a test that needs
// one sets it through plane().
void fake_card_t::show_cursor(std::uint32_t plane_id, std::uint32_t fb_id, int x, int y, std::uint32_t w,
                              std::uint32_t h) {
  auto &p = plane(plane_id);
  p.plane.fb_id = fb_id;
  // Property values are unsigned 64-bit, so a negative position is stored sign-extended: -5
  // becomes 0xFFFFFFFFFFFFFFFB and reads back as -5 when cast to a signed 64-bit value.
  set_prop(p.props, "CRTC_X", static_cast<std::uint64_t>(static_cast<std::int64_t>(x)));
  set_prop(p.props, "CRTC_Y", static_cast<std::uint64_t>(static_cast<std::int64_t>(y)));
  set_prop(p.props, "CRTC_W", w);
  set_prop(p.props, "CRTC_H", h);
  set_prop(p.props, "SRC_X", 0);
  set_prop(p.props, "SRC_Y", 0);
  // DRM source sizes are 16.16 fixed point, unlike the whole pixels of CRTC_W: 64 becomes 4194304.
  // Widening first keeps the shift from losing high bits.
  set_prop(p.props, "SRC_W", std::uint64_t{w} << 16);
  set_prop(p.props, "SRC_H", std::uint64_t{h} << 16);
}

// The id must exist, which only the assert checks. The reference is good until another plane is
// added, since that may move the vector.
fake_plane_t &fake_card_t::plane(std::uint32_t plane_id) {
  auto it = std::find_if(planes.begin(), planes.end(), [&](const fake_plane_t &p) { return p.plane.plane_id == plane_id; });
  assert(it != planes.end());
  return *it;
}

// Overwrites an existing property or appends a new one, so repeated calls never produce a
// duplicate name.
void fake_card_t::set_prop(std::vector<drm_property_t> &props, const std::string &name, std::uint64_t value) {
  for (auto &p : props) {
    if (p.name == name) {
      p.value = value;
      return;
    }
  }
  props.push_back({name, value});
}

void fake_card_t::erase_prop(std::vector<drm_property_t> &props, const std::string &name) {
  props.erase(std::remove_if(props.begin(), props.end(), [&](const drm_property_t &p) { return p.name == name; }),
              props.end());
}

std::uint32_t fake_card_t::add_blob(std::vector<std::uint8_t> bytes) {
  const std::uint32_t id = next_id_++;
  blobs[id] = std::move(bytes);
  return id;
}

// Every DRM call goes to this object from here until its destructor, so it must outlive the code
// under test.
fake_drm_t::fake_drm_t() {
  set_drm_api_for_test(this);
}

fake_drm_t::~fake_drm_t() {
  // Uninstalled first, so no call can reach this object while its descriptors are being closed.
  set_drm_api_for_test(nullptr);
  for (const auto &[fd, card] : fds_) {
    ::close(fd);
  }
}

fake_card_t &fake_drm_t::add_card(const std::string &name) {
  // Cards are held by pointer so that the returned reference, and the raw pointers in fds_, stay
  // valid when more cards are added.
  cards_.push_back(std::make_unique<fake_card_t>(name));
  return *cards_.back();
}

int fake_drm_t::open_descriptors() {
  // Images close their descriptors themselves: forget the ones gone.
  for (auto it = fds_.begin(); it != fds_.end();) {
    it = ::fcntl(it->first, F_GETFD) == -1 ? fds_.erase(it) : std::next(it);
  }
  return static_cast<int>(fds_.size());
}

// Null covers two cases: a descriptor not in the table, and an exported buffer, which is
// registered without a card.
fake_card_t *fake_drm_t::card_of(int fd) {
  const auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : it->second;
}

bool fake_drm_t::exists(const std::string &path) {
  return path == dri_dir && dri_exists;
}

std::optional<std::vector<std::string>> fake_drm_t::list_dir(const std::string &path) {
  if (path != dri_dir || !dri_exists || !dri_listable) {
    // A missing directory reports ENOENT and one that exists but cannot be listed reports EACCES,
    // so callers can be tested against both.
    errno = dri_exists ? EACCES : ENOENT;
    return std::nullopt;
  }
  // Cards among other entries, in the order they were added.
  std::vector<std::string> names(other_entries.begin(), other_entries.begin() + (other_entries.empty() ? 0 : 1));
  for (const auto &card : cards_) {
    names.push_back(card->name);
  }
  // Adds the other entries not yet listed. With "by-path" and "renderD128" plus one card, names
  // holds 2 entries; 2 - 1 = 1, so copying starts at "renderD128" and the card ends up between
  // them.
  names.insert(names.end(), other_entries.begin() + static_cast<long>(names.size() - cards_.size()), other_entries.end());
  return names;
}

int fake_drm_t::open_rdwr(const std::string &path) {
  for (const auto &card : cards_) {
    const bool primary = path == std::string(dri_dir) + "/" + card->name;
    const bool render = card->render_node && path == *card->render_node;
    if (primary || (render && card->render_opens)) {
      // The memfd stays empty: it is a real, unique descriptor number that serves as the key to
      // the card. Opening the same path twice gives two descriptors for one card.
      const int fd = memfd_create(primary ? "fake-card" : "fake-render", MFD_CLOEXEC);
      fds_[fd] = card.get();
      return fd;
    }
  }
  errno = ENOENT;
  return -1;
}

int fake_drm_t::dup_fd(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) {
    // The copy answers for the same card as the source; a copy of an exported buffer likewise has
    // no card.
    fds_[copy] = card_of(fd);
  }
  return copy;
}

void fake_drm_t::close_fd(int fd) {
  // Only descriptors in the table are closed, so a second close of the same number does nothing
  // and cannot hit an unrelated file.
  if (fds_.erase(fd)) {
    ::close(fd);
  }
}

std::optional<std::string> fake_drm_t::driver_name(int fd) {
  auto *card = card_of(fd);
  if (!card || !card->driver) {
    errno = EINVAL;
    return std::nullopt;
  }
  return card->driver;
}

std::optional<std::string> fake_drm_t::render_device_name(int fd) {
  auto *card = card_of(fd);
  return card ? card->render_node : std::nullopt;
}

// The requested value is ignored: success depends only on whether the card supports the
// capability.
int fake_drm_t::set_client_cap(int fd, std::uint64_t cap, std::uint64_t) {
  auto *card = card_of(fd);
  const bool ok = card && ((cap == client_cap_universal_planes && card->universal_planes) ||
                           (cap == client_cap_atomic && card->atomic));
  if (!ok) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return 0;
}

std::optional<std::vector<std::uint32_t>> fake_drm_t::plane_ids(int fd) {
  auto *card = card_of(fd);
  if (!card) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> ids;
  for (const auto &p : card->planes) {
    ids.push_back(p.plane.plane_id);
  }
  return ids;
}

std::optional<drm_plane_t> fake_drm_t::plane(int fd, std::uint32_t plane_id) {
  auto *card = card_of(fd);
  if (!card) {
    errno = EBADF;
    return std::nullopt;
  }
  for (const auto &fp : card->planes) {
    if (fp.plane.plane_id == plane_id) {
      // plane_ids still lists such a plane, so this acts like a plane that vanished between
      // listing and reading.
      if (fp.unreadable) {
        errno = ENOENT;
        return std::nullopt;
      }
      return fp.plane;
    }
  }
  errno = ENOENT;
  return std::nullopt;
}

std::optional<drm_fb2_t> fake_drm_t::fb2(int fd, std::uint32_t fb_id) {
  // Counted before any check, so failed reads are included.
  ++fb_reads;
  auto *card = card_of(fd);
  const auto it = card ? card->fbs.find(fb_id) : decltype(card->fbs.end()){};
  if (!card || it == card->fbs.end() || it->second.unreadable || it->second.legacy_only) {
    // EINVAL marks a framebuffer that only fb1 can read, while a missing or unreadable one gives
    // ENOENT.
    errno = card && it != card->fbs.end() && it->second.legacy_only ? EINVAL : ENOENT;
    return std::nullopt;
  }
  // A copy, so that hiding the handles does not wipe the ones stored in the card.
  auto info = it->second.info;
  if (card->hide_handles) {
    info.handles.fill(0);
  }
  // Counts each distinct non-zero handle once, because a handle shared by several planes needs
  // only one close. Handles {5, 5, 0, 0} add 1.
  for (std::size_t i = 0; i < 4; ++i) {
    const bool repeated = std::find(info.handles.begin(), info.handles.begin() + static_cast<long>(i),
                                    info.handles[i]) != info.handles.begin() + static_cast<long>(i);
    outstanding_handles += info.handles[i] != 0 && !repeated;
  }
  return info;
}

std::optional<drm_fb1_t> fake_drm_t::fb1(int fd, std::uint32_t fb_id) {
  auto *card = card_of(fd);
  const auto it = card ? card->fbs.find(fb_id) : decltype(card->fbs.end()){};
  if (!card || it == card->fbs.end() || it->second.unreadable) {
    errno = ENOENT;
    return std::nullopt;
  }
  const auto &info = it->second.info;
  // The older call reports a single handle, so at most one is added. It ignores legacy_only and
  // thus succeeds where fb2 refuses.
  outstanding_handles += card->hide_handles ? 0 : 1;
  return drm_fb1_t{info.fb_id, info.width, info.height, info.pitches[0], card->hide_handles ? 0 : info.handles[0]};
}

std::optional<drm_crtc_t> fake_drm_t::crtc(int fd, std::uint32_t crtc_id) {
  auto *card = card_of(fd);
  if (!card || !card->crtcs.count(crtc_id) || card->unreadable_crtcs.count(crtc_id)) {
    errno = ENOENT;
    return std::nullopt;
  }
  return card->crtcs.at(crtc_id);
}

std::optional<drm_resources_t> fake_drm_t::resources(int fd) {
  auto *card = card_of(fd);
  if (!card || !card->resources_readable) {
    errno = EINVAL;
    return std::nullopt;
  }
  drm_resources_t res;
  res.crtcs = card->crtc_order;
  for (const auto &c : card->connectors) {
    res.connectors.push_back(c.connector_id);
  }
  return res;
}

std::optional<drm_connector_t> fake_drm_t::connector(int fd, std::uint32_t connector_id) {
  auto *card = card_of(fd);
  auto *c = card ? find_by_id(card->connectors, connector_id, &drm_connector_t::connector_id) : nullptr;
  if (!c) {
    errno = ENOENT;
    return std::nullopt;
  }
  return *c;
}

std::optional<std::uint32_t> fake_drm_t::encoder_crtc(int fd, std::uint32_t encoder_id) {
  auto *card = card_of(fd);
  if (!card || !card->encoder_crtcs.count(encoder_id)) {
    errno = ENOENT;
    return std::nullopt;
  }
  return card->encoder_crtcs.at(encoder_id);
}

// Only planes and connectors have properties here; other object types end in ENOENT, as do unknown
// ids and planes marked props_unreadable.
std::optional<std::vector<drm_property_t>> fake_drm_t::properties(int fd, std::uint32_t object_id,
                                                                  std::uint32_t object_type) {
  auto *card = card_of(fd);
  if (!card) {
    errno = EBADF;
    return std::nullopt;
  }
  if (object_type == object_plane) {
    for (const auto &p : card->planes) {
      if (p.plane.plane_id == object_id && !p.props_unreadable) {
        return p.props;
      }
    }
  } else if (object_type == object_connector) {
    for (const auto &c : card->connectors) {
      if (c.connector_id == object_id) {
        return card->connector_props(object_id);
      }
    }
  }
  errno = ENOENT;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> fake_drm_t::property_blob(int fd, std::uint32_t blob_id) {
  auto *card = card_of(fd);
  if (!card || !card->blobs.count(blob_id)) {
    errno = ENOENT;
    return std::nullopt;
  }
  return card->blobs.at(blob_id);
}

int fake_drm_t::prime_handle_to_fd(int fd, std::uint32_t handle) {
  auto *card = card_of(fd);
  if (!card || card->export_fails || !card->buffers.count(handle)) {
    errno = card && card->export_fails ? EACCES : ENOENT;
    return -1;
  }
  // The caller gets its own duplicate, so closing it leaves the card's buffer intact. Registering
  // it with a null card lets open_descriptors count it without it being taken for a card.
  const int out = ::fcntl(card->buffers.at(handle).memfd, F_DUPFD_CLOEXEC, 0);
  fds_[out] = nullptr;
  return out;
}

void fake_drm_t::close_handle(int, std::uint32_t) {
  // Balances the counts made by fb2 and fb1: zero at the end of a test means as many closes as
  // handles given out.
  --outstanding_handles;
}

std::optional<std::uint64_t> fake_drm_t::map_dumb(int fd, std::uint32_t handle) {
  auto *card = card_of(fd);
  if (!card || !card->buffers.count(handle)) {
    errno = EINVAL;
    return std::nullopt;
  }
  ++dumb_maps;
  // The handle is encoded as a page-aligned offset, which map_readonly shifts back: handle 3
  // becomes 12288, and 12288 >> 12 is 3 again.
  return std::uint64_t{handle} << 12;
}

// On a card descriptor the offset is a token from map_dumb that selects the buffer, which is then
// mapped from its start. On any other descriptor the offset is a real position in the file.
void *fake_drm_t::map_readonly(int fd, std::size_t length, off_t offset) {
  if (auto *card = card_of(fd)) {
    const auto handle = static_cast<std::uint32_t>(offset >> 12);
    if (!card->buffers.count(handle)) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return ::mmap(nullptr, length, PROT_READ, MAP_SHARED, card->buffers.at(handle).memfd, 0);
  }
  // An exported buffer: is any card set to refuse such maps?
  for (const auto &card : cards_) {
    // An exported descriptor does not record its card, so the flag on any one card makes all such
    // maps fail.
    if (card->mmap_enosys) {
      errno = ENOSYS;
      return MAP_FAILED;
    }
  }
  return ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, offset);
}

void fake_drm_t::unmap(void *address, std::size_t length) {
  ::munmap(address, length);
}

void fake_drm_t::dmabuf_sync(int, std::uint64_t) {
  ++syncs;
}

bool fake_drm_t::set_sys_admin_effective(bool on) {
  (on ? cap_raises : cap_drops) += 1;
  if (cap_fails) {
    errno = EPERM;
    return false;
  }
  cap_effective = on;
  return true;
}

// Maps the first plane of the surface for read() to use. Call release() before importing again,
// because the stored mapping is overwritten.
bool cpu_reader_t::import(const egl::dmabuf_descriptor_t &surface) {
  if (fail_import || surface.fds[0] < 0) {
    return false;
  }
  pitch_ = surface.pitches[0];
  offset_ = surface.offsets[0];
  // mmap needs a page-aligned offset and the surface's may not be one, so the mapping starts at 0,
  // covers the offset as well, and read() adds it.
  length_ = static_cast<std::size_t>(offset_) + static_cast<std::size_t>(pitch_) * surface.height;
  map_ = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, surface.fds[0], 0);
  if (map_ == MAP_FAILED) {
    // MAP_FAILED is not null, so it is replaced to let release() recognise that nothing is mapped.
    map_ = nullptr;
    return false;
  }
  return true;
}

// Needs a successful import. The copy is clipped to the image but not to the surface, so the
// caller must keep the rectangle inside it. Rows are copied one by one because the two pitches may
// differ.
void cpu_reader_t::read(int x, int y, int width, int height, img_t &img) {
  const auto *base = static_cast<const std::uint8_t *>(map_) + offset_;
  for (int row = 0; row < height && row < img.height; ++row) {
    std::memcpy(img.data + static_cast<std::size_t>(row) * img.row_pitch,
                base + static_cast<std::size_t>(y + row) * pitch_ + static_cast<std::size_t>(x) * 4,
                static_cast<std::size_t>(std::min(width, img.width)) * 4);
  }
}

// Clearing the pointer makes a repeated call harmless.
void cpu_reader_t::release() {
  if (map_) {
    ::munmap(map_, length_);
    map_ = nullptr;
  }
}

// Builds the blob byte by byte, low byte first, so struct padding plays no part: 4 bytes of type,
// 2 single bytes and 12 values of 2 bytes make 30.
std::vector<std::uint8_t> hdr_blob(std::uint32_t type, std::uint8_t eotf, std::uint8_t infoframe_type,
                                   const std::array<std::uint16_t, 12> &values) {
  std::vector<std::uint8_t> b(30, 0);
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<std::uint8_t>(type >> (8 * i));
  }
  b[4] = eotf;
  b[5] = infoframe_type;
  for (int i = 0; i < 12; ++i) {
    // A value of 1000 (0x03E8) is stored as 0xE8, 0x03. The last value, i = 11, fills bytes 28 and
    // 29, the end of the blob.
    b[6 + 2 * i] = static_cast<std::uint8_t>(values[i] & 0xFF);
    b[7 + 2 * i] = static_cast<std::uint8_t>(values[i] >> 8);
  }
  return b;
}

} // namespace platf::kms::testing
