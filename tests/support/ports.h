// Free ports on loopback for tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace vt::test {

// A TCP and UDP port that nothing on 127.0.0.1 uses right now.
std::uint16_t free_port();

// A base port p for the host: p-5 .. p+21 are free for both TCP and UDP on
// 127.0.0.1, so every service offset of the host can bind.
std::uint16_t free_base_port();

// Whether a TCP connection to 127.0.0.1:port succeeds right now.
bool accepts_connections(std::uint16_t port);

// Polls until a TCP connection to 127.0.0.1:port succeeds; false after the time-out.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace vt::test
