/*
 * Keeps port forwardings on the local router in place while the program runs. start() creates a
 * deinit_t only if there is something to forward; its constructor fixes the list of mappings and
 * starts one thread. That thread repeats a pass: find the gateway, look up each mapping, let
 * entry_action decide what to do and carry it out, and for dual-stack configurations also request
 * IPv6 pinholes. Between passes it sleeps on the shutdown event, and once that is raised it
 * removes the forwardings from the gateway of the last pass. The outcome for the audio-bridge
 * entries is published through one atomic that other threads can read.
 */
#include "src/net/upnp.h"

#include "src/config/config.h"
#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/core/mail.h"
#include "src/net/net.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <charconv>
#include <cctype>
#include <string_view>

namespace upnp {

namespace {

using namespace std::literals;

// entry_action answers both codes with a leased add; unmap_all also takes 714 as proof that an
// entry is gone.
constexpr int error_not_authorized = 606;
constexpr int error_no_such_entry = 714;
// Lease times in seconds, as text because the library takes strings. The interval between passes
// has to stay below 3600 s, or a leased forwarding lapses before it is renewed. A lease of 0 does
// not expire.
constexpr const char *lease_renewed = "3600";
constexpr const char *lease_static = "0";

// 0: no result yet; 1: the audio-bridge entries handled in the last pass are in place; 2: at least
// one failed or no gateway was usable. Atomic because the mapping thread writes it while others
// read it.
std::atomic<int> sonobus_mapping_state{0};
// The mapping thread reads this without a lock, so set_timing() belongs before start().
timing_t timing;

using shutdown_t = std::shared_ptr<safe::post_t<safe::event_t<bool>>>;

struct devlist_free_t {
  void operator()(UPNPDev *list) const { freeUPNPDevlist(list); }
};
using devlist_t = std::unique_ptr<UPNPDev, devlist_free_t>;

// A gateway found by UPNP_GetValidIGD: its URLs (freed with it), its service
// data and the address by which it sees this host.
struct gateway_t {
  // Zeroed so that the destructor has only null pointers to free when the search filled nothing
  // in.
  UPNPUrls urls{};
  IGDdatas data{};
  std::string lan_address;

  gateway_t() = default;
  // Not copyable: two copies would free the same URL strings.
  gateway_t(const gateway_t &) = delete;
  gateway_t &operator=(const gateway_t &) = delete;
  ~gateway_t() { FreeUPNPUrls(&urls); }
};

// Null when nothing answered in time or the search failed. Searches for the
// usual gateway types all at once and waits once: searching them one after
// the other (as upnpDiscover does) waits the delay for every type, 8 s where
// no one answers, and shutdown waits for a discovery under way.
devlist_t discover(bool ipv6) {
  static const char *const types[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                      "urn:schemas-upnp-org:service:WANIPConnection:1",
                                      "urn:schemas-upnp-org:service:WANPPPConnection:1", "upnp:rootdevice", nullptr};
  int error = 0;
  devlist_t list(upnpDiscoverDevices(types, timing.discovery_delay_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY,
                                     ipv6 ? 1 : 0, 2, &error, 1));
  // A list that came with an error is dropped, so callers have a single case to test: null.
  if (error != 0) {
    list.reset();
  }
  return list;
}

// Statuses 1 and 2 have no text of their own because callers ask only after ruling them out.
const char *igd_status_text(int status) {
  switch (status) {
    case 0:
      return "No IGD device found";
    case 3:
      return "A UPnP device has been found,  but it wasn't recognized as an IGD";
    default:
      return "Unknown status";
  }
}

// 1 (connected) and 2 (not connected) are usable gateways.
int find_igd(UPNPDev *list, gateway_t &gateway) {
  // Starts out empty, so lan_address is an empty string if the library writes no address.
  char lan_address[INET6_ADDRSTRLEN] = {};
  const int status = UPNP_GetValidIGD(list, &gateway.urls, &gateway.data, lan_address, sizeof lan_address);
  gateway.lan_address = lan_address;
  return status;
}

// The lease text as a number; text that does not start with a digit is 0.
bool lease_is_static(std::string_view text) {
  // The cast matters: isdigit is undefined for a negative char. Empty text and text such as "-1"
  // end here as static.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) {
    return true;
  }
  // "0" gives true and "3600" false. Reading stops at the first non-digit, so "0 s" also counts as
  // 0.
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void) end;
  // Too many digits to hold is a very long lease, not none.
  return ec == std::errc() && value == 0;
}

