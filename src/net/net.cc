/*
 * Derives service ports from the configured base port, sorts peer addresses into pc, lan or wan,
 * formats addresses as text, and creates and frees the control stream's ENet host. Classification
 * first reduces an IPv4-mapped address to plain IPv4, then tries the loopback lists, then the
 * private ones, and falls back to wan; the encryption mode follows from that result. The ENet
 * handle carries its own deleter, so dropping it disconnects the peers before the host is
 * destroyed. Apart from the configuration and the constant network lists, the functions share no
 * state.
 */
#include "src/net/net.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/net/enet_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace net {

namespace ip = boost::asio::ip;

// The braces follow the member order of the struct. The vectors are filled during dynamic
// initialisation, so a static initialiser in another source file must not count on them.
const private_networks_t private_networks{
  {ip::make_network_v4("127.0.0.0/8")},
  {
    ip::make_network_v4("192.168.0.0/16"),
    ip::make_network_v4("172.16.0.0/12"),
    ip::make_network_v4("10.0.0.0/8"),
    ip::make_network_v4("100.64.0.0/10"),
    ip::make_network_v4("169.254.0.0/16"),
  },
  {ip::make_network_v6("::1/128")},
  {
    ip::make_network_v6("fc00::/7"),
    // Only link-local addresses with bits 16 to 63 zero, not all of fe80::/10.
    ip::make_network_v6("fe80::/64"),
  },
};

namespace {

// Above the network address and below the broadcast address.
bool is_host_of(const ip::network_v4 &network, const ip::address_v4 &address) {
  const auto value = address.to_uint();
  const auto mask = network.netmask().to_uint();
  const auto base = network.network().to_uint();
  return (value & mask) == base && value != base && value != network.broadcast().to_uint();
}

// Anywhere from all host bits zero to all host bits one.
bool is_in(const ip::network_v6 &network, const ip::address_v6 &address) {
  const auto value = address.to_bytes();
  const auto base = network.network().to_bytes();
  unsigned bits = network.prefix_length();
  // Uses up the prefix a byte at a time. For fc00::/7 the single step takes 7 bits with mask 0xfe,
  // so 0xfd becomes 0xfc and matches; a /64 compares eight whole bytes and ignores the rest.
  for (std::size_t i = 0; i < value.size() && bits > 0; ++i) {
    const unsigned take = bits < 8 ? bits : 8;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((value[i] & mask) != (base[i] & mask)) {
      return false;
    }
    bits -= take;
  }
  return true;
}

template <class network_t, class address_t, class match_t>
bool any_of(const std::vector<network_t> &networks, const address_t &address, match_t match) {
  for (const auto &network : networks) {
    if (match(network, address)) {
      return true;
    }
  }
  return false;
}

} // namespace

std::uint16_t port_from_offset(int offset) {
  // The cast wraps modulo 65536: base 65530 with offset 21 gives 65551, which becomes 15 and is
  // then warned about. A wrap that lands at 1024 or above passes silently.
  const auto port = static_cast<std::uint16_t>(config::core.port + offset);
  if (port < 1024) {
    BOOST_LOG(logging::warning) << "Port out of range: " << port;
  }
  return port;
}

origin_e origin_from_name(std::string_view name) {
  if (name == "wan") {
    return wan;
  }
  if (name == "lan") {
    return lan;
  }
  return pc;
}

std::string_view origin_name(origin_e origin) {
  switch (origin) {
    case pc:
      return "pc";
    case lan:
      return "lan";
    default:
      return "wan";
  }
}

family_e family_from_name(std::string_view name) {
  return name == "ipv4" ? ipv4 : both;
}

std::string_view family_name(family_e family) {
  return family == ipv4 ? "ipv4" : "both";
}

std::string_view any_address_text(family_e family) {
  return family == ipv4 ? "0.0.0.0" : "::";
}

ip::address normalize_address(const ip::address &address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return ip::make_address_v4(ip::v4_mapped, v6);
    }
  }
  return address;
}

std::string normalized_address_text(const ip::address &address) {
  // Asio writes the zone as the interface name for link-local addresses when
  // the interface exists, else as the scope id.
  return normalize_address(address).to_string();
}

