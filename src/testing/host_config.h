// The host's configuration pointed into a test's own directory, and a fresh
// mail hub, for tests that run a server of the host in their process.
#pragma once

#include "src/config/config.h"
#include "src/core/mail.h"

#include "support/ports.h"

#include <filesystem>

namespace vt::test {

// The host's key, certificate and state file below dir (created), on IPv4 and
// a free base port.
inline void use_config_dir(const std::filesystem::path &dir) {
  std::filesystem::create_directories(dir);
  config::nvhttp.pkey = (dir / "credentials/cakey.pem").string();
  config::nvhttp.cert = (dir / "credentials/cacert.pem").string();
  config::nvhttp.file_state = (dir / "vantorel_state.json").string();
  config::core.address_family = "ipv4";
  config::core.port = free_base_port();
}

// A new mail hub, as a new host process has. The test holds the returned
// shutdown event as main holds it, so a raised shutdown stays visible.
inline safe::mail_raw_t::event_t<bool> fresh_mail_hub() {
  mail::hub = mail::make_hub();
  return mail::hub->event(mail::shutdown);
}

} // namespace vt::test