// With `retry`, asks for a 3600 s lease first and falls back to a static mapping on any error,
// since some gateways accept only permanent ones. Without it, the static request is the only one.
// The error logged at the end is that of the last attempt.
bool add_mapping(const gateway_t &gateway, const mapping_t &m, bool retry) {
  auto add = [&](const char *lease) {
    return UPNP_AddPortMapping(gateway.urls.controlURL, gateway.data.first.servicetype, m.external_port.c_str(),
                               m.internal_port.c_str(), gateway.lan_address.c_str(), m.description.c_str(),
                               m.protocol.c_str(), nullptr, lease);
  };
  int result = add(retry ? lease_renewed : lease_static);
  if (result != UPNPCOMMAND_SUCCESS && retry) {
    BOOST_LOG(logging::debug) << "Trying static mapping after failure: " << result;
    result = add(lease_static);
  }
  if (result != UPNPCOMMAND_SUCCESS) {
    BOOST_LOG(logging::error) << "Failed to map " << m.protocol << ' ' << m.internal_port << ": " << result;
    return false;
  }
  BOOST_LOG(logging::debug) << "Successfully mapped " << m.protocol << ' ' << m.internal_port;
  return true;
}

// Checks what the gateway holds for the entry's port and adds, renews or
// takes over the forwarding; true when it is in place afterwards.
bool map_entry(const gateway_t &gateway, const mapping_t &m) {
  BOOST_LOG(logging::debug) << "Checking for existing UPnP port mapping for " << m.external_port;
  // Sized beyond what the library writes into each.
  char client[INET6_ADDRSTRLEN] = {}, port[8] = {}, description[96] = {}, enabled[8] = {}, lease[24] = {};
  const int result =
    UPNP_GetSpecificPortMappingEntry(gateway.urls.controlURL, gateway.data.first.servicetype, m.external_port.c_str(),
                                     m.protocol.c_str(), nullptr, client, port, description, enabled, lease);
  switch (entry_action(result, client, lease, gateway.lan_address)) {
    case entry_action_e::add_leased:
      // The other code that leads here is 606: the lookup was refused, which does not mean that an
      // add will be.
      if (result == error_no_such_entry) {
        BOOST_LOG(logging::debug) << "Mapping entry not found for " << m.external_port;
      } else {
        BOOST_LOG(logging::error) << "UPNP_GetSpecificPortMappingEntry() failed: " << result;
      }
      return add_mapping(gateway, m, true);
    // The lookup failed for some other reason, so just one plain request is made, without a lease.
    case entry_action_e::add_static:
      BOOST_LOG(logging::error) << "UPNP_GetSpecificPortMappingEntry() failed: " << result;
      return add_mapping(gateway, m, false);
    // The port is forwarded to another address. That entry has to go first, because a gateway may
    // refuse to add a mapping for a port another client holds.
    case entry_action_e::take_over: {
      BOOST_LOG(logging::warning) << "UPnP conflict detected with: " << client;
      const int deleted = UPNP_DeletePortMapping(gateway.urls.controlURL, gateway.data.first.servicetype,
                                                 m.external_port.c_str(), m.protocol.c_str(), nullptr);
      if (deleted != UPNPCOMMAND_SUCCESS) {
        BOOST_LOG(logging::error) << "Unable to delete conflicting UPnP port mapping: " << deleted;
        return false;
      }
      return add_mapping(gateway, m, true);
    }
    // A static entry for this host does not expire, so there is nothing to request.
    case entry_action_e::keep:
      BOOST_LOG(logging::debug) << "Static mapping entry found for " << m.external_port;
      return true;
    // Adding the same entry again restarts its lease: with 1800 s remaining it goes back to 3600
    // s.
    case entry_action_e::renew:
      BOOST_LOG(logging::debug) << "Mapping entry found for " << m.external_port << " (" << lease
                                << " seconds remaining)";
      return add_mapping(gateway, m, true);
  }
  return false;
}

