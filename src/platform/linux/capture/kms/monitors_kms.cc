// Monitor discovery: numbers the planes that show a picture, records which
// monitor each CRTC drives and where it lies, and the desktop's size.
#include "src/platform/linux/capture/kms/display_kms.h"
#include "src/platform/linux/capture/kms/kms.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/linux/runtime/gpu_libraries.h"
#include "src/platform/linux/runtime/sources.h"
#include "src/platform/linux/capture/wlr/wayland_wlr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace platf::kms {

// Hold the last completed scan. kms_display_names works on local variables and writes all three of
// these at its end, so a scan that returns early leaves them as they were.
std::vector<card_descriptor_t> card_descriptors;
int env_width = 0;
int env_height = 0;

namespace {

// Where the installation notes say how to grant the capability.
constexpr const char *install_docs = "README.md, section \"KMS capture\"";

// Logs at error level only when the window system is X11 and capture is not set to "kms"; every
// other combination is logged as fatal.
void log_capability_hint() {
  const bool soft = window_system.load() == window_system_e::x11 && config::video.capture != "kms";
  BOOST_LOG(soft ? logging::error : logging::fatal)
    << "You must run [sudo setcap cap_sys_admin+p $(readlink -f $(which vantorel))] for KMS display capture to work!\n"
    << "If you installed from AppImage or Flatpak, please refer to the official documentation:\n"
    << install_docs;
}

// Skips a card for CUDA capture unless it is NVIDIA's (or NVENC was asked for anyway).
bool skip_for_cuda(const card_t &card, const std::string &name, mem_type_e mem_type) {
  if (mem_type != mem_type_e::cuda || card.is_nvidia()) {
    return false;
  }
  BOOST_LOG(logging::debug) << quoted(name) << " is not a CUDA device";
  // An explicit "nvenc" setting overrides the skip: the card is kept with a warning, even though
  // it failed the NVIDIA test above.
  if (config::video.encoder == "nvenc") {
    BOOST_LOG(logging::warning) << "Using NVENC with your display connected to a different GPU may not work properly!";
    return false;
  }
  return true;
}

// Numbers the card's capturable planes from `next`, filling the descriptor.
void scan_planes(const card_t &card, card_descriptor_t &cd, std::vector<std::string> &names) {
  for (plane_it_t plane(card); !plane.done(); ++plane) {
    // A plane without a framebuffer shows nothing, and a cursor plane is not a picture of its own.
    // Neither uses up a number, so the numbers have no gaps.
    if (plane->fb_id == 0 || card.is_cursor(plane->plane_id)) {
      continue;
    }
    const auto fb = card.fb(*plane);
    if (!fb) {
      BOOST_LOG(logging::error) << "Couldn't get drm fb for plane [" << plane->fb_id << "]: " << std::strerror(errno);
      continue;
    }
    // The kernel still describes a framebuffer to a caller without enough privilege, but leaves
    // its handles at zero. The same would happen for the card's other planes, so the scan stops
    // here and the hint is logged once per card. Planes already numbered keep their names.
    if (fb->handles[0] == 0) {
      BOOST_LOG(logging::error) << "Couldn't get handle for DRM Framebuffer [" << plane->fb_id
                                << "]: Probably not permitted";
      log_capability_hint();
      return;
    }
    const auto crtc = drm().crtc(card.fd, plane->crtc_id);
    if (!crtc) {
      BOOST_LOG(logging::error) << "Couldn't get CRTC info: " << std::strerror(errno);
      continue;
    }
    // `names` is shared by all cards, so numbering runs on: if the first card yields 0 and 1, the
    // next card's first plane is 2.
    const auto number = static_cast<std::uint32_t>(names.size());
    // A plane whose CRTC has no connected monitor on record still gets its number and name below;
    // only the monitor details are left out. If two planes share a CRTC, the later one's number
    // replaces the earlier one's.
    if (const auto it = cd.crtc_to_monitor.find(plane->crtc_id); it != cd.crtc_to_monitor.end()) {
      it->second.monitor_index = number;
      it->second.viewport = {static_cast<std::int32_t>(crtc->x), static_cast<std::int32_t>(crtc->y),
                             static_cast<std::int32_t>(crtc->width), static_cast<std::int32_t>(crtc->height)};
    }
    print(*plane, *fb, &*crtc);
    names.push_back(std::to_string(number));
  }
}

// The compositor's outputs when one can be reached.
std::optional<std::vector<compositor_output_t>> compositor_outputs() {
  // No value means no compositor answered, and the caller then skips correlation altogether. An
  // empty list means one answered but reported no outputs.
  if (wl::probe_display() != 0) {
    return std::nullopt;
  }
  std::vector<compositor_output_t> out;
  for (const auto &m : wl::list_monitors()) {
    const auto &v = m->viewport;
    out.push_back({m->name, m->description, v.offset_x, v.offset_y, v.width, v.height});
  }
  return out;
}

// "HDMI-A-1" -> ("HDMI-A", 1); a missing, unreadable or zero index is 1.
std::pair<std::string, std::uint32_t> split_output_name(const std::string &name) {
  // The last dash is the separator because type names contain dashes themselves. "HDMI-A" without
  // an index therefore splits into ("HDMI", 1), which connector_type_of still maps to 11.
  const auto dash = name.rfind('-');
  if (dash == std::string::npos) {
    return {name, 1};
  }
  const std::string digits = name.substr(dash + 1);
  std::uint32_t index = 0;
  // std::stoul throws on empty or non-numeric text, so both are ruled out first. Nine digits give
  // at most 999999999, which fits in 32 bits without truncation.
  const bool all_digits =
    !digits.empty() && digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
  if (all_digits) {
    index = static_cast<std::uint32_t>(std::stoul(digits));
  }
  return {name.substr(0, dash), index > 0 ? index : 1};
}

} // namespace

