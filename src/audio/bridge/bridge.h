// The bridge that carries a streaming client's microphone into the host
// through the outside SonoBus program. The first streaming session starts a
// session instance of the program in a private group derived from the host's
// and the client's certificates; what it receives plays into the null sink
// "zvq-sonobus-out", a loopback copies that into "zvq-vantorel-mic", and that
// sink's monitor becomes the server's default source. The last session's end
// stops the instance. The web interface may open a set-up window instance.
//
// The group name and password follow from the two certificates alone, so the
// client derives the same group; certificates are not secret, so anyone who
// holds both can join the group on a public connection server. The password
// reaches the program through its environment (readable by its owner only)
// and its settings file, never through its command line.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace sonobus {

// The first streaming session's start: brings the session instance up for the
// client (paired under `client_id`) on the bridge's own thread and returns at
// once. The result says whether an instance runs for the session afterwards;
// false at once when the bridge is off. Callers need not wait for it.
std::shared_future<bool> start_session(const std::string &client_id);

// The last session's end: cancels a start still under way, ends the session
// instance with its process group and removes the microphone link. Returns
// when done (a few seconds at most). A set-up window instance stays open.
void stop();

// Shows the running instance's window, or starts a set-up window instance.
bool open_ui();

// Host exit: cancels what is pending, stops the session instance and the
// microphone test and waits for the bridge's threads. Instances still held
// afterwards are killed with their groups when the process exits.
void shutdown();

// How the bridge finds a paired client's certificate (PEM) by its unique id;
// the GameStream server's store, set by main.
void set_client_cert_lookup(std::function<std::optional<std::string>(const std::string &unique_id)> lookup);

// The microphone source once the route has been connected in this process.
std::optional<std::string> connected_mic_source();

struct server_address_t {
  std::string host;
  int port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the public server's default host
// and port 10998 for what is missing or unreadable.
server_address_t parse_server_address(const std::string &text);

// The SHA-256 digest of the certificate's DER form, 64 lower-case hex digits,
// first byte first; nothing for text that holds no certificate.
std::optional<std::string> cert_fingerprint(const std::string &pem);
std::string sha256_lower_hex(std::string_view bytes);

struct group_t {
  std::string name;      // "zvq-" and 12 hex digits
  std::string password;  // 64 hex digits
};
group_t derive_group(const std::string &host_fingerprint, const std::string &client_fingerprint);

} // namespace sonobus
