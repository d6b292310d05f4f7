// UPnP port mapping: asks the LAN's Internet gateway to forward the host's
// streaming ports (and the audio bridge's server port when that feature asks
// for it), renews the forwardings every pass, opens IPv6 pinholes when IPv6 is
// in use, and removes the forwardings at shutdown. One background thread does
// all of it; it ends with the process's "shutdown" event.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace upnp {

// One forwarding to request; the internal port is always the external one.
struct mapping_t {
  std::string external_port;
  std::string internal_port;
  std::string protocol;  // "TCP" or "UDP"
  std::string description;
  bool audio_bridge = false;
};

// The forwardings the settings ask for, in the order they are requested.
std::vector<mapping_t> mapping_list();

// What to do about one forwarding after asking the gateway what it holds for
// the port: the lookup's result code and, when it found one, the forwarding's
// client address and lease text (as the gateway sent them).
enum class entry_action_e {
  add_leased,  // not there, or the lookup was refused (606): add with a lease, static if refused
  add_static,  // the lookup failed otherwise: add a static forwarding at once
  take_over,   // another address holds it: delete it, then add with a lease
  keep,        // this host's static forwarding: leave it
  renew,       // this host's leased forwarding: add again with a new lease
};
entry_action_e entry_action(int lookup_result, std::string_view client, std::string_view lease,
                            std::string_view lan_address);

// Keeps port mapping running. Destroy it only after the "shutdown" event was
// raised: the destructor waits for the thread to remove the forwardings.
class deinit_t {
public:
  deinit_t();
  ~deinit_t();
  deinit_t(const deinit_t &) = delete;
  deinit_t &operator=(const deinit_t &) = delete;

private:
  void mapping_thread();

  std::vector<mapping_t> mappings_;
  std::thread thread_;
};

// A guard when the `upnp` setting or the audio bridge's port mapping is on;
// null (and no thread) otherwise.
std::unique_ptr<deinit_t> start();

// 0 = undecided, 1 = the audio bridge's forwardings are in place, 2 = they failed.
int get_sonobus_mapping_state();

// How long passes are apart and how long a discovery waits for answers.
// Tests shorten them; the host keeps the defaults.
struct timing_t {
  std::chrono::milliseconds pass_interval{std::chrono::seconds(120)};
  int discovery_delay_ms = 2000;
};
void set_timing(const timing_t &timing);

} // namespace upnp
