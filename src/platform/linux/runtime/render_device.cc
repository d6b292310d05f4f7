/*
 * Chooses a DRM render node by walking a directory of card nodes and asking each card, through
 * libdrm, whether a display is attached. A configured adapter skips the walk, and a fixed path
 * ends it when no card qualifies.
 */
#include "src/platform/linux/runtime/render_device.h"

#include "src/config/config.h"
#include "src/core/utility.h"

#include <fcntl.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace platf {

namespace {

using drm_resources_t = util::uniq_ptr<drmModeRes, drmModeFreeResources>;
using drm_connector_t = util::uniq_ptr<drmModeConnector, drmModeFreeConnector>;

// The render node of the card when one of its connectors is connected.
std::optional<std::string> render_node_of_card(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<std::string> node;
  // Null when the device offers no mode-setting resources; the loop is then skipped and the card
  // yields nothing.
  drm_resources_t res{drmModeGetResources(fd)};
  for (int i = 0; res && i < res->count_connectors && !node; ++i) {
    drm_connector_t connector{drmModeGetConnector(fd, res->connectors[i])};
    if (!connector || connector->connection != DRM_MODE_CONNECTED) {
      continue;
    }
    // libdrm allocates the name, so it is copied and freed here. On null the loop tries the next
    // connected connector.
    if (char *name = drmGetRenderDeviceNameFromFd(fd)) {
      node = name;
      std::free(name);
    }
  }
  close(fd);
  return node;
}

} // namespace

std::string get_render_device_path() {
  return get_render_device_path("/dev/dri");
}

std::string get_render_device_path(const std::string &dri_dir) {
  if (!config::video.adapter_name.empty()) {
    return config::video.adapter_name;
  }
  std::error_code ec;
  // With the error code, a missing or unreadable directory ends the walk instead of throwing, and
  // the fallback path is returned.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "card0" passes, "card" and "renderD128" do not. The cast keeps isdigit defined for bytes
    // above 127.
    if (name.size() < 5 || name.compare(0, 4, "card") != 0 || !std::isdigit(static_cast<unsigned char>(name[4]))) {
      continue;
    }
    if (auto node = render_node_of_card(it->path().string())) {
      return *node;
    }
  }
  return "/dev/dri/renderD128";
}

} // namespace platf
