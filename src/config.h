// Configuration records, filled by config::parse at start-up and read-only
// afterwards. (Seed: the configuration work completes every record and key.)
#pragma once

#include <cstdint>
#include <string>

namespace config {

struct core_t {
  int min_log_level = 2;
  std::uint16_t port = 47989;
  std::string address_family = "ipv4";
  std::string log_path;
};

struct stream_t {
  int lan_encryption_mode = 0;
  int wan_encryption_mode = 1;
};

extern core_t core;
extern stream_t stream;

} // namespace config
