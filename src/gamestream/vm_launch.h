// The GameStream side of a VM application: its entries in the application
// list, and the launch, resume, cancel and clipboard traffic the host forwards
// to the guest that runs in it.
//
// A VM application's id is its VM id + 10000. Launching it starts nothing on
// the host: the host checks that the guest is alive and holds the GPU, sends
// the client's query (appid and corever rewritten) to the guest's own
// GameStream server through the guest's proxy session, and answers with the
// guest's RTSP URL pointed at the session's relay port. Every request to a
// guest checks the certificate pinned for it, because the launch query
// carries the client's stream key; the guest's answers are logged by status
// and length only, as they carry the clipboard secret.
//
// Threads: the launch path and the cancel fan-out run on the HTTPS listener
// thread, the application list also on the web server's; the clipboard
// forwarder and its liveness predicate run on the clipboard service's thread
// and hold only a weak reference to the proxy session's stop flag.
#pragma once

#include "src/gamestream/identity.h"
#include "src/vm/guest_proxy.h"
#include "src/vm/guest_registry.h"
#include "src/vm/vm_types.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clipboard {
class service;
}

namespace nvhttp {

// The id a guest's own desktop application has when its list names none.
inline constexpr int default_guest_desktop_id = 958645192;

// What the VM path uses of the VM side; host_vm_side() gives the host's own
// objects, tests give their own.
struct vm_side_t {
  vm::GuestRegistry *registry = nullptr;
  vm::GuestProxyManager *proxy = nullptr;
  std::function<bool()> gpu_reserved_for_vm;
  // The guest's proxy session for a launch (the domain still the one the
  // guest registered on); negative when none.
  std::function<std::int32_t(std::int32_t vm_id)> refresh_guest_endpoint;
  std::function<std::shared_ptr<clipboard::service>()> clipboard;
  // The pause between the cancel and the retry of a sticky launch.
  std::function<void(std::chrono::milliseconds)> wait;
  // Used where the client reached the host on an unspecified address.
  std::string host_public_address;
};
vm_side_t host_vm_side();

// ---- the application list ----

// What one build of the list reads, once.
struct vm_list_view_t {
  std::vector<vm::vm_info_t> vms;
  std::vector<vm::GuestRegistration> registrations;  // a registry snapshot
  vm::steady_time_t now{};
  std::int32_t max_missed_heartbeats = 3;
  bool host_gpu_visible = false;
  std::string gpu_mode_name;
};
vm_list_view_t read_vm_list_view(const vm_side_t &side);

// The VM entries (each an App element's children): running guests that
// registered first, in snapshot order, then every other VM of the list.
std::vector<boost::property_tree::ptree> vm_app_entries(const vm_list_view_t &view, vm::GuestProxyManager &proxy);

// ---- launch and resume ----

// GET to the guest through the proxy session, checked against the pin, with
// the extra header lines: the status (-1 on a proxy failure) and the body.
std::pair<int, std::string> vm_forward_get(const vm_side_t &side, std::int32_t session, const std::string &target,
                                           const std::optional<vm::cert_pin_t> &pin, const std::string &headers = {});

// The ID of the first App titled "Desktop" in a guest's application list;
// default_guest_desktop_id when there is none, it is no number, or the list
// cannot be read.
int guest_desktop_id_of(const std::string &applist_body);

// The guest's launch answer's root element; nothing when the body is no XML
// or has no root.
std::optional<boost::property_tree::ptree> parse_vm_launch_response(const std::string &body);

// What the VM path reads of the client's request.
struct vm_launch_request_t {
  std::int32_t app_id = 0;
  std::string path;          // "/launch" or "/resume"
  std::string query_string;  // as it arrived, not decoded
  std::string clipboard;     // the client's clipboard argument, "0" when absent
  std::string local_address; // the host's side of the client's connection
};

// The VM branch of launch and resume: puts the whole reply into the tree.
void forward_vm_launch(const vm_side_t &side, boost::property_tree::ptree &tree, const vm_launch_request_t &request);
// The route's entry: answers the request.
void forward_vm_launch(response_ptr response, request_ptr request, std::int32_t app_id);

// ---- cancel ----

// Sends /cancel to every guest with a running proxy session (answers
// ignored), then stops those sessions.
void cancel_guest_sessions(const vm_side_t &side);

// ---- the clipboard ----

// Posts one clipboard frame to the guest while the proxy session's run that
// the stop flag belongs to lasts: 403 (guest not contacted) once it ended,
// 502 for a status that is no HTTP status.
std::pair<int, std::string> forward_clipboard_frame(vm::GuestProxyManager &proxy, std::int32_t session,
                                                    const vm::stop_flag_ref_t &stop,
                                                    const std::optional<vm::cert_pin_t> &pin,
                                                    const std::string &frame);
// True while that run lasts.
bool proxy_run_alive(const vm::stop_flag_ref_t &stop);

// ---- a guest's admission of its host ----

// A guest knows its host by one of two things. Given its registration token
// (VANTOREL_VM_GUEST_TOKEN), it admits exactly the forwarded requests that
// carry that token in this header, whichever address they come from. Without
// one, it admits those from its IPv4 default gateway, the host's side of the
// VM network; the guest proxy's HTTPS relay reaches it from there as well.

// The header with which the host's forwarded requests carry the registration's token.
inline constexpr const char *guest_token_header = "X-Vantorel-Guest-Token";

// VANTOREL_VM_GUEST is set: this process runs inside a guest VM.
bool in_vm_guest();
// The paths a guest answers for its host without a paired identity.
bool guest_forwarded_path(const std::string &path);
// The IPv4 default gateways of a /proc/net/route table, dotted.
std::vector<std::string> ipv4_default_gateways(const std::string &route_table);
// In a guest: a connection without a paired certificate may still carry a
// request of its host (every such request then meets the identity gate).
bool guest_may_hear_host(const std::string &peer_address);
// In a guest: the request is one its host forwards, from its host.
bool guest_admits_forwarded(const http_server::request_t &request);

} // namespace nvhttp