// Maps a connector name to the kernel's DRM connector type number, so that names from the
// compositor can be compared with types read from the card. Several spellings share a number, and
// the match is exact, including case. Unmatched names log an error and return 0.
std::uint32_t connector_type_of(const std::string &type_name) {
  static const std::pair<std::string_view, std::uint32_t> table[] = {
    {"VGA", 1},         {"DVII", 2},        {"DVI-I", 2},       {"DVID", 3},      {"DVI-D", 3},     {"DVIA", 4},
    {"DVI-A", 4},       {"Composite", 5},   {"SVIDEO", 6},      {"S-Video", 6},   {"LVDS", 7},      {"Component", 8},
    {"9PinDIN", 9},     {"DIN", 9},         {"DisplayPort", 10}, {"DP", 10},      {"HDMIA", 11},    {"HDMI-A", 11},
    {"HDMI", 11},       {"HDMIB", 12},      {"HDMI-B", 12},     {"TV", 13},       {"eDP", 14},      {"VIRTUAL", 15},
    {"Virtual", 15},    {"DSI", 16},        {"DPI", 17},        {"WRITEBACK", 18}, {"Writeback", 18}, {"SPI", 19},
    {"USB", 20},
  };
  for (const auto &[name, type] : table) {
    if (name == type_name) {
      return type;
    }
  }
  // "Unknown7": the number is the type; "Unknown" alone has none.
  if (type_name.size() > 7 && type_name.compare(0, 7, "Unknown") == 0) {
    // The length test above guarantees at least one character here, and the nine-digit limit keeps
    // the value within 32 bits. "Unknown12" gives 12.
    const std::string digits = type_name.substr(7);
    if (digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return static_cast<std::uint32_t>(std::stoul(digits));
    }
  }
  BOOST_LOG(logging::error) << "Unknown Monitor connector type [" << type_name
                            << "]: Please report this to the GitHub issue tracker";
  return 0;
}