// Without bridge entries in the list the state is left as it was, since the failure says nothing
// about them.
void set_bridge_failed(bool has_bridge) {
  if (has_bridge) {
    sonobus_mapping_state = 2;
  }
}

// Removes every forwarding of the list; one already gone counts as removed.
void unmap_all(const std::vector<mapping_t> &mappings, const UPNPUrls &urls, const IGDdatas &data) {
  // A failed removal is logged and the loop goes on, so one bad entry does not leave the others
  // behind.
  for (const auto &m : mappings) {
    const int result =
      UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, m.external_port.c_str(), m.protocol.c_str(),
                             nullptr);
    if (result == UPNPCOMMAND_SUCCESS || result == error_no_such_entry) {
      BOOST_LOG(logging::debug) << "Successfully unmapped " << m.protocol << ' ' << m.internal_port;
    } else {
      BOOST_LOG(logging::warning) << "Failed to unmap " << m.protocol << ' ' << m.internal_port << ": " << result;
    }
  }
}

// One IPv6 pinhole per entry; true when the last request succeeded (or none
// was made). Pinholes lapse with their lease; nothing removes them.
bool create_ipv6_pinholes(const std::vector<mapping_t> &mappings, const shutdown_t &shutdown) {
  // Does its own IPv6 search rather than reuse the gateway of the IPv4 pass; this one is freed on
  // return.
  const auto list = discover(true);
  if (!list) {
    BOOST_LOG(logging::debug) << "Couldn't discover any IPv6 UPNP devices";
    return false;
  }
  gateway_t gateway;
  const int status = find_igd(list.get(), gateway);
  if (status != 1 && status != 2) {
    BOOST_LOG(logging::debug) << "No valid IPv6 IGD: " << igd_status_text(status);
    return false;
  }
  // The URL may be null or empty; either way the gateway offers no such service.
  if (!gateway.urls.controlURL_6FC || !*gateway.urls.controlURL_6FC) {
    BOOST_LOG(logging::debug) << "IPv6 Firewall Control is not supported by the IGD";
    return false;
  }
  int enabled = 0, allowed = 0;
  const int firewall =
    UPNP_GetFirewallStatus(gateway.urls.controlURL_6FC, gateway.data.IPv6FC.servicetype, &enabled, &allowed);
  if (firewall != UPNPCOMMAND_SUCCESS) {
    BOOST_LOG(logging::debug) << "Failed to get IPv6 firewall status: " << firewall;
    return false;
  }
  BOOST_LOG(logging::debug) << "UPnP IPv6 firewall control available. Firewall is "
                            << (enabled ? "enabled" : "disabled") << ", pinhole is "
                            << (allowed ? "allowed" : "disallowed");
  // Only `allowed` decides. `enabled` is merely logged, so pinholes are requested even when the
  // firewall reports itself off.
  if (!allowed) {
    BOOST_LOG(logging::debug) << "IPv6 pinholes are not allowed by the IGD";
    return false;
  }
  bool last_ok = true;
  for (const auto &m : mappings) {
    // Checked before each request, so that shutdown waits for one request at most and not for the
    // rest of the list.
    if (shutdown->peek()) {
      break;
    }
    char unique_id[16] = {};
    // IPv6 firewall control names the protocol by its IANA number, not its name.
    const char *protocol = m.protocol == "TCP" ? "6" : "17";
    // The empty remote host and remote port 0 admit any sender. The lease is 3600 s, so the
    // request has to be repeated in later passes.
    const int result =
      UPNP_AddPinhole(gateway.urls.controlURL_6FC, gateway.data.IPv6FC.servicetype, "", "0",
                      gateway.lan_address.c_str(), m.internal_port.c_str(), protocol, lease_renewed, unique_id);
    last_ok = result == UPNPCOMMAND_SUCCESS;
    if (last_ok) {
      BOOST_LOG(logging::debug) << "Successfully created pinhole for " << m.protocol << ' ' << m.internal_port;
    } else {
      BOOST_LOG(logging::debug) << "Failed to create pinhole for " << m.protocol << ' ' << m.internal_port << ": "
                                << result;
    }
  }
  return last_ok;
}

