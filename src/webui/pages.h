// The browser side of the web interface: the pages, the host's icon and logo
// and the assets folder (scripts, styles, fonts), all read from the installed
// web root paths::data_dir() + "/web/" on every request (nothing is cached).
//
// Pages other than the welcome page ask for the login first. The welcome page,
// the images and the assets are open to any peer the access level admits, so
// the first-run screen can load its script and style before a login exists.
//
// Threads: the web server's thread only.
#pragma once

#include "src/webui/replies.h"

#include <filesystem>
#include <string>

namespace confighttp {

// The installed web root, with a trailing '/'.
std::string web_root();

// True when `path`, made relative to `base`, does not begin with ".." (the
// base itself counts as within). Both are resolved first, symbolic links of
// their existing parts followed.
bool path_within(const std::filesystem::path &path, const std::filesystem::path &base);

// GET pages; each checks the login, logs the request and answers the page.
void page_index(response_ptr response, request_ptr request);
void page_pin(response_ptr response, request_ptr request);
void page_apps(response_ptr response, request_ptr request);
void page_clients(response_ptr response, request_ptr request);
void page_config(response_ptr response, request_ptr request);
void page_password(response_ptr response, request_ptr request);
void page_users(response_ptr response, request_ptr request);
void page_troubleshooting(response_ptr response, request_ptr request);
void page_vms(response_ptr response, request_ptr request);
// GET /welcome: the first-run page without a login; "/" once a login exists.
void page_welcome(response_ptr response, request_ptr request);

// GET /images/vantorel.ico and /images/zvqlogo.ico: the one icon file.
void image_icon(response_ptr response, request_ptr request);
// GET /images/logo-vantorel-45.png and /images/zvqlogo.svg; 404 when missing.
void image_logo(response_ptr response, request_ptr request);
// GET /assets/...: a file below the assets folder with a known extension;
// 400 for a path that leaves the folder or an unknown extension, 404 when
// nothing is there.
void serve_asset(response_ptr response, request_ptr request);

} // namespace confighttp
