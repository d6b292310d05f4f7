// The host's identity on disk and the web interface's credentials: the TLS key
// and self-signed certificate both HTTPS servers present (made on first run),
// the host's unique identifier, the credentials loaded from the credentials
// file, and the web interface's access level (this machine only until
// credentials exist). Also the small libcurl helpers of the web interface.
//
// Threads: init() runs on the main thread before any server starts; later the
// credentials and access levels are changed only by the web server's thread.
// The unique identifier may be read from any thread.
#pragma once

#include "src/http/http_creds.h"  // http::save_user_creds
#include "src/net/net.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace http {

// The host's unique identifier text, sent to clients as its uniqueid. Kept in
// the state file; a copy, safe from any thread.
std::string unique_id();
void set_unique_id(std::string id);

// The level named by origin_web_ui_allowed, the level in force, and whether
// usable credentials are loaded.
extern std::atomic<net::origin_e> configured_web_ui_access;
extern std::atomic<net::origin_e> web_ui_access;
extern std::atomic<bool> credentials_present;

// Makes sure the TLS key and certificate exist (creating both when either is
// missing), loads the web credentials when the credentials file has them, and
// sets the access level. Temporary files that an interrupted save left beside
// the state, credentials, key and certificate files are removed first. In the
// fresh state (flag 1) the key and certificate are made anew in a private
// directory (mode 0700) below the temporary directory. 0, or -1 (logged).
int init();

// Removes the private directory that init() made for the fresh state's key
// and certificate (flag 1); nothing otherwise. Called once the servers ended.
void remove_fresh_state_directory();

// A new 2048-bit RSA key and certificate: the key written with mode 0600, the
// certificate with 0644, parent directories created. 0, or -1 (logged).
int create_tls_credentials(const std::string &key_path, const std::string &cert_path);

// Loads username, password (the stored hash) and salt into config::core.
// 0, or -1 (logged "loading user credentials: ...").
int reload_user_creds(const std::string &file);

// web_ui_access follows credentials_present: the configured level with
// credentials, this machine only without.
void apply_web_ui_access();
// After new credentials were saved: re-reads the configured level.
void refresh_web_ui_access();

// What a download may take and whom it trusts.
struct download_limits_t {
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{30};
  std::size_t max_bytes = 8 * 1024 * 1024;
  std::string ca_file;  // PEM certificates to trust instead of the system's; empty: the system's
};

// Fetches an https URL into the file (its directory created) when the body is
// a PNG image: an HTTP error status, a body over the size cap, a time-out or
// a body without the PNG signature is a failure, and the file is then left
// as it was. The file is replaced atomically. No redirects. Blocks for up to
// the total time-out: not for a server's I/O thread.
bool download_file(const std::string &url, const std::string &file, long ssl_version,
                   const download_limits_t &limits = {});
// Percent-encoding of every byte of the text.
std::string url_escape(const std::string &text);
// The URL's host part, empty when it cannot be parsed or has none.
std::string url_get_host(const std::string &url);

} // namespace http
