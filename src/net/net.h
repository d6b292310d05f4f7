// Ports derived from the one configured base port, where a peer sits
// (this computer, the local network, beyond), address texts for logs and
// URLs, the mDNS instance name, and the ENet host of the control stream.
#pragma once

#include "src/core/utility.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net::enet {
class host_t;
struct address_t;
} // namespace net::enet

namespace net {

// Where a peer sits.
enum origin_e : int {
  pc = 0,   // this computer
  lan = 1,  // a private or link-local network
  wan = 2,  // anything else
};

// Which address family the host listens on.
enum family_e : int {
  ipv4 = 0,  // IPv4 sockets only
  both = 1,  // an IPv6 socket that also accepts IPv4
};

// The fixed networks that make a peer `pc` or `lan`.
struct private_networks_t {
  std::vector<boost::asio::ip::network_v4> ipv4_loopback;
  std::vector<boost::asio::ip::network_v4> ipv4_private;
  std::vector<boost::asio::ip::network_v6> ipv6_loopback;
  std::vector<boost::asio::ip::network_v6> ipv6_private;
};
extern const private_networks_t private_networks;

// Service offsets from the base port.
inline constexpr int offset_https = -5;
inline constexpr int offset_http = 0;
inline constexpr int offset_web_config = 1;
inline constexpr int offset_video = 9;
inline constexpr int offset_control = 10;
inline constexpr int offset_audio = 11;
inline constexpr int offset_rtsp = 21;

// The configured base port plus offset, kept to 16 bits. A result below 1024
// is warned about ("Port out of range: "), never refused.
std::uint16_t port_from_offset(int offset);

// "wan" and "lan" exactly; everything else is pc.
origin_e origin_from_name(std::string_view name);
// "pc", "lan", and "wan" for every other value.
std::string_view origin_name(origin_e origin);
// "ipv4" exactly; everything else is both.
family_e family_from_name(std::string_view name);
std::string_view family_name(family_e family);
// "0.0.0.0" or "::".
std::string_view any_address_text(family_e family);

// An IPv4-mapped IPv6 address becomes its IPv4 address; others are returned
// unchanged, scope id included.
boost::asio::ip::address normalize_address(const boost::asio::ip::address &address);
// Dotted IPv4, or compressed IPv6 with "%" and the zone (the interface name
// for link-local addresses when it exists, else the scope id) when scoped.
std::string normalized_address_text(const boost::asio::ip::address &address);
// Normalises the caller's address in place; IPv6 comes in brackets.
std::string address_url_text(boost::asio::ip::address &address);

origin_e origin_of_address(const boost::asio::ip::address &address);
// Throws boost::system::system_error when the text is not an IP address.
origin_e origin_of_address(std::string_view address_text);

// The configured stream encryption mode for a peer: lan_encryption_mode for
// pc and lan, wan_encryption_mode beyond.
int encryption_mode_for_address(const boost::asio::ip::address &address);

// At most 63 characters, spaces as "-", cut at the first character that is
// not an ASCII letter, digit or "-"; "Vantorel" when nothing is left.
std::string mdns_instance_name(std::string_view host_name);

// The local address the system's routes pick for sending to `peer_ip` (IPv4
// or IPv6 text): the host side of a connection whose socket is bound to the
// any-address. Empty when the text is no address or no route exists.
std::string route_source_address(std::string_view peer_ip);

// Disconnects every peer at once, then destroys the host. Accepts nullptr.
void enet_host_free(enet::host_t *host);
using enet_host_t = util::uniq_ptr<enet::host_t, enet_host_free>;

// The control stream's ENet host (src/net/enet_host.h) on the family's
// any-address and port: an IPv4 socket for `ipv4`, an IPv6 one that takes
// IPv4 too for `both`; 128 peers, every channel, unlimited bandwidth, the
// socket marked with type of service (IPv4) and traffic class (IPv6) 0xB9 and
// priority 6. The address record is filled with what was bound. bind_ip,
// when given, replaces the any-address (tests bind loopback). Empty when the
// host cannot be created (the port is taken).
enet_host_t make_enet_host(family_e family, enet::address_t &address, std::uint16_t port,
                           std::string_view bind_ip = {});

} // namespace net