// External and internal port are the same. The cast keeps the text within 16 bits by wrapping:
// 70000 would become "4464".
mapping_t row(int port, const char *protocol, const char *what, bool audio_bridge = false) {
  const auto text = std::to_string(static_cast<std::uint16_t>(port));
  return {text, text, protocol, "Vantorel - "s + what, audio_bridge};
}

// mapping_list(), the constructor and start() share this test, so they agree on whether bridge
// entries exist.
bool bridge_portmap_on() {
  return config::sonobus.sonobus_enable && config::sonobus.sonobus_portmap;
}

// Reaches a gateway and requests every forwarding; null when no gateway
// answered (the reason is logged). `has_bridge` tells whether the list holds
// audio-bridge entries, whose joint result the pass publishes.
std::unique_ptr<gateway_t> run_pass(const std::vector<mapping_t> &mappings, bool has_bridge,
                                    const shutdown_t &shutdown) {
  const auto list = discover(false);
  if (!list) {
    BOOST_LOG(logging::warning) << "Couldn't discover any IPv4 UPNP devices";
    set_bridge_failed(has_bridge);
    return nullptr;
  }
  for (auto *dev = list.get(); dev; dev = dev->pNext) {
    BOOST_LOG(logging::debug) << "Found device: " << dev->descURL;
  }
  // On the heap because it outlives this call: the thread needs its URLs for unmapping. It does
  // not depend on the device list, which is freed on return.
  auto gateway = std::make_unique<gateway_t>();
  const int status = find_igd(list.get(), *gateway);
  if (status != 1 && status != 2) {
    BOOST_LOG(logging::error) << igd_status_text(status);
    set_bridge_failed(has_bridge);
    return nullptr;
  }
  BOOST_LOG(logging::debug) << "Found valid IGD device: " << gateway->urls.rootdescURL;

  bool bridge_handled = false, bridge_failed = false;
  for (const auto &m : mappings) {
    if (shutdown->peek()) {
      break;
    }
    const bool ok = map_entry(*gateway, m);
    // One failure marks the whole bridge as failed: TCP mapped but UDP refused publishes 2. If
    // shutdown ends the loop before any bridge entry was tried, the state stays unchanged.
    if (m.audio_bridge) {
      bridge_handled = true;
      bridge_failed = bridge_failed || !ok;
    }
  }
  if (bridge_handled) {
    sonobus_mapping_state = bridge_failed ? 2 : 1;
  }
  // Returned even if some mappings failed, so those that succeeded can still be removed at the
  // end.
  return gateway;
}

} // namespace

// Decides from the lookup alone, without network access. The result code is tested first because
// `client` and `lease` mean something only after a successful lookup. For example, success with
// this host's address and lease "1800" gives renew, with lease "0" keep, and with another address
// take_over whatever the lease.
entry_action_e entry_action(int lookup_result, std::string_view client, std::string_view lease,
                            std::string_view lan_address) {
  if (lookup_result == error_no_such_entry || lookup_result == error_not_authorized) {
    return entry_action_e::add_leased;
  }
  if (lookup_result != UPNPCOMMAND_SUCCESS) {
    return entry_action_e::add_static;
  }
  if (client != lan_address) {
    return entry_action_e::take_over;
  }
  return lease_is_static(lease) ? entry_action_e::keep : entry_action_e::renew;
}

