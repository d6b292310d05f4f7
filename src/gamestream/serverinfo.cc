// GET /serverinfo: the host's name, identity, version, ports and addresses,
// the codecs it can stream, whether the asking client is paired and whether an
// application runs.
#include "src/gamestream/nvhttp.h"

#include "src/apps/proc.h"
#include "src/config/config.h"
#include "src/config/platf_host.h"
#include "src/gamestream/host_creds.h"
#include "src/net/net.h"
#include "src/platform/linux/power.h"
#include "src/video/probe.h"
#include "src/vm/guest_registry.h"

#include <chrono>
#include <cstdint>

namespace nvhttp {

namespace {

// Clients parse all four numbers; the negative fourth is what they expect.
constexpr const char *app_version = "7.1.431.-1";
constexpr const char *gfe_version = "3.23.0.74";

std::uint32_t codec_bits(const video::probe_status_t &probe) {
  std::uint32_t bits = 0x1;  // H.264 always
  const auto [h264_444, hevc_444, av1_444] = probe.yuv444;
  if (h264_444) {
    bits |= 0x40000;
  }
  if (probe.hevc_mode >= 2) {
    bits |= 0x100 | (hevc_444 ? 0x80000 : 0);
  }
  if (probe.hevc_mode >= 3) {
    bits |= 0x200 | (hevc_444 ? 0x100000 : 0);
  }
  if (probe.av1_mode >= 2) {
    bits |= 0x10000 | (av1_444 ? 0x200000 : 0);
  }
  if (probe.av1_mode >= 3) {
    bits |= 0x20000 | (av1_444 ? 0x400000 : 0);
  }
  return bits;
}

// Over HTTPS a client counts as paired when its own connection's certificate
// verified; the uniqueid text proves nothing (every real client sends the
// same one). A valid bearer token counts on both servers.
bool pair_status(tunnel_e tunnel, const http_server::request_t &request, const http_server::query_map_t &args) {
  if (args.count("uniqueid") == 0) {
    return false;
  }
  if (tunnel == tunnel_e::https && connection_verified(request.tls())) {
    return true;
  }
  return bearer_token_valid(request);
}

std::string local_ip(const boost::asio::ip::address &address) {
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    return "127.0.0.1";
  }
  return net::normalized_address_text(address);
}

} // namespace

void serverinfo(tunnel_e tunnel, response_ptr response, request_ptr request) {
  log_request(tunnel, *request);
  const auto args = request->parse_query();
  xml_reply_t reply(std::move(response));
  auto &tree = reply.tree();

  const bool paired = pair_status(tunnel, *request, args);
  tree.put("root.<xmlattr>.status_code", 200);
  tree.put("root.hostname", config::nvhttp.vantorel_name);
  tree.put("root.appversion", app_version);
  tree.put("root.GfeVersion", gfe_version);
  tree.put("root.uniqueid", http::unique_id());
  tree.put("root.HttpsPort", net::port_from_offset(net::offset_https));
  tree.put("root.ExternalPort", net::port_from_offset(net::offset_http));

  const auto probe = video::get_probe_status();
  tree.put("root.MaxLumaPixelsHEVC", probe.hevc_mode >= 2 ? "1869449984" : "0");
  tree.put("root.HostShutdownSupported", platf::automated_shutdown_supported() ? 1 : 0);
  tree.put("root.HostDistribution", platf::distribution_id());

  const auto local = request->local_endpoint().address();
  tree.put("root.mac", tunnel == tunnel_e::https ? platf::get_mac_address(net::normalized_address_text(local))
                                                 : std::string("00:00:00:00:00:00"));
  tree.put("root.LocalIP", local_ip(local));

  auto bits = codec_bits(probe);
  if (config::vm.vm_enabled && !vm::GuestRegistry::instance().snapshot(std::chrono::steady_clock::now()).empty()) {
    // A guest can stream what the host's own encoders cannot.
    tree.put("root.MaxLumaPixelsHEVC", 70778880);
    bits |= 0x30300;
  }
  tree.put("root.ServerCodecModeSupport", bits);

  const int running = proc::proc.running();
  tree.put("root.PairStatus", paired ? 1 : 0);
  tree.put("root.currentgame", running);
  tree.put("root.state", running > 0 ? "VANTOREL_SERVER_BUSY" : "VANTOREL_SERVER_FREE");
}

} // namespace nvhttp
