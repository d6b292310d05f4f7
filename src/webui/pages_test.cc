// The pages, images and assets of the web interface, served by the web
// configuration server in this process from a copy of the source tree's web
// root (plus a few fixture files), fetched over loopback TLS by curl.
#include "src/webui/confighttp.h"
#include "src/webui/pages.h"

#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/mail.h"
#include "src/core/paths.h"
#include "src/gamestream/host_creds.h"
#include "src/http/http_creds.h"
#include "src/supervision/host_supervision.h"
#include "src/testing/host_config.h"
#include "src/testing/log_capture.h"

#include "support/curl.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *login = "owner:secret";
// Replies are compared with these as whole strings, so the order of the keys and the spacing count
// too.
const std::string bad_request = R"({"error":"Bad Request","status":false,"status_code":400})";
const std::string not_found = R"({"error":"Not Found","status_code":404})";

using reply_t = vt::test::http_reply_t;

// --path-as-is: curl must send "../" and "%2e%2e" exactly as written.
reply_t curl_get(std::uint16_t port, const std::string &path, const std::optional<std::string> &user) {
  // -q has to come first to keep a user's own curl settings out. -k accepts the test server's
  // certificate, -i puts the headers into the output for split_reply, and --noproxy "*" keeps
  // proxy variables from diverting the loopback request.
  std::vector<std::string> argv{"-q", "-k", "-s", "-S", "-i", "--http1.1", "--noproxy", "*", "--path-as-is",
                                "--max-time", "15"};
  if (user) {
    argv.insert(argv.end(), {"-u", *user});
  }
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
  const auto run = vt::test::run_curl(argv);
  // The empty reply lets the caller go on; its own expectations then fail next to this message.
  if (!run.finished) {
    ADD_FAILURE() << "curl did not finish: " << path;
    return {};
  }
  return vt::test::split_reply(run.out);
}

// A missing file reads as an empty string, so comparing a body with it proves little unless the
// body is also known not to be empty.
std::string file_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The server runs on a thread of this process and shares the global configuration with the test.
// Tests therefore set up the login and the readiness first and call start() afterwards.
class pages_test : public ::testing::Test {
protected:
  void SetUp() override {
    const auto dir = home_.config_dir();
    vt::test::use_config_dir(dir);
    config::nvhttp.origin_web_ui_allowed = "pc";
    config::core.credentials_file = (dir / "web_credentials.json").string();
    // Each test begins without a login, whatever an earlier one left in the globals; those that
    // need one call configure_login().
    config::core.username.clear();
    config::core.password.clear();
    config::core.salt.clear();

    // The installed layout: <data dir>/web/..., copied from the source tree so
    // the fixtures below never touch it.
    fs::create_directories(web().parent_path());
    fs::copy(VT_SOURCE_WEB_DIR, web(), fs::copy_options::recursive);
    // web_root() adds "/web/" to this, which makes it the same folder as web().
    paths::set_data_dir_for_test((data_.path() / "share").string());
    // These three exist inside the folder, so only their extension can be the cause of a refusal.
    std::ofstream(web() / "assets/LICENSE") << "no extension\n";
    std::ofstream(web() / "assets/App.CSS") << "body{}\n";
    std::ofstream(web() / "assets/notes.xyz") << "unknown\n";
    // It has a known extension and lies outside the web root: only the folder check can keep it
    // from being served, whether asked for by ".." or through the link below.
    std::ofstream(data_.path() / "secret.css") << "outside\n";
    fs::create_symlink(data_.path() / "secret.css", web() / "assets/escape.css");
    // Gives the "sub/../app.css" request a real directory to step through.
    fs::create_directories(web() / "assets/sub");

    shutdown_ = vt::test::fresh_mail_hub();
    ASSERT_TRUE(host_supervision::begin());
    // Pages answer 503 until this is set; the test of the starting host turns it off again.
    host_supervision::set_application_ready(true);
    // A fatal failure in SetUp skips the test body but not TearDown, which then finds no running
    // thread.
    ASSERT_EQ(http::init(), 0);
  }