std::vector<mapping_t> mapping_list() {
  std::vector<mapping_t> list;
  if (config::core.has_flag(config::upnp)) {
    list.push_back(row(net::port_from_offset(net::offset_rtsp), "TCP", "RTSP"));
    list.push_back(row(net::port_from_offset(net::offset_video), "UDP", "Video"));
    list.push_back(row(net::port_from_offset(net::offset_audio), "UDP", "Audio"));
    list.push_back(row(net::port_from_offset(net::offset_control), "UDP", "Control"));
    list.push_back(row(net::port_from_offset(net::offset_http), "TCP", "Client HTTP"));
    list.push_back(row(net::port_from_offset(net::offset_https), "TCP", "Client HTTPS"));
    // The web UI is forwarded only if its configuration admits clients from the WAN.
    if (net::origin_from_name(config::nvhttp.origin_web_ui_allowed) == net::wan) {
      list.push_back(row(net::port_from_offset(net::offset_web_config), "TCP", "Web UI"));
    }
  }
  // Independent of the flag above: with only the bridge enabled the list holds just these two
  // entries, the same port once per protocol.
  if (bridge_portmap_on()) {
    list.push_back(row(config::sonobus.sonobus_server_port, "TCP", "Sonobus TCP", true));
    list.push_back(row(config::sonobus.sonobus_server_port, "UDP", "Sonobus UDP", true));
  }
  return list;
}

// The list is built once, so later configuration changes do not reach the running thread, which
// can read it without a lock.
deinit_t::deinit_t() : mappings_(mapping_list()) {
  if (bridge_portmap_on()) {
    // Reset before the thread starts; afterwards it could overwrite the result of the first pass.
    sonobus_mapping_state = 0;
  }
  thread_ = std::thread(&deinit_t::mapping_thread, this);
}

// Only waits: nothing here raises the shutdown event, so that has to happen first or join()
// blocks. The wait also covers a search under way and the unmapping.
deinit_t::~deinit_t() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Runs passes until shutdown. A pass that finds no gateway is not the end: the next one searches
// again, which also restores the forwardings after a router restart.
void deinit_t::mapping_thread() {
  host_threads::name_this_thread("vt-upnp-map");
  auto shutdown = mail::hub->event(mail::shutdown);
  const auto family = net::family_from_name(config::core.address_family);
  bool has_bridge = false;
  for (const auto &m : mappings_) {
    has_bridge = has_bridge || m.audio_bridge;
  }

  // The gateway of the last pass that reached one; null after a pass that did not.
  std::unique_ptr<gateway_t> held;
  for (;;) {
    auto gateway = run_pass(mappings_, has_bridge, shutdown);
    if (gateway) {
      // Success is logged only when the previous pass had no gateway, so steady renewals do not
      // fill the log.
      if (!held) {
        BOOST_LOG(logging::info) << "Completed UPnP port mappings to " << gateway->lan_address << " via "
                                 << gateway->urls.rootdescURL;
        if (family == net::both && create_ipv6_pinholes(mappings_, shutdown)) {
          BOOST_LOG(logging::info) << "Successfully opened IPv6 pinholes on the IGD";
        }
      } else if (family == net::both) {
        // A renewal pass: pinholes are requested again before their lease runs out, and the result
        // is ignored.
        create_ipv6_pinholes(mappings_, shutdown);
      }
    }
    // Replaces the gateway even with null, so after a failed last pass nothing is unmapped and
    // leased entries are left to expire.
    held = std::move(gateway);
    // A stopped event can never be raised: treat it as the end too.
    if (shutdown->view(timing.pass_interval) || !shutdown->running()) {
      break;
    }
  }
  if (held) {
    BOOST_LOG(logging::info) << "Unmapping UPNP ports...";
    unmap_all(mappings_, held->urls, held->data);
  }
}

// Null means there is nothing to forward, and no thread is started. Otherwise the caller owns the
// result and has to keep it until shutdown.
std::unique_ptr<deinit_t> start() {
  if (!config::core.has_flag(config::upnp) && !bridge_portmap_on()) {
    return nullptr;
  }
  return std::make_unique<deinit_t>();
}

int get_sonobus_mapping_state() {
  return sonobus_mapping_state.load();
}

void set_timing(const timing_t &t) {
  timing = t;
}

} // namespace upnp