// Replaces monitor offsets with the compositor's, pairing each output with the first monitor of
// the same type and index: "HDMI-A-1" looks for type 11, index 1. Must run after scan_planes,
// which assigns the whole viewport and would overwrite these offsets. Monitors without a matching
// output keep their CRTC position.
void correlate_to_wayland(std::vector<card_descriptor_t> &cds, const std::vector<compositor_output_t> &outputs) {
  BOOST_LOG(logging::info) << "-------- Start of KMS monitor list --------";
  for (const auto &output : outputs) {
    const auto [type_name, index] = split_output_name(output.name);
    const std::uint32_t type = connector_type_of(type_name);
    bool found = false;
    for (auto &cd : cds) {
      for (auto &[crtc_id, monitor] : cd.crtc_to_monitor) {
        if (found || monitor.type != type || monitor.index != index) {
          continue;
        }
        found = true;
        monitor.viewport.offset_x = output.x;
        monitor.viewport.offset_y = output.y;
        // A size difference is only reported. With 3840x2160 from the CRTC and 1920x1080 from the
        // compositor, the viewport stays 3840x2160 and just its offsets change.
        if (monitor.viewport.width != output.width || monitor.viewport.height != output.height) {
          BOOST_LOG(logging::warning) << "Mismatch on expected Resolution compared to actual resolution: "
                                      << monitor.viewport.width << "x" << monitor.viewport.height << " vs "
                                      << output.width << "x" << output.height;
        }
        BOOST_LOG(logging::info) << "Monitor " << monitor.monitor_index << " is " << type_name << ": "
                                 << output.description;
      }
    }
    BOOST_LOG(logging::verbose) << "Reduced to name: " << type_name << ": " << index;
  }
  BOOST_LOG(logging::info) << "--------- End of KMS monitor list ---------";
}

} // namespace platf::kms

namespace platf {

// Returns the plane numbers as strings and publishes the matching descriptors and desktop size. If
// no card can be used, the scan still completes: the descriptors become empty and the desktop 0x0.
std::vector<std::string> kms_display_names(mem_type_e mem_type) {
  using namespace kms;
  if (!drm().exists(dri_dir)) {
    BOOST_LOG(logging::warning) << "Couldn't find /dev/dri, kmsgrab won't be enabled";
    return {};
  }
  if (!egl::gbm_create_device) {
    BOOST_LOG(logging::warning) << "libgbm not initialized";
    return {};
  }

  // An unlistable directory, like a missing one, keeps the last scan.
  const auto entries = card_entries();
  if (!entries) {
    return {};
  }
  conn_type_count_t counts;
  std::vector<card_descriptor_t> cds;
  std::vector<std::string> names;
  for (const auto &entry : *entries) {
    card_t card;
    // The card has to be opened first, because the CUDA test asks the opened card whether it is
    // NVIDIA's.
    if (card.init(std::string(dri_dir) + "/" + entry) != 0 || skip_for_cuda(card, entry, mem_type)) {
      continue;
    }
    card_descriptor_t cd{entry, {}};
    // Monitors are entered before the planes are scanned, since scan_planes fills in existing
    // entries but never adds one. try_emplace keeps the first connector when several share a CRTC.
    // A CRTC without a capturable plane keeps index 0 and an empty viewport.
    for (const auto &conn : card.monitors(counts)) {
      cd.crtc_to_monitor.try_emplace(conn.crtc_id, monitor_t{conn.type, conn.index, 0, {}});
    }
    scan_planes(card, cd, names);
    cds.push_back(std::move(cd));
  }

  if (auto outputs = compositor_outputs()) {
    correlate_to_wayland(cds, *outputs);
  }

  // The desktop reaches from the origin to the furthest right and bottom edges. 1920x1080 at (0,
  // 0) beside 2560x1440 at (1920, 0) gives 4480x1440. A 1920-wide monitor at x = -1920 ends at 0
  // and adds no width.
  int width = 0;
  int height = 0;
  for (const auto &cd : cds) {
    for (const auto &[crtc_id, monitor] : cd.crtc_to_monitor) {
      const auto &v = monitor.viewport;
      BOOST_LOG(logging::debug) << "Monitor description";
      BOOST_LOG(logging::debug) << "Resolution: " << v.width << "x" << v.height;
      BOOST_LOG(logging::debug) << "Offset: " << v.offset_x << "x" << v.offset_y;
      width = std::max(width, v.offset_x + v.width);
      height = std::max(height, v.offset_y + v.height);
    }
  }
  BOOST_LOG(logging::debug) << "Desktop resolution: " << width << "x" << height;
  kms::env_width = width;
  kms::env_height = height;
  card_descriptors = std::move(cds);
  return names;
}

} // namespace platf
