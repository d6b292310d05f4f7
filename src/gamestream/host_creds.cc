/*
 * Prepares the host's TLS files and web credentials at start, and decides from them how far the
 * web interface is reachable. init() clears leftovers, picks the key and certificate paths, makes
 * the pair if needed, then loads the credentials. Its outcome goes into credentials_present, from
 * which apply_web_ui_access() derives the level in force. The paths and loaded credentials live in
 * the shared config objects, so init() must run before code that reads them.
 */
#include "src/gamestream/host_creds.h"

#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"
#include "src/core/thread_annotations.h"
#include "src/core/uuid.h"
#include "src/crypto/crypto.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>

namespace http {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

// All three start at the most restrictive state, so a reader that comes before init() sees access
// limited to this machine and no credentials.
std::atomic<net::origin_e> configured_web_ui_access{net::pc};
std::atomic<net::origin_e> web_ui_access{net::pc};
std::atomic<bool> credentials_present{false};

namespace {

constexpr const char *host_common_name = "Vantorel Gamestream Host";

vt_sync::mutex_t unique_id_mutex;
std::string unique_id_text VT_GUARDED_BY(unique_id_mutex);

// The fresh state's private directory, removed when the host ends.
vt_sync::mutex_t fresh_dir_mutex;
std::string fresh_dir VT_GUARDED_BY(fresh_dir_mutex);

// A new directory only this user can enter, below the system's temporary
// directory: a fixed name there could be made first, or read, by anyone.
std::optional<std::string> make_fresh_state_directory() {
  // mkdtemp overwrites the six X characters in place, so dir holds the real path afterwards, and
  // it creates the directory with mode 0700.
  std::string dir = (fs::temp_directory_path() / "Quellaris Host-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    BOOST_LOG(logging::error) << "Couldn't create directory [" << quoted(dir) << "] :" << std::strerror(errno);
    return std::nullopt;
  }
  vt_sync::lock_t lock(fresh_dir_mutex);
  // Remembered so that remove_fresh_state_directory() can find it later.
  fresh_dir = dir;
  return dir;
}

// A kill during a save leaves the temporary file of write_private behind.
void remove_leftovers() {
  for (const auto *path : {&config::nvhttp.file_state, &config::core.credentials_file, &config::nvhttp.pkey,
                           &config::nvhttp.cert}) {
    // An unset path has no file beside it to clean up.
    if (!path->empty()) {
      files::remove_stale_temporaries(*path);
    }
  }
}

std::string quoted(const std::string &path) {
  std::ostringstream out;
  out << std::quoted(path);
  return out.str();
}

bool make_parent(const std::string &path) {
  const auto parent = fs::path(path).parent_path();
  // A bare file name such as "key.pem" has no parent part; it goes in the working directory, so
  // there is nothing to create.
  if (parent.empty()) {
    return true;
  }
  std::error_code ec;
  // The return value is also false when the directory already exists, so only ec tells a failure
  // apart.
  fs::create_directories(parent, ec);
  if (ec) {
    BOOST_LOG(logging::error) << "Couldn't create directory [" << quoted(parent.string()) << "] :" << ec.message();
    return false;
  }
  return true;
}

bool set_mode(const std::string &path, fs::perms mode) {
  std::error_code ec;
  fs::permissions(path, mode, fs::perm_options::replace, ec);
  if (ec) {
    BOOST_LOG(logging::error) << "Couldn't change permissions of [" << path << "] :" << ec.message();
    return false;
  }
  return true;
}

// True when the credentials file holds all three members; logs why not.
bool has_user_creds(const std::string &file) {
  // No file is the normal state of a first run, so it is not logged; only a file that cannot be
  // parsed is.
  if (file.empty() || !fs::exists(file)) {
    return false;
  }
  pt::ptree tree;
  try {
    std::istringstream in(files::read_text(file.c_str()));
    pt::read_json(in, tree);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "validating user credentials: " << e.what();
    return false;
  }
  // Only the presence of the members counts here, not their values: an empty username still
  // passes.
  return tree.count("username") && tree.count("password") && tree.count("salt");
}

} // namespace

std::string unique_id() {
  vt_sync::lock_t lock(unique_id_mutex);
  return unique_id_text;
}

void set_unique_id(std::string id) {
  vt_sync::lock_t lock(unique_id_mutex);
  unique_id_text = std::move(id);
}

void remove_fresh_state_directory() {
  std::string dir;
  {
    vt_sync::lock_t lock(fresh_dir_mutex);
    // Taking the path out under the lock leaves fresh_dir empty, so a second call does nothing,
    // and the slow removal runs without the lock.
    dir.swap(fresh_dir);
  }
  if (dir.empty()) {
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    BOOST_LOG(logging::warning) << "Couldn't remove directory [" << quoted(dir) << "] :" << ec.message();
  }
}

int create_tls_credentials(const std::string &key_path, const std::string &cert_path) {
  auto creds = crypto::make_self_signed_creds(host_common_name, 2048);
  if (!creds) {
    BOOST_LOG(logging::error) << "Couldn't make the host's TLS credentials: " << creds.error();
    return -1;
  }
  // Both directories are made before either file is written, so a failure here leaves an existing
  // pair untouched.
  if (!make_parent(key_path) || !make_parent(cert_path)) {
    return -1;
  }
  // Both are replaced atomically, so a crash never leaves half a key; the key
  // is never readable by others, not even for a moment.
  if (files::write_private(key_path.c_str(), creds->key_pem) != 0) {
    BOOST_LOG(logging::error) << "Couldn't open [" << key_path << "]";
    return -1;
  }
  if (files::write_private(cert_path.c_str(), creds->cert_pem) != 0) {
    BOOST_LOG(logging::error) << "Couldn't open [" << cert_path << "]";
    return -1;
  }
  using p = fs::perms;
  // The modes replace whatever the files had: 0600 for the key, 0644 for the certificate, which
  // holds no secret.
  if (!set_mode(key_path, p::owner_read | p::owner_write) ||
      !set_mode(cert_path, p::owner_read | p::owner_write | p::group_read | p::others_read)) {
    return -1;
  }
  return 0;
}

int reload_user_creds(const std::string &file) {
  try {
    pt::ptree tree;
    std::istringstream in(files::read_text(file.c_str()));
    pt::read_json(in, tree);
    // get throws when a member is missing, which ends in the same catch as a parse error.
    config::core.username = tree.get<std::string>("username");
    config::core.password = tree.get<std::string>("password");
    config::core.salt = tree.get<std::string>("salt");
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "loading user credentials: " << e.what();
    return -1;
  }
  return 0;
}

// Logs and stores only on a change, so repeated calls are silent. The configured level is kept
// apart from the one in force, so it can be restored once credentials exist.
void apply_web_ui_access() {
  const auto configured = configured_web_ui_access.load();
  if (credentials_present) {
    if (web_ui_access != configured) {
      BOOST_LOG(logging::info) << "Restoring Web UI access level to '" << net::origin_name(configured) << "'.";
      web_ui_access = configured;
    }
  } else if (web_ui_access != net::pc) {
    BOOST_LOG(logging::info) << "Restricting Web UI access to localhost until credentials are configured.";
    web_ui_access = net::pc;
  }
}

// Takes the caller's word that credentials exist and doesn't load them. Both inputs are stored
// before apply_web_ui_access(), which reads them.
void refresh_web_ui_access() {
  configured_web_ui_access = net::origin_from_name(config::nvhttp.origin_web_ui_allowed);
  credentials_present = true;
  apply_web_ui_access();
}

int init() {
  const auto level = net::origin_from_name(config::nvhttp.origin_web_ui_allowed);
  configured_web_ui_access = level;
  web_ui_access = level;

  auto &nv = config::nvhttp;
  // Runs before the fresh state replaces the key and certificate paths, so it cleans up beside the
  // configured ones.
  remove_leftovers();
  if (config::core.has_flag(config::fresh_state)) {
    // The identifier must be set first, because the file names below contain it.
    set_unique_id(util::uuid_t::generate().string());
    const auto dir = make_fresh_state_directory();
    if (!dir) {
      return -1;
    }
    // The directory is new and empty, so the existence check below always leads to a new pair in
    // the fresh state.
    nv.cert = (fs::path(*dir) / ("cert-" + unique_id())).string();
    nv.pkey = (fs::path(*dir) / ("pkey-" + unique_id())).string();
  }

  // Either file missing: both are made anew, so key and certificate match.
  if (!fs::exists(nv.pkey) || !fs::exists(nv.cert)) {
    if (create_tls_credentials(nv.pkey, nv.cert) != 0) {
      return -1;
    }
  }

  const auto &file = config::core.credentials_file;
  // Missing credentials are no failure: init() returns 0 with access cut to this machine, so the
  // user can still open the web interface there and set them.
  if (!has_user_creds(file)) {
    BOOST_LOG(logging::info) << "Open the Web UI to set your new username and password and getting started";
    credentials_present = false;
    apply_web_ui_access();
    return 0;
  }
  if (reload_user_creds(file) != 0) {
    return -1;
  }
  credentials_present = true;
  apply_web_ui_access();
  return 0;
}

} // namespace http
