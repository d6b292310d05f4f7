// What `virsh` says of one domain: is it running, what is its UUID, and which
// IPv4 addresses has libvirt's DHCP server leased to it. Every run is
// read-only, goes through the command runner (no shell) with the libvirt URI
// in use, and shares one deadline; the text is parsed strictly. Any doubt (a
// failed run, a malformed line, another name, two domains of one name) gives
// the empty record, which callers read as "no answer" and act on nothing.
//
// Slow next to the registry: callers hold none of the VM manager's locks
// while it runs and compare the registry's generation afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "src/vm/command_runner.h"

namespace vm {

struct domain_query_t {
  std::string name;
  std::string uuid;
  std::int32_t state = 0;  // 0 no answer, 1 exists and is not running, 2 running
  std::vector<std::string> addresses;  // leased IPv4, in virsh's order, no duplicates
};

// The program and time-out every caller of the VM side uses.
inline constexpr std::int64_t virsh_timeout_ms = 2000;
std::string virsh_program();  // /usr/bin/virsh (under a test root)

// Never throws; nothing runs for an empty name or one holding NUL, CR or LF,
// a program path that is not absolute, or a time-out below 1 ms.
domain_query_t query_domain(const std::string &name, bool want_addresses, std::stop_token stop,
                            std::int64_t timeout_ms, const std::string &program);

// virsh --readonly --connect URI ARGS...
command_result_t run_virsh(const std::string &program, const std::vector<std::string> &args, std::stop_token stop,
                           std::chrono::steady_clock::time_point deadline);

// ---- the parsers (also for tests and the fuzz target) ----

// 36 characters, hyphens at 8, 13, 18, 23, hexadecimal digits elsewhere.
bool uuid_valid(std::string_view text);
// Names that could read as an id or a UUID go through the listing instead of
// "dominfo --domain NAME" (which would take them for one).
bool name_needs_listing(std::string_view name);
// "list --all --uuid --name": the lower-case UUID of the one line naming
// `name`; nothing for a malformed line anywhere, no match or two matches, or
// when `stopped` (asked after each line) says the query must end.
std::optional<std::string> uuid_from_listing(std::string_view output, std::string_view name,
                                             const std::function<bool()> &stopped = {});
// "dominfo": name, UUID and state; state 0 when the output is not read whole.
domain_query_t parse_dominfo(std::string_view output);
// "domifaddr --source lease": the IPv4 addresses, each once.
std::vector<std::string> parse_domifaddr(std::string_view output);

} // namespace vm
