/*
 * Answers the browser's requests for pages, images and assets with files below the web root. HTML
 * pages go through reply_page, which answers 200 even when the file is missing, while images and
 * assets go through reply_file, where an unreadable file becomes a 404. protected_page puts the
 * login check in front of reply_page; the welcome page, the images and the assets do without it.
 * Only serve_asset builds a file name from the request, so it resolves the path and confines it to
 * the assets folder before it opens anything; the other handlers pick from fixed names.
 */
#include "src/webui/pages.h"

#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"
#include "src/core/paths.h"
#include "src/webui/admission.h"

#include <fstream>
#include <iomanip>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

namespace confighttp {

namespace fs = std::filesystem;

namespace {

// The whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

// A missing page file is not an error: read_text logs it and the page is empty.
void reply_page(const response_ptr &response, const std::string &file, http_server::header_map_t extra = {}) {
  auto header = protected_header("text/html; charset=utf-8");
  header.merge(extra);
  response->write(200, files::read_text((web_root() + file).c_str()), std::move(header));
}

// An image or asset that exists; one that cannot be read answers 404 too,
// since for the browser it is just as absent.
void reply_file(const response_ptr &response, const request_ptr &request, const fs::path &path,
                const std::string &content_type) {
  auto bytes = read_bytes(path);
  if (!bytes) {
    reply_not_found(response, request);
    return;
  }
  response->write(200, std::move(*bytes), protected_header(content_type));
}

void protected_page(const response_ptr &response, const request_ptr &request, const std::string &file,
                    http_server::header_map_t extra = {}) {
  // Nothing is written here on a refusal: the reply to a refused request is left to
  // check_web_auth, and a second write would follow it otherwise.
  if (!check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  reply_page(response, file, std::move(extra));
}

// Puts the text in double quotes and a backslash before each quote or backslash inside, so x"y
// becomes "x\"y" and a requested path cannot end its quotes early in the log line.
std::string quoted(const std::string &text) {
  std::ostringstream out;
  out << std::quoted(text);
  return out.str();
}

// The extension of the last component without its dot; empty when the name
// has none (a leading dot alone does not make one).
std::string extension_of(const fs::path &path) {
  // Only the last dot counts: "app.min.css" gives "css". A name that ends in a dot has the
  // extension ".", which becomes empty here.
  const auto ext = path.filename().extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

} // namespace

std::string web_root() { return paths::data_dir() + "/web/"; }

bool path_within(const fs::path &path, const fs::path &base) {
  std::error_code ec;
  // Comparing whole components avoids the trap of a text prefix: "/a/bc" relative to "/a/b" is
  // "../bc" and so outside, though the strings begin alike. The base itself gives ".", and a
  // failure to resolve counts as outside.
  const auto rel = fs::relative(path, base, ec);
  if (ec || rel.empty()) {
    return false;
  }
  return *rel.begin() != "..";
}

void page_index(response_ptr response, request_ptr request) { protected_page(response, request, "index.html"); }
void page_pin(response_ptr response, request_ptr request) { protected_page(response, request, "pin.html"); }
void page_clients(response_ptr response, request_ptr request) { protected_page(response, request, "clients.html"); }
void page_config(response_ptr response, request_ptr request) { protected_page(response, request, "config.html"); }
void page_users(response_ptr response, request_ptr request) { protected_page(response, request, "users.html"); }

void page_password(response_ptr response, request_ptr request) {
  protected_page(response, request, "password.html");
}

void page_troubleshooting(response_ptr response, request_ptr request) {
  protected_page(response, request, "troubleshooting.html");
}

void page_apps(response_ptr response, request_ptr request) {
  protected_page(response, request, "apps.html",
                 {{"Access-Control-Allow-Origin", "https://" + config::nvhttp.cover_art_host + "/"}});
}

void page_vms(response_ptr response, request_ptr request) {
  protected_page(response, request, "vms.html",
                 {{"Cache-Control", "no-cache, no-store, must-revalidate"}, {"Pragma", "no-cache"}, {"Expires", "0"}});
}

void page_welcome(response_ptr response, request_ptr request) {
  log_request(request);
  // An empty user name means that no login has been set up. Once there is one, the first-run page
  // is no longer shown.
  if (!config::core.username.empty()) {
    reply_redirect(response, request, "/");
    return;
  }
  reply_page(response, "welcome.html");
}

void image_icon(response_ptr response, request_ptr request) {
  log_request(request);
  // The request path is not looked at, so every route bound to this handler gets the same file.
  reply_file(response, request, web_root() + "images/zvqlogo.ico", "image/x-icon");
}

void image_logo(response_ptr response, request_ptr request) {
  log_request(request);
  // Any path without the SVG's name gets the PNG; the same flag picks the file and its content
  // type, so the two cannot disagree.
  const bool svg = request->path().find("zvqlogo.svg") != std::string::npos;
  const fs::path path = web_root() + (svg ? "images/zvqlogo.svg" : "images/logo-vantorel-45.png");
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    reply_not_found(response, request);
    return;
  }
  reply_file(response, request, path, svg ? "image/svg+xml" : "image/png");
}

void serve_asset(response_ptr response, request_ptr request) {
  log_request(request);
  // Taken literally: "%2e%2e" is a name, not a parent directory.
  std::error_code ec;
  // The leading '/' is dropped because web_root() ends in one. Links and ".." are resolved before
  // the folder check, so a link inside assets that points elsewhere is judged by its target. Parts
  // that do not exist are allowed, which lets a missing file reach the 404 below.
  const auto resolved = fs::weakly_canonical(fs::path(web_root() + request->path().substr(1)), ec);
  if (ec) {
    // A loop of links or an unreadable directory: nothing we could serve.
    BOOST_LOG(logging::warning) << "Asset path could not be resolved: " << quoted(request->path()) << ": "
                                << ec.message();
    reply_error(response, request, "Bad Request");
    return;
  }
  if (!path_within(resolved, web_root() + "assets")) {
    BOOST_LOG(logging::warning) << "Someone requested a path " << quoted(resolved.string())
                                << " that is outside the assets folder";
    reply_error(response, request, "Bad Request");
    return;
  }
  // Asked before the extension, so a missing file answers 404 whatever its name, and 400 is left
  // for files that exist with an unknown type.
  if (!fs::exists(resolved, ec)) {
    reply_not_found(response, request);
    return;
  }
  // The lookup takes the extension as written, without changing its case. The assets folder itself
  // also ends here, as its name has no extension.
  const auto mime = mime_types.find(extension_of(resolved));
  if (mime == mime_types.end()) {
    reply_error(response, request, "Bad Request");
    return;
  }
  // A directory named like "x.css" passes both checks above and is stopped here.
  if (!fs::is_regular_file(resolved, ec)) {
    reply_not_found(response, request);
    return;
  }
  reply_file(response, request, resolved, mime->second);
}

} // namespace confighttp
