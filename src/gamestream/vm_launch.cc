/*
 * Relays a client's launch to a guest running in a VM, lists VMs as launchable apps, and decides
 * on the guest's side which relayed requests to admit. A launch passes through forward_vm_launch:
 * checks on registration, certificate pin and GPU, then a proxy session, a lookup of the guest's
 * Desktop id, the forwarded request and at most one retry. The outcome goes into the caller's
 * property tree through refuse, reject or succeed. The launch path reaches its collaborators
 * through vm_side_t, which host_vm_side fills with the real singletons. Cancels and clipboard
 * frames use the same proxy sessions and pins.
 */
#include "src/gamestream/vm_launch.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/uuid.h"
#include "src/net/net.h"
#include "src/transfer/clipboard.h"
#include "src/vm/discovery.h"
#include "src/vm/gpu.h"
#include "src/vm/vm_manager.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <iterator>
#include <thread>

#include <openssl/crypto.h>

namespace nvhttp {

namespace pt = boost::property_tree;

namespace {

// Added to a VM's id in vm_app_entries and subtracted again in forward_vm_launch, so both must use
// the same value: VM 3 is listed as 10003, and a launch of 10003 goes back to VM 3.
constexpr int vm_app_id_base = 10000;
// Waited between the cancel and the second launch attempt in forward_vm_launch.
constexpr auto sticky_launch_pause = std::chrono::milliseconds(400);

constexpr const char *guest_not_ready = "Guest Vantorel is not ready; waiting for guest discovery or recovery.";
constexpr const char *gpu_not_assigned =
  "The GPU is not assigned to this VM. Stop the VM, then start it from the Quellaris client — the GPU is passed "
  "through when the VM is started from the client.";

// put overwrites, so a later outcome replaces an earlier one. Other keys stay in the tree, which
// is why succeed writes no sessionUrl0 until its last refusal is behind it.
void refuse(pt::ptree &tree, int status, const char *message) {
  tree.put("root.<xmlattr>.status_code", status);
  tree.put("root.<xmlattr>.status_message", message);
  tree.put("root.gamesession", 0);
}

// A proxy's own failure (status 0 or below) reads as a bad gateway.
int forwarded_status(int status) {
  // For example, -1 and 0 become 502, while 404 stays 404.
  return status <= 0 ? 502 : status;
}

// Gives no pin for text that is not a valid SHA-256 in hex, and callers then send nothing to the
// guest. The check must come before the copy, because std::copy writes as many bytes as were
// decoded and does not look at the size of the pin.
std::optional<vm::cert_pin_t> pin_of(const std::string &hex) {
  if (!vm::cert_sha256_valid(hex)) {
    return std::nullopt;
  }
  const auto bytes = util::from_hex(hex);
  vm::cert_pin_t pin{};
  std::copy(bytes.begin(), bytes.end(), pin.begin());
  return pin;
}

std::string lower_case(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Replaces the value of the first `key` argument of a query string (a key at
// the start or after '&', so "xappid=" is not taken for "appid=").
std::string replace_arg(std::string query, const std::string &key, const std::string &value) {
  const auto wanted = key + '=';
  // The bound includes size() because a query ending in '&' leaves at == size(), where compare is
  // still legal and simply fails to match. In "a=1&appid=7&b=2" the second round starts at 4, and
  // the value replaced is the one character at 10.
  for (std::size_t at = 0; at <= query.size();) {
    if (query.compare(at, wanted.size(), wanted) == 0) {
      const auto begin = at + wanted.size();
      // For the last argument find returns npos, and min turns that into the end of the string.
      const auto end = std::min(query.find('&', begin), query.size());
      return query.replace(begin, end - begin, value);
    }
    const auto next = query.find('&', at);
    if (next == std::string::npos) {
      break;
    }
    at = next + 1;
  }
  // A query without the key comes back unchanged; the argument is not appended.
  return query;
}

// Reads a whole decimal number or gives the fallback: "12" is 12, while "12x", an empty text and
// "3000000000" give the fallback. The limit of 11 characters is the length of "-2147483648".
int integer_or(const std::string &text, int fallback) {
  if (text.empty() || text.size() > 11) {
    return fallback;
  }
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale value would
  // otherwise look like a failure.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The explicit range check is needed where long is 64 bits wide, as strtol then accepts values
  // that an int cannot hold.
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return fallback;
  }
  return static_cast<int>(value);
}

// The id of the guest's "Desktop" application.
int guest_desktop_id(const vm_side_t &side, std::int32_t session, const std::optional<vm::cert_pin_t> &pin,
                     const std::string &headers) {
  // The status is not looked at: a failed request is noticed only through its body, which falls
  // back to the default id when it cannot be read as an application list.
  int status = 200;
  return guest_desktop_id_of(side.proxy->forward_http(session, "GET", "/applist", "", headers, status, {}, pin));
}

// The parts of a guest's XML answer that decide between success, retry and rejection.
struct guest_answer_t {
  int status = 200;
  std::string message;
  std::string url;
};

// Takes the content of <root>, as parse_vm_launch_response returns it. A missing or unreadable
// status_code counts as 200, so such an answer succeeds only if it carries a session URL.
guest_answer_t read_answer(const pt::ptree &root) {
  return {integer_or(root.get<std::string>("<xmlattr>.status_code", ""), 200),
          root.get<std::string>("<xmlattr>.status_message", ""), root.get<std::string>("sessionUrl0", "")};
}

// Both conditions are needed, since an answer with status 200 and no URL gives the client nothing
// to connect to.
bool succeeded(const guest_answer_t &answer) {
  return answer.status == 200 && !answer.url.empty();
}

void reject(pt::ptree &tree, const guest_answer_t &answer) {
  BOOST_LOG(logging::error) << "VM launch rejected: vm_status=" << answer.status << " msg=[" << answer.message
                            << "] sessionUrl empty=" << (answer.url.empty() ? 1 : 0);
  // A status of 200 gets here only when the URL was missing. Passing it on would tell the client
  // that the launch worked, so it becomes 502.
  tree.put("root.<xmlattr>.status_code", answer.status == 200 ? 502 : answer.status);
  tree.put("root.<xmlattr>.status_message",
           answer.message.empty() ? std::string("VM launch failed (no RTSP session URL)") : answer.message);
  tree.put("root.gamesession", 0);
}

// The clipboard session for the guest's secret, when the client asked for
// one and the guest offers it; true when registered.
bool register_clipboard(const vm_side_t &side, std::int32_t session, const std::optional<vm::cert_pin_t> &pin,
                        const std::string &secret) {
  // Both an unset provider and a null service mean no clipboard; the launch itself goes on without
  // it.
  auto service = side.clipboard ? side.clipboard() : nullptr;
  if (!service) {
    return false;
  }
  // The flag is a weak reference, so callbacks kept by the service do not keep the run alive. When
  // the flag is set or gone, proxy_run_alive turns false.
  const auto stop = side.proxy->session_stop_flag(session);
  auto *proxy = side.proxy;
  return service->register_session(
    secret, session, [stop] { return proxy_run_alive(stop); },
    [proxy, session, stop, pin](const std::string &frame) {
      // The proxy is captured as a plain pointer and must outlive the registration. The stop flag
      // is tested again here before the proxy is used.
      return forward_clipboard_frame(*proxy, session, stop, pin, frame);
    });
}

// The host address for the client's URL: the one its request arrived on, or
// the configured public address where that is unspecified (the relay ports
// listen on IPv4 only, so an IPv6 address is no use either).
std::string host_address_for(const vm_side_t &side, const std::string &local) {
  // Any colon marks an IPv6 address, so this also catches forms other than "::".
  if (local.empty() || local == "0.0.0.0" || local == "::" || local.find(':') != std::string::npos) {
    boost::system::error_code error;
    // The parsed result is dropped; the call only tests that the configured text is an IPv4
    // address. A host name or an empty setting gives an empty string, and succeed then leaves the
    // URL's host as it is.
    boost::asio::ip::make_address_v4(side.host_public_address, error);
    return error ? std::string() : side.host_public_address;
  }
  return local;
}

// Turns a good guest answer into the client's reply: starts the proxy session, points the URL at
// the host, checks it, then adds the optional clipboard keys. A clipboard that cannot be set up
// does not fail the launch.
void succeed(const vm_side_t &side, pt::ptree &tree, const vm_launch_request_t &request, std::int32_t vm_id,
             std::int32_t session, const std::optional<vm::cert_pin_t> &pin, const pt::ptree &root,
             const std::string &guest_url) {
  if (!side.proxy->ensure_session(session)) {
    refuse(tree, 503, "Failed to start proxy session");
    return;
  }
  auto url = side.proxy->rewrite_session_url(session, guest_url);
  const auto address = host_address_for(side, request.local_address);
  if (const auto at = url.find("0.0.0.0"); at != std::string::npos && !address.empty()) {
    url.replace(at, 7, address);
  }
  if (url.empty() || url.find("rtsp") == std::string::npos) {
    BOOST_LOG(logging::error) << "VM launch: rewritten RTSP URL invalid: [" << url << ']';
    refuse(tree, 502, "Failed to rewrite VM RTSP URL");
    return;
  }
  tree.put("root.<xmlattr>.status_code", 200);
  tree.put("root.sessionUrl0", url);
  // The guest's own number is kept when it is readable; otherwise 1 marks a started session, in
  // contrast to the 0 that refuse and reject write.
  tree.put("root.gamesession", integer_or(root.get<std::string>("gamesession", ""), 1));

  const auto secret = util::uuid_from_hex32(root.get<std::string>("ClipboardSession", ""));
  // register_clipboard stands last because it has a side effect: nothing is registered unless the
  // client asked, the guest speaks protocol 1 and the secret decoded to 16 bytes. The reply names
  // the clipboard only once registration has worked.
  if (request.clipboard == "1" && integer_or(root.get<std::string>("ClipboardProtocol", ""), 0) == 1 &&
      secret.size() == 16 && register_clipboard(side, session, pin, secret)) {
    tree.put("root.ClipboardProtocol", 1);
    tree.put("root.ClipboardSession", lower_case(util::hex_text(secret)));
  }
  BOOST_LOG(logging::info) << "VM launch proxied: vm_id=" << vm_id << " session=" << session << " url=" << url;
}

std::string guest_token() {
  // getenv returns null for an unset variable, from which a std::string must not be built. Unset
  // and empty therefore both mean "no token".
  const char *token = std::getenv("VANTOREL_VM_GUEST_TOKEN");
  return token ? token : "";
}

// Strips the IPv4-mapped prefix so that a peer seen on a dual-stack socket still compares equal to
// the dotted form from the route table. The table is read anew on each call; if it cannot be
// opened it is empty, and the answer is false.
bool is_default_gateway(const std::string &address) {
  const std::string mapped = "::ffff:";
  const auto ipv4 = address.rfind(mapped, 0) == 0 ? address.substr(mapped.size()) : address;
  std::ifstream file("/proc/net/route");
  const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto gateways = ipv4_default_gateways(table);
  return !ipv4.empty() && std::find(gateways.begin(), gateways.end(), ipv4) != gateways.end();
}

// The header line that names the guest's registration to it; none for a
// token that could not stand in a header.
std::string token_header_line(const std::string &token) {
  // A carriage return or line feed would end the header line early and turn the rest of the token
  // into further header text.
  if (token.empty() || token.find_first_of("\r\n") != std::string::npos) {
    return {};
  }
  return std::string(guest_token_header) + ": " + token + "\r\n";
}

} // namespace

// The registry and proxy pointers refer to singletons and are not owned. The public address is
// read from the configuration when this runs, whereas the callbacks look up their singletons each
// time they are called.
vm_side_t host_vm_side() {
  return {.registry = &vm::GuestRegistry::instance(),
          .proxy = &vm::GuestProxyManager::instance(),
          .gpu_reserved_for_vm = [] { return vm::VmManager::instance().gpu_reserved_for_vm(); },
          .refresh_guest_endpoint = [](std::int32_t vm_id) { return vm::VmManager::instance().refresh_guest_endpoint(vm_id); },
          .clipboard = [] { return clipboard::service::instance(); },
          .wait = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
          .host_public_address = config::vm.vm_host_public_address};
}

vm_list_view_t read_vm_list_view(const vm_side_t &side) {
  vm_list_view_t view;
  view.gpu_mode_name = vm::gpu_mode_name(vm::current_gpu_mode(vm::gpu_mode_probe()));
  view.vms = vm::VmManager::instance().list_vms();
  view.host_gpu_visible = vm::VmManager::instance().gpu_visible();
  // One instant is kept in the view so that the snapshot and the later liveness test in
  // vm_app_entries judge heartbeats against the same time.
  view.now = std::chrono::steady_clock::now();
  view.registrations = side.registry->snapshot(view.now);
  view.max_missed_heartbeats = side.registry->max_missed_heartbeats();
  return view;
}

// Builds the list in two passes: running VMs that have a registration come first, with their guest
// and proxy state, then all remaining VMs as plain entries. The VM pointers used here point into
// view.vms, so the view must stay unchanged meanwhile.
std::vector<pt::ptree> vm_app_entries(const vm_list_view_t &view, vm::GuestProxyManager &proxy) {
  const auto vm_of = [&view](std::int32_t vm_id) -> const vm::vm_info_t * {
    const auto it = std::find_if(view.vms.begin(), view.vms.end(), [vm_id](const auto &vm) { return vm.vm_id == vm_id; });
    return it == view.vms.end() ? nullptr : &*it;
  };
  const auto add_gpu_state = [&view](pt::ptree &app, const vm::vm_info_t &vm) {
    app.put("VmUuid", vm.uuid);
    app.put("VmGpuStateKnown", vm.gpu_state_known ? 1 : 0);
    app.put("VmGpuAttached", vm.gpu_attached ? 1 : 0);
    app.put("HostGpuAvailable", view.host_gpu_visible ? 1 : 0);
    // Looks only at other VMs: if VM 1 holds a GPU, its own entry says 0 and VM 2's entry says 1.
    const bool elsewhere = std::any_of(view.vms.begin(), view.vms.end(), [&vm](const auto &other) {
      return other.vm_id != vm.vm_id && other.gpu_attached;
    });
    app.put("HostGpuInUse", elsewhere ? 1 : 0);
  };
  const auto head = [&add_gpu_state](pt::ptree &app, const vm::vm_info_t &vm, bool hdr) {
    app.put("AppTitle", vm.name + " (VM)");
    // Widened to 64 bits before adding, as a very large vm_id would overflow a 32-bit sum.
    app.put("ID", std::int64_t{vm.vm_id} + vm_app_id_base);
    app.put("IsHdrSupported", hdr ? 1 : 0);
    app.put("AppType", "vm");
    app.put("VmId", vm.vm_id);
    add_gpu_state(app, vm);
  };

  std::vector<pt::ptree> entries;
  std::set<std::int32_t> listed;
  for (const auto &registration : view.registrations) {
    const auto *vm = vm_of(registration.vm_id);
    if (vm && vm->state == vm::vm_state_e::running) {
      // A VM that is registered but not running is left out of this set, so it still appears
      // through the second pass.
      listed.insert(vm->vm_id);
    }
  }
  for (const auto &registration : view.registrations) {
    const auto *vm = vm_of(registration.vm_id);
    if (!vm || vm->state != vm::vm_state_e::running) {
      continue;
    }
    // Comparing the UUID keeps a registration made for a different domain under the same vm_id
    // from counting as this VM's guest.
    const bool detected = registration.domain_uuid == vm->uuid &&
                          vm::guest_live(registration, view.now, view.max_missed_heartbeats);
    const auto session = proxy.session_for_vm(vm->vm_id);
    pt::ptree app;
    head(app, *vm, registration.hdr_supported);
    app.put("VmStatus", vm::vm_state_name(vm->state));
    app.put("GuestDetected", detected ? 1 : 0);
    app.put("GpuMode", view.gpu_mode_name);
    // A negative session means that none exists. The ports below depend on the session alone, so
    // they may be listed while ProxyReady is 0.
    app.put("ProxyReady", session >= 0 && detected ? 1 : 0);
    if (session >= 0) {
      app.put("ProxyHttpsPort", proxy.https_port(session));
      app.put("ProxyHttpPort", proxy.http_port(session));
    }
    entries.push_back(std::move(app));
  }
  for (const auto &vm : view.vms) {
    if (listed.count(vm.vm_id) != 0) {
      continue;
    }
    pt::ptree app;
    // HDR support is known from a registration only, so these entries report none.
    head(app, vm, false);
    app.put("GuestDetected", 0);
    app.put("ProxyReady", 0);
    app.put("VmStatus", vm::vm_state_name(vm.state));
    app.put("GpuMode", view.gpu_mode_name);
    entries.push_back(std::move(app));
  }
  return entries;
}

// Returns the id of the first application titled exactly "Desktop". The default id covers a list
// without one, an unreadable ID, malformed XML and a missing <root>, for which get_child throws
// into the handler below.
int guest_desktop_id_of(const std::string &body) {
  try {
    std::istringstream in(body);
    pt::ptree tree;
    pt::read_xml(in, tree);
    for (const auto &[name, child] : tree.get_child("root")) {
      if (name == "App" && child.get<std::string>("AppTitle", "") == "Desktop") {
        return integer_or(child.get<std::string>("ID", ""), default_guest_desktop_id);
      }
    }
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "VM app-list lookup failed; using default Desktop ID: " << e.what();
  }
  return default_guest_desktop_id;
}

std::pair<int, std::string> vm_forward_get(const vm_side_t &side, std::int32_t session, const std::string &target,
                                           const std::optional<vm::cert_pin_t> &pin, const std::string &headers) {
  int status = 200;
  // status is filled in by the call and returned with the body, so callers must test it before
  // they parse.
  auto body = side.proxy->forward_http(session, "GET", target, "", headers, status, {}, pin);
  // The body holds the clipboard secret: its length only.
  BOOST_LOG(logging::info) << "VM launch forward: status=" << status << " body_len=" << body.size();
  return {status, std::move(body)};
}

// Returns a copy of the content of <root>, so paths used on it start below that element:
// "sessionUrl0", not "root.sessionUrl0". A refusal by the guest also parses well; read_answer and
// succeeded judge it.
std::optional<pt::ptree> parse_vm_launch_response(const std::string &body) {
  pt::ptree tree;
  try {
    std::istringstream in(body);
    pt::read_xml(in, tree);
  } catch (const pt::xml_parser_error &e) {
    BOOST_LOG(logging::error) << "VM launch XML parse error: " << e.message() << " body_len=" << body.size();
    return std::nullopt;
  }
  const auto root = tree.get_child_optional("root");
  if (!root) {
    BOOST_LOG(logging::error) << "VM launch: no <root> element in response. body_len=" << body.size();
    return std::nullopt;
  }
  return *root;
}

// Each way out leaves a status code in the tree. The local checks come first, so a launch that
// cannot work is refused before a proxy session is made or the guest is contacted.
void forward_vm_launch(const vm_side_t &side, pt::ptree &tree, const vm_launch_request_t &request) {
  const std::int32_t vm_id = request.app_id - vm_app_id_base;
  const auto now = std::chrono::steady_clock::now();
  const auto registration = side.registry->get(vm_id, now);
  // Without a pinned certificate nothing goes to the guest: discovery pins
  // the one it sees first.
  const auto pin = registration ? pin_of(registration->cert_sha256) : std::nullopt;
  // The missing registration must be tested first, since the next condition dereferences it. A
  // guest that is unknown, silent or without a valid pin gets the same answer.
  if (!registration || !vm::guest_live(*registration, now, side.registry->max_missed_heartbeats()) || !pin) {
    refuse(tree, 503, guest_not_ready);
    return;
  }
  if (!side.gpu_reserved_for_vm()) {
    refuse(tree, 409, gpu_not_assigned);
    return;
  }
  const auto headers = token_header_line(registration->token);
  const auto session = side.refresh_guest_endpoint(vm_id);
  if (session < 0) {
    refuse(tree, 503, "Failed to create proxy session");
    return;
  }

  // The client's appid is the host's number for the VM, which means nothing to the guest, so the
  // guest's own Desktop id takes its place.
  auto query = replace_arg(request.query_string, "appid", std::to_string(guest_desktop_id(side, session, pin, headers)));
  // The guest answers with a plain RTSP URL: the relay reads its RTSP.
  query = replace_arg(std::move(query), "corever", "0");
  // A resume is sent as a launch because guest_forwarded_path, the guest's list of admitted paths,
  // has no "/resume".
  const auto target = (request.path == "/resume" ? std::string("/launch") : request.path) + '?' + query;

  auto [status, body] = vm_forward_get(side, session, target, pin, headers);
  // This is the HTTP status of the exchange; the guest's verdict sits in the XML and is read
  // further down.
  if (status != 200) {
    BOOST_LOG(logging::error) << "VM launch forward failed: status=" << status;
    refuse(tree, forwarded_status(status), "VM proxy request failed");
    return;
  }
  auto root = parse_vm_launch_response(body);
  if (!root) {
    refuse(tree, 502, "Invalid VM response");
    return;
  }
  auto answer = read_answer(*root);
  // Either sign of a leftover session leads to a retry: status 400 whatever the message, or
  // "already running" in the message whatever the status. Since this is an if and not a loop, a
  // second failure ends in reject.
  if (!succeeded(answer) && (answer.status == 400 || answer.message.find("already running") != std::string::npos)) {
    BOOST_LOG(logging::warning) << "VM launch: app already running on VM " << vm_id << " — canceling and retrying once";
    int cancel_status = 200;
    // The outcome is only logged; the launch is tried again even if the cancel failed.
    const auto cancelled = side.proxy->forward_http(session, "GET", "/cancel", "", headers, cancel_status, {}, pin);
    BOOST_LOG(logging::info) << "VM cancel after sticky launch: status=" << cancel_status
                             << " body_len=" << cancelled.size();
    side.wait(sticky_launch_pause);
    std::tie(status, body) = vm_forward_get(side, session, target, pin, headers);
    if (status != 200) {
      refuse(tree, forwarded_status(status), "VM proxy request failed on retry");
      return;
    }
    root = parse_vm_launch_response(body);
    if (!root) {
      refuse(tree, 502, "Invalid VM response on retry");
      return;
    }
    // answer must be read again, or the test below would judge the first attempt.
    answer = read_answer(*root);
  }
  if (!succeeded(answer)) {
    reject(tree, answer);
    return;
  }
  succeed(side, tree, request, vm_id, session, pin, *root, answer.url);
}

// Gathers what the launch needs from the HTTP request and runs it against the real host side. The
// local endpoint is the address that the client reached, which host_address_for prefers for the
// stream URL.
void forward_vm_launch(response_ptr response, request_ptr request, std::int32_t app_id) {
  xml_reply_t reply(std::move(response));
  const auto args = request->parse_query();
  const vm_launch_request_t launch{
    .app_id = app_id,
    .path = request->path(),
    .query_string = request->query_string(),
    .clipboard = get_arg(args, "clipboard", std::string("0")),
    .local_address = net::normalized_address_text(request->local_endpoint().address())};
  forward_vm_launch(host_vm_side(), reply.tree(), launch);
}

// Tells each guest with a valid pin to cancel, then ends its proxy session. The order matters
// because the cancel travels through that very session; its result is only logged and does not
// hold up the stop.
void cancel_guest_sessions(const vm_side_t &side) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto &session : side.proxy->list_sessions()) {
    const auto registration = side.registry->get(session.vm_id, now);
    // A guest whose certificate is not pinned is not told: its session ends all the same.
    if (const auto pin = registration ? pin_of(registration->cert_sha256) : std::nullopt) {
      int status = 200;
      const auto body = side.proxy->forward_http(session.session_id, "GET", "/cancel", "", token_header_line(registration->token),
                                                 status, {}, pin);
      BOOST_LOG(logging::info) << "VM cancel: vm_id=" << session.vm_id << " status=" << status
                               << " body_len=" << body.size();
    }
    side.proxy->stop_session(session.session_id);
  }
}

