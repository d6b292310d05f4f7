// GET /applist and GET /appasset: the applications a client may launch and
// their box art.
#include "src/gamestream/launch.h"

#include "src/apps/proc.h"
#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/gamestream/host_creds.h"
#include "src/gamestream/nvhttp.h"
#include "src/gamestream/vm_launch.h"
#include "src/video/probe.h"
#include "src/vm/gpu.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

namespace nvhttp {

namespace pt = boost::property_tree;

namespace {

constexpr int hevc_mode_with_10_bit = 3;

// A plain decimal application id; anything else names no application (so a
// client's "12a" gets the default image, not the image of some other id).
std::optional<int> app_id_of(const std::string &text) {
  const auto digits = std::string_view(text).substr(!text.empty() && text.front() == '-' ? 1 : 0);
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const auto value = util::parse_integer(text.data(), text.data() + text.size());
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

} // namespace

std::string build_applist(bool with_host_identity) {
  const auto probe = video::get_probe_status();
  const bool vm_enabled = config::vm.vm_enabled;
  pt::ptree tree;
  tree.put("root.<xmlattr>.status_code", 200);
  if (with_host_identity) {
    tree.put("root.HostUuid", http::unique_id());
    tree.put("root.VmStopIdentitySupported", vm_enabled ? 1 : 0);
  }
  auto &root = tree.get_child("root");
  for (const auto &app : proc::proc.get_apps()) {
    pt::ptree entry;
    if (vm_enabled) {
      entry.put("GpuMode", vm::gpu_mode_name(vm::current_gpu_mode(vm::gpu_mode_probe())));
    }
    entry.put("IsHdrSupported", probe.hevc_mode == hevc_mode_with_10_bit ? 1 : 0);
    entry.put("AppTitle", app.name);
    entry.put("ID", app.id);
    root.push_back({"App", std::move(entry)});
  }
  if (vm_enabled) {
    const auto side = host_vm_side();
    for (auto &entry : vm_app_entries(read_vm_list_view(side), *side.proxy)) {
      root.push_back({"App", std::move(entry)});
    }
  }
  return xml_text(tree);
}

void applist(response_ptr response, request_ptr request) {
  log_request(tunnel_e::https, *request);
  auto body = build_applist(false);
  http_server::header_map_t header{{"Content-Length", std::to_string(body.size())}};
  response->close_connection_after_response();
  response->write(200, std::move(body), std::move(header));
}

void appasset(response_ptr response, request_ptr request) {
  log_request(tunnel_e::https, *request);
  const auto args = request->parse_query();
  // No appid, or one that is no application: the default image.
  const auto app_id = app_id_of(get_arg(args, "appid", std::string()));
  const auto path = proc::proc.get_app_image(app_id.value_or(0));
  auto bytes = read_file(path);
  if (!bytes) {
    // Still a well-formed image reply, only an empty one.
    BOOST_LOG(logging::warning) << "appasset: couldn't read image [" << path << ']';
    bytes.emplace();
  }
  http_server::header_map_t header{
    {"Content-Type", "image/png"}, {"Content-Length", std::to_string(bytes->size())}, {"Connection", "close"}};
  response->close_connection_after_response();
  response->write(200, std::move(*bytes), std::move(header));
}

} // namespace nvhttp