  void TearDown() override {
    // First, so that the server thread is gone before the state it uses is taken down. A thread
    // still joinable at its destruction would end the whole process.
    stop();
    host_supervision::end();
    // The data folder is a process-wide setting, and the temporary one goes away with the fixture.
    paths::set_data_dir_for_test(VT_DATA_DIR_DEFAULT);
  }

  fs::path web() const { return data_.path() / "share/web"; }
  // The web interface listens one port above the configured base port.
  std::uint16_t port() const { return static_cast<std::uint16_t>(config::core.port + 1); }

  void start() {
    thread_ = std::thread([] { confighttp::start(); });
    // The server starts on its own thread, so a request sent at once could find the port still
    // closed. A failed assertion here leaves only start(), not the calling test.
    ASSERT_TRUE(vt::test::wait_for_port(port(), 10s));
  }

  // Stops the server; start() may run it again.
  void stop() {
    // Makes a second call harmless: a test may stop the server itself and TearDown stops it again.
    if (thread_.joinable()) {
      shutdown_->raise(true);
      thread_.join();
      // Takes the shutdown signal back without waiting, so that it does not meet the next server
      // run.
      shutdown_->pop(std::chrono::milliseconds(0));
    }
  }

  void configure_login() {
    // The same name and password as in `login`. They are written to the file and then read back,
    // so the configuration holds what a host would load.
    ASSERT_EQ(http::save_user_creds(config::core.credentials_file, "owner", "secret"), 0);
    ASSERT_EQ(http::reload_user_creds(config::core.credentials_file), 0);
    http::refresh_web_ui_access();
  }

  // Sends the right login unless told otherwise; std::nullopt sends no credentials at all, which
  // is not the same as wrong ones.
  reply_t get(const std::string &path, std::optional<std::string> user = login) {
    return curl_get(port(), path, user);
  }

  vt::test::config_home_t home_;
  vt::test::temp_dir_t data_;
  safe::mail_raw_t::event_t<bool> shutdown_;
  std::thread thread_;
};