// Sends one clipboard frame to the guest and returns an HTTP status with the body. A run that has
// stopped answers 403 without contacting the guest.
std::pair<int, std::string> forward_clipboard_frame(vm::GuestProxyManager &proxy, std::int32_t session,
                                                    const vm::stop_flag_ref_t &stop,
                                                    const std::optional<vm::cert_pin_t> &pin,
                                                    const std::string &frame) {
  if (!proxy_run_alive(stop)) {
    return {403, std::string()};
  }
  // Starts as a failure, so a call that leaves status untouched is not taken for success.
  int status = 502;
  auto body = proxy.forward_http(session, "POST", "/api/clipboard/v1", frame,
                                 "Content-Type: application/octet-stream\r\n", status, stop, pin);
  // Values outside the HTTP range, such as a proxy failure of -1, become 502 so that the caller
  // gets a usable status.
  if (status < 100 || status > 599) {
    status = 502;
  }
  return {status, std::move(body)};
}

bool proxy_run_alive(const vm::stop_flag_ref_t &stop) {
  // lock gives null once the flag's owner is gone, which counts as stopped. The shared pointer it
  // returns keeps the flag valid while it is read.
  const auto flag = stop.lock();
  return flag && !flag->load();
}

bool in_vm_guest() {
  // Only the variable's presence counts, so even a value of "0" marks a guest.
  return std::getenv("VANTOREL_VM_GUEST") != nullptr;
}

