// The streaming sockets' services: quality-of-service marking with a handle
// that undoes it, sending one datagram from a chosen source address, sending a
// run of equal-sized datagrams in as few system calls as the kernel allows (UDP
// segmentation offload, else sendmmsg), and socket addresses as text.
//
// Sending blocks until the kernel takes the data (a full socket buffer slows
// the sender rather than losing packets); calls share no state, so several
// threads may send on one socket at once.
#pragma once

#include "src/platform/deinit.h"
#include "src/platform/send.h"

#include <boost/asio/ip/address.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace platf {

enum class qos_data_type_e : int {
  audio = 0,
  video = 1,
};

// Undoes a socket's marking when the last live handle of the process goes.
class qos_t : public deinit_t {
public:
  // (level, option, value written back)
  using option_t = std::tuple<int, int, int>;
  qos_t(int sockfd, std::vector<option_t> options);
  ~qos_t() override;

private:
  int sockfd_;
  std::vector<option_t> options_;
};

// Marks the socket's traffic to that peer: with dscp_tagging the IP type of
// service (IPV6_TCLASS for IPv6 peers, IP_TOS for IPv4 and IPv4-mapped ones),
// always the socket priority (6 audio, 5 video). Failures are logged and leave
// the rest in place; the handle (never empty) restores the kernel's defaults.
std::unique_ptr<deinit_t> enable_socket_qos(int native_socket, const boost::asio::ip::address &address,
                                            std::uint16_t port, qos_data_type_e data_type, bool dscp_tagging);

// True when the kernel accepted the datagram.
bool send(const send_info_t &send_info);

// True when every datagram of the run went out. False when a send failed or a
// wait for the socket failed; *blocks_sent (when asked) says how many did.
bool send_batch(const batched_send_info_t &send_info);

// The address as text ("192.0.2.7", "fd00::1"); empty for other families.
std::string sockaddr_to_string(const sockaddr *addr);
// (port in host order, address text); (0, "") for other families.
std::pair<std::uint16_t, std::string> sockaddr_to_address_port(const sockaddr *addr);

// The system calls the senders make, replaceable so tests can make the kernel
// refuse, accept part of a run or fail a wait.
struct socket_calls_t {
  ssize_t (*sendmsg)(int fd, const msghdr *msg, int flags);
  int (*sendmmsg)(int fd, mmsghdr *msgs, unsigned int count, int flags);
  int (*poll)(pollfd *fds, nfds_t count, int timeout);
};
socket_calls_t system_socket_calls();
void set_socket_calls_for_test(const socket_calls_t &calls);

} // namespace platf