std::string address_url_text(ip::address &address) {
  // Writes back to the caller's variable, so afterwards it may hold an IPv4 address where it held
  // a mapped one.
  address = normalize_address(address);
  if (address.is_v4()) {
    return address.to_string();
  }
  return "[" + address.to_string() + "]";
}

origin_e origin_of_address(const ip::address &address) {
  const auto normal = normalize_address(address);
  if (normal.is_v4()) {
    const auto v4 = normal.to_v4();
    if (any_of(private_networks.ipv4_loopback, v4, is_host_of)) {
      return pc;
    }
    return any_of(private_networks.ipv4_private, v4, is_host_of) ? lan : wan;
  }
  const auto v6 = normal.to_v6();
  if (any_of(private_networks.ipv6_loopback, v6, is_in)) {
    return pc;
  }
  return any_of(private_networks.ipv6_private, v6, is_in) ? lan : wan;
}

origin_e origin_of_address(std::string_view address_text) {
  return origin_of_address(ip::make_address(std::string{address_text}));
}

int encryption_mode_for_address(const ip::address &address) {
  return origin_of_address(address) == wan ? config::stream.wan_encryption_mode : config::stream.lan_encryption_mode;
}

std::string mdns_instance_name(std::string_view host_name) {
  constexpr std::size_t max_size = 63;
  // Cutting before the scan is enough to bound the result, because each kept character adds
  // exactly one. 63 is the longest label DNS allows.
  const auto name = host_name.substr(0, max_size);
  std::string instance;
  for (const char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (c == ' ') {
      instance += '-';
    } else if (keep) {
      instance += c;
    } else {
      break;
    }
  }
  return instance.empty() ? "Vantorel" : instance;
}

void enet_host_free(enet::host_t *host) {
  if (!host) {
    return;
  }
  // The peers are reached through the host, so this loop has to finish before the delete.
  for (auto &peer : host->peers()) {
    peer.disconnect_now(0);
  }
  delete host;
}

enet_host_t make_enet_host(family_e family, enet::address_t &address, std::uint16_t port, std::string_view bind_ip) {
  enet::host_config_t config;
  config.family = family;
  config.bind_address = std::string(bind_ip);
  config.port = port;
  config.peer_count = 128;
  config.channel_limit = 255;
  config.qos = true;
  // release() passes ownership to the handle, whose deleter is enet_host_free. A failed create
  // leaves a null pointer here, which the check below turns into an empty handle.
  enet_host_t host{enet::host_t::create(config).release()};
  if (!host) {
    BOOST_LOG(logging::error) << "Couldn't create the control stream's ENet host on "
                              << (bind_ip.empty() ? any_address_text(family) : bind_ip) << " port " << port;
    return {};
  }
  // Reached only on success; after a failure the caller's record is untouched.
  address = host->local_address();
  return host;
}

std::string route_source_address(std::string_view peer_ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(peer_ip);
  sockaddr_storage peer{};
  socklen_t peer_size = 0;
  // Both pointers view the same zeroed storage. The family is set only once the text has parsed,
  // and it then decides which view is valid.
  auto *v4 = reinterpret_cast<sockaddr_in *>(&peer);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&peer);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(9);
    peer_size = sizeof(*v4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(9);
    peer_size = sizeof(*v6);
  } else {
    return {};
  }
  // Connecting a datagram socket sends nothing; it only asks the routing table.
  const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {};
  }
  sockaddr_storage local{};
  socklen_t local_size = sizeof(local);
  // The local address is known only after connect has chosen a route, hence the order. Keeping the
  // outcome in a bool lets the socket be closed on success and failure alike.
  const bool routed = ::connect(fd, reinterpret_cast<sockaddr *>(&peer), peer_size) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) == 0;
  ::close(fd);
  if (!routed) {
    return {};
  }
  char out[INET6_ADDRSTRLEN] = {};
  // The two address families keep the address at different offsets, so the pointer must follow the
  // family that getsockname reported. The buffer is sized for the longer IPv6 text.
  const void *where = local.ss_family == AF_INET ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&local)->sin_addr)
                                                 : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&local)->sin6_addr);
  if (inet_ntop(local.ss_family, where, out, sizeof(out)) == nullptr) {
    return {};
  }
  return out;
}

} // namespace net