void expect_frame_headers(const reply_t &reply, const std::string &what) {
  EXPECT_EQ(reply.header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(reply.header("Content-Security-Policy"), "frame-ancestors 'none';") << what;
}

TEST_F(pages_test, pages_ask_for_the_login_and_answer_their_file_with_their_headers) {
  configure_login();
  start();
  struct row_t {
    const char *path, *file;
  } rows[] = {
    {"/", "index.html"}, {"/pin", "pin.html"}, {"/pin/", "pin.html"}, {"/apps", "apps.html"},
    {"/clients/", "clients.html"}, {"/config", "config.html"}, {"/password", "password.html"},
    {"/users", "users.html"}, {"/troubleshooting", "troubleshooting.html"}, {"/vms/", "vms.html"},
  };
  for (const auto &row : rows) {
    const auto page = get(row.path);
    EXPECT_EQ(page.status, 200) << row.path;
    EXPECT_EQ(page.body, file_bytes(web() / row.file)) << row.path;
    // Without this, a page missing from the copy would pass, as both sides of the comparison above
    // would be empty.
    EXPECT_FALSE(page.body.empty()) << row.path;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8") << row.path;
    expect_frame_headers(page, row.path);
    // A prefix test, since the row is written "/vms/". Comparing has_value() with the flag checks
    // both ways: the header is there on this page and absent on the others.
    const bool vms = std::string(row.path).rfind("/vms", 0) == 0;
    const bool apps = std::string(row.path) == "/apps";
    EXPECT_EQ(page.header("Cache-Control").has_value(), vms) << row.path;
    EXPECT_EQ(page.header("Access-Control-Allow-Origin").has_value(), apps) << row.path;
    EXPECT_EQ(get(row.path, std::nullopt).status, 401) << row.path;
    EXPECT_EQ(get(row.path, "owner:wrong").status, 401) << row.path;
  }
  const auto vms = get("/vms");
  EXPECT_EQ(vms.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(vms.header("Pragma"), "no-cache");
  EXPECT_EQ(vms.header("Expires"), "0");
  EXPECT_EQ(get("/apps").header("Access-Control-Allow-Origin"),
            "https://images.igdb.com/") << "the cover-art host setting";
  // Sent with the right login, so the 404 speaks for the route: a trailing slash is accepted after
  // "/pin", a further component is not.
  EXPECT_EQ(get("/pin/x").status, 404);
}

TEST_F(pages_test, a_missing_page_file_is_an_empty_page) {
  configure_login();
  // Removes the file from the temporary copy only.
  fs::remove(web() / "users.html");
  start();
  const auto page = get("/users");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "");
}

TEST_F(pages_test, welcome_is_open_until_a_login_exists_then_sends_to_home) {
  start();
  for (const auto *path : {"/welcome", "/welcome/"}) {
    const auto page = get(path, std::nullopt);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body, file_bytes(web() / "welcome.html")) << path;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    expect_frame_headers(page, path);
  }
  // The two redirects mirror each other: without a login "/" leads to "/welcome", with one
  // "/welcome" leads to "/". Only one of them applies at a time, so a browser is not sent in
  // circles.
  const auto home = get("/", std::nullopt);
  EXPECT_EQ(home.status, 307);
  EXPECT_EQ(home.header("Location"), "/welcome");
  EXPECT_EQ(get("/welcome/x", std::nullopt).status, 404);

  // The login is read-only while the server runs: set it between runs.
  stop();
  configure_login();
  start();
  const auto later = get("/welcome", std::nullopt);
  EXPECT_EQ(later.status, 307);
  EXPECT_EQ(later.header("Location"), "/");
  expect_frame_headers(later, "/welcome once a login exists");
  EXPECT_EQ(later.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(pages_test, icon_and_logo_are_served_without_login_as_their_types) {
  // A login exists here, so the 200 replies to requests without credentials show that the images
  // are open by themselves and not just because nothing is protected yet.
  configure_login();
  start();
  const auto icon = get("/images/vantorel.ico", std::nullopt);
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body, file_bytes(web() / "images/zvqlogo.ico"));
  EXPECT_EQ(icon.header("Content-Length"), std::to_string(icon.body.size()));
  expect_frame_headers(icon, "icon");
  // Both icon addresses answer the same bytes.
  EXPECT_EQ(get("/images/zvqlogo.ico", std::nullopt).body, icon.body);

  const auto svg = get("/images/zvqlogo.svg", std::nullopt);
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg.body, file_bytes(web() / "images/zvqlogo.svg"));
  const auto png = get("/images/logo-vantorel-45.png", std::nullopt);
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.body, file_bytes(web() / "images/logo-vantorel-45.png"));
  expect_frame_headers(png, "png");

  // Removed while the server runs, and the very next request notices, as files are read anew each
  // time. The PNG gets its 404 from the existence check in image_logo, the icon from the failed
  // read in reply_file.
  fs::remove(web() / "images/logo-vantorel-45.png");
  fs::remove(web() / "images/zvqlogo.ico");
  const auto gone = get("/images/logo-vantorel-45.png", std::nullopt);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, not_found);
  EXPECT_EQ(get("/images/zvqlogo.ico", std::nullopt).body, not_found);
}