// Paths must match exactly. A new path that the host forwards through this admission check has to
// be added here too.
bool guest_forwarded_path(const std::string &path) {
  return path == "/applist" || path == "/launch" || path == "/cancel";
}

// Parses text in the layout of /proc/net/route, passed in as a string. Lines that are too short or
// malformed are skipped, and several default routes give several gateways.
std::vector<std::string> ipv4_default_gateways(const std::string &route_table) {
  std::vector<std::string> gateways;
  std::istringstream routes(route_table);
  std::string line;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string interface, destination, gateway;
    // An all-zero destination marks a default route. Requiring exactly eight hex digits means that
    // strtoul below always reads a whole 32-bit word.
    if (!(fields >> interface >> destination >> gateway) || destination != "00000000" || gateway.size() != 8 ||
        gateway.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
      continue;
    }
    // Hex of the address in network byte order, read as a little-endian word.
    const auto value = std::strtoul(gateway.c_str(), nullptr, 16);
    // A zero gateway belongs to a route that goes straight to the link, so there is no gateway
    // address to report.
    if (value == 0) {
      continue;
    }
    // The lowest byte is the first part of the address: "0100000A" gives 10, 0, 0 and 1 in that
    // order. The shift binds tighter than the mask, so each byte is moved down before it is cut
    // out.
    gateways.push_back(std::to_string(value & 0xff) + '.' + std::to_string(value >> 8 & 0xff) + '.' +
                       std::to_string(value >> 16 & 0xff) + '.' + std::to_string(value >> 24 & 0xff));
  }
  return gateways;
}

// When a token is set, the peer's address plays no part in this answer; the token itself is
// compared in guest_admits_forwarded.
bool guest_may_hear_host(const std::string &peer_address) {
  return in_vm_guest() && (!guest_token().empty() || is_default_gateway(peer_address));
}

bool guest_admits_forwarded(const http_server::request_t &request) {
  if (!in_vm_guest() || !guest_forwarded_path(request.path())) {
    return false;
  }
  const auto token = guest_token();
  // The gateway test stands in only when no token is set. With a token, coming from the gateway is
  // not enough and the header must match.
  if (token.empty()) {
    return is_default_gateway(net::normalized_address_text(request.remote_endpoint().address()));
  }
  const auto *carried = request.find_header(guest_token_header);
  // The sizes must be equal before the comparison, which reads token.size() bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a token was right.
  return carried && carried->size() == token.size() && CRYPTO_memcmp(carried->data(), token.data(), token.size()) == 0;
}

} // namespace nvhttp
