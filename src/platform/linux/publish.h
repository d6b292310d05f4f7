// mDNS publishing: the host announces itself as a "_nvstream._tcp" service on
// the base port through the Avahi daemon, so that clients on the LAN list it
// without being told its address. Only the service record is published.
#pragma once

#include "src/platform/deinit.h"

#include <memory>
#include <thread>

namespace platf::publish {

// Owns the thread that runs Avahi's event loop; destroying it quits the loop
// and joins the thread.
class deinit_t : public platf::deinit_t {
public:
  explicit deinit_t(std::thread loop) : loop_(std::move(loop)) {}
  ~deinit_t() override;

private:
  std::thread loop_;
};

// Publishes the service; null when Avahi is missing, no daemon answers or the
// event loop cannot be set up (the reason is logged). Called once per process.
std::unique_ptr<platf::deinit_t> start();

} // namespace platf::publish