TEST_F(pages_test, assets_stay_inside_their_folder_and_need_a_known_extension) {
  configure_login();
  start();
  // The warnings name the resolved path, and the temporary folder may itself lie behind a link, so
  // the expected text has to be resolved as well.
  const auto root = fs::weakly_canonical(web()).string();
  // Fits paths with nothing to escape; the row with quotes and a backslash spells its warning out.
  const auto outside = [](const std::string &resolved) {
    return "Someone requested a path \"" + resolved + "\" that is outside the assets folder";
  };
  // The rows expect 400 for a path that leaves the folder or has an unknown extension, and 404 for
  // a name that is not there. In "/assets/../../../secret.css" the three steps up go from assets
  // to web, to share and to the data folder, where secret.css lies. "%2e%2e" is not decoded, so it
  // names a missing entry inside assets.
  struct row_t {
    std::string path;
    int status;
    std::string body;     // empty: the file's own bytes
    std::string type;     // Content-Type of a served file
    std::string warning;  // the one warning expected, or empty for none
  } rows[] = {
    {"/assets/app.css", 200, "", "text/css", ""},
    {"/assets/api.js", 200, "", "application/javascript", ""},
    {"/assets/sub/../app.css", 200, "", "text/css", ""},
    {"/assets/../index.html", 400, bad_request, "", outside(root + "/index.html")},
    {"/assets/../../../secret.css", 400, bad_request, "", outside(fs::weakly_canonical(data_.path()).string() + "/secret.css")},
    {"/assets/escape.css", 400, bad_request, "", outside(fs::weakly_canonical(data_.path()).string() + "/secret.css")},
    // Quotes and backslashes of the path are escaped in the warning.
    {"/assets/../x\"y\\z.css", 400, bad_request, "", "Someone requested a path \"" + root + "/x\\\"y\\\\z.css\" that is outside the assets folder"},
    {"/assets/%2e%2e/index.html", 404, not_found, "", ""},
    {"/assets/missing.css", 404, not_found, "", ""},
    {"/assets/LICENSE", 400, bad_request, "", ""},
    {"/assets/App.CSS", 400, bad_request, "", ""},
    {"/assets/notes.xyz", 400, bad_request, "", ""},
    {"/assets/.", 400, bad_request, "", ""},
  };
  for (const auto &row : rows) {
    // A new capture for each row, opened before the request, so warnings of earlier rows do not
    // count.
    vt::test::log_capture_t log;
    const auto reply = get(row.path, std::nullopt);
    EXPECT_EQ(reply.status, row.status) << row.path;
    if (row.body.empty()) {
      // The leading '/' has to go: joined to web(), an absolute path would replace it.
      EXPECT_EQ(reply.body, file_bytes(web() / row.path.substr(1))) << row.path;
      EXPECT_EQ(reply.header("Content-Type"), row.type) << row.path;
      expect_frame_headers(reply, row.path);
    } else {
      EXPECT_EQ(reply.body, row.body) << row.path;
    }
    std::vector<std::string> warnings;
    for (const auto &entry : log.entries()) {
      // Entries of other severities are left out, so ordinary request logging does not disturb the
      // comparison.
      if (entry.severity == 3) {
        warnings.push_back(entry.message);
      }
    }
    if (row.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << row.path << ": " << (warnings.empty() ? "" : warnings.front());
    } else {
      // Compares the whole list, so a repeated or an additional warning fails too.
      EXPECT_EQ(warnings, std::vector<std::string>{row.warning}) << row.path;
    }
  }
}

TEST_F(pages_test, first_run_files_are_served_while_the_host_starts_and_other_pages_wait) {
  // Undoes what SetUp set, before the server takes its first request. No login is configured
  // either, as on a first run.
  host_supervision::set_application_ready(false);
  start();
  EXPECT_EQ(get("/welcome", std::nullopt).status, 200);
  EXPECT_EQ(get("/assets/welcome.js", std::nullopt).status, 200);
  EXPECT_EQ(get("/images/zvqlogo.svg", std::nullopt).status, 200);
  // The 503 comes although no credentials were sent, so a starting host says that it is not ready
  // before it asks for a login.
  const auto pin = get("/pin", std::nullopt);
  EXPECT_EQ(pin.status, 503);
  EXPECT_EQ(pin.body, "Initializing\n");
}

// The paths need not exist: parts that are not on the disk are normalized as text, so "x/.."
// cancels out and "/a/b/../c" becomes "/a/c", which is outside.
TEST(path_within, compares_resolved_paths) {
  EXPECT_TRUE(confighttp::path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(confighttp::path_within("/a/b", "/a/b"));
  EXPECT_TRUE(confighttp::path_within("/a/b/x/../c", "/a/b"));
  EXPECT_FALSE(confighttp::path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(confighttp::path_within("/a", "/a/b"));
  EXPECT_FALSE(confighttp::path_within("/a/b/../c", "/a/b"));
}

} // namespace
