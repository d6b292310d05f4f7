// The guest's own endpoints, open to any peer: POST /api/vm/register,
// /api/vm/heartbeat and /api/vm/deregister. The input's first byte chooses
// the endpoint, the rest is the body. VM 0 maps to a domain and holds a
// pending token, so a body with that token reaches the domain query; no
// virsh lies under the test root, so the query fails at once. Every reply
// must be HTTP 200 with a JSON object holding "status".
#include "src/vm/seams.h"
#include "src/vm/vm_manager.h"
#include "src/webui/handlers.h"

#include "fuzz/fuzz_kit.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr const char *targets[] = {"/api/vm/register", "/api/vm/heartbeat", "/api/vm/deregister"};

std::unique_ptr<vt::fuzz::plain_server_t> make_server() {
  vm::seams::set_for_test({.libvirt_uri = "test:///none", .test_root = vt::fuzz::scratch_dir().string(),
                           .domain_type = "qemu"});
  vm::VmManager::instance().set_domain_for_test(0, "g1");
  auto server = std::make_unique<vt::fuzz::plain_server_t>();
  server->resource("^/api/vm/register$", "POST", confighttp::api_vm_register);
  server->resource("^/api/vm/heartbeat$", "POST", confighttp::api_vm_heartbeat);
  server->resource("^/api/vm/deregister$", "POST", confighttp::api_vm_deregister);
  return server;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vt::fuzz::default_flags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = (vt::fuzz::scratch_dir(), vt::fuzz::quiet_logging(), true);
  static vt::fuzz::direct_server_t server(make_server());
  (void)ready;
  if (size == 0) {
    return 0;
  }
  // A deregistration with it consumes the token; every input starts with one.
  vm::VmManager::instance().store_pending_token(0, std::string(64, 'a'));
  const std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
  const auto request = std::string("POST ") + targets[data[0] % std::size(targets)] +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  const auto reply = server.exchange(request);
  vt::fuzz::check(reply.rfind("HTTP/1.1 200 ", 0) == 0, "a guest reply that is not 200");
  const auto end_of_head = reply.find("\r\n\r\n");
  vt::fuzz::check(end_of_head != std::string::npos, "a reply without the end of its header");
  const auto parsed = nlohmann::json::parse(reply.substr(end_of_head + 4), nullptr, false);
  vt::fuzz::check(parsed.is_object() && parsed.contains("status"), "a reply that is not a JSON status object");
  return 0;
}
