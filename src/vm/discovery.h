// Guest discovery's probe: does a guest's own GameStream server answer on
// this address? One HTTPS GET of /serverinfo, read strictly. The pass itself
// lives in the VM manager (VmManager::probe_and_register_running_vms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

inline constexpr std::size_t serverinfo_body_limit = 65536;
inline constexpr std::int32_t default_probe_port = 47984;

// The guest's server information: one top-level "root" with status_code
// "200" and exactly one "uniqueid" (at most 256 bytes) and one "appversion"
// (at most 64), each plain non-blank text. No NUL, DOCTYPE or ENTITY at all.
bool serverinfo_valid(std::string_view body);

// A guest certificate's pin: SHA-256 of its DER form, lower-case hex.
bool cert_sha256_valid(std::string_view text);

struct probe_t {
  std::string address;  // dotted IPv4
  std::uint32_t port = default_probe_port;
  std::int64_t timeout_ms = 1500;  // the connection gets at most 800 of them
  // The certificate the guest must show; empty: any, and it is reported.
  std::string cert_sha256;
};

// True when the guest answered 200 with valid server information over TLS
// (IPv4 only, no proxy, no redirect), showing the pinned certificate when
// there is a pin. `seen_cert` gets the pin of the certificate it showed.
bool probe_guest_serverinfo(const probe_t &probe, std::string *seen_cert = nullptr);

} // namespace vm
