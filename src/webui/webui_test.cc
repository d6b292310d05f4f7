// The web configuration server in this process on a free base port, with the
// host's real key and certificate made by http::init, a temporary
// configuration directory and a real users database file, driven over
// loopback TLS by the curl program.
#include "src/webui/webui_fixture.h"

namespace {


// ---- start, route table, allow-list ----------------------------------------------------

TEST_F(webui_test, route_table_holds_every_route_and_the_allow_list_compares_texts) {
  const auto table = confighttp::route_table();
  EXPECT_EQ(table.size(), 72u);  // with GET /api/apps/N/cover, the Applications page's pictures
  int early = 0;
  for (const auto &row : table) {
    early += confighttp::allowed_during_startup(row.pattern, row.method);
  }
  EXPECT_EQ(early, 17);
  EXPECT_TRUE(confighttp::allowed_during_startup("^/images/zvqlogo.ico$", "GET"));
  EXPECT_TRUE(confighttp::allowed_during_startup("^/images/zvqlogo\\.svg$", "GET"));
  EXPECT_FALSE(confighttp::allowed_during_startup("^/images/zvqlogo\\.ico$", "GET"));
  EXPECT_FALSE(confighttp::allowed_during_startup("^/api/config$", "DELETE"));
  EXPECT_FALSE(confighttp::allowed_during_startup("^/api/apps$", "GET"));
}

TEST_F(webui_test, listens_on_base_plus_one_announces_it_and_stops_on_shutdown) {
  vt::test::log_capture_t log;
  start();
  stop();
  EXPECT_TRUE(start_error_.empty()) << start_error_;
  EXPECT_FALSE(vt::test::accepts_connections(port()));
  bool announced = false;
  for (const auto &entry : log.entries()) {
    announced |= entry.message == "Configuration UI available at [https://localhost:" + std::to_string(port()) + "]";
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(host_supervision::exit_status(0), 0) << "a clean stop is no listener failure";
}

TEST_F(webui_test, returns_at_once_when_a_stop_was_requested) {
  shutdown_->raise(true);
  confighttp::start();
  EXPECT_FALSE(vt::test::accepts_connections(port()));
}

TEST_F(webui_test, a_port_in_use_reports_the_failure_and_shuts_the_host_down) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  vt::test::log_capture_t log;
  confighttp::start();  // returns because its own failure raised the shutdown event
  close(blocker);
  EXPECT_TRUE(shutdown_->peek());
  EXPECT_EQ(host_supervision::exit_status(0), 1);
  bool logged = false;
  for (const auto &entry : log.entries()) {
    logged |= entry.severity == 5 &&
              entry.message.rfind("Couldn't start Configuration HTTPS server on port [" + std::to_string(port()) + "]: ",
                                  0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST_F(webui_test, an_unusable_certificate_throws_out_of_start) {
  config::nvhttp.cert = (home_.config_dir() / "missing.pem").string();
  EXPECT_THROW(confighttp::start(), std::exception);
  EXPECT_FALSE(vt::test::accepts_connections(port()));
}

// ---- the first run ------------------------------------------------------------------------

TEST_F(webui_test, first_run_sets_the_login_without_credentials_then_requires_it) {
  start();
  const auto index = get("/", std::nullopt);
  EXPECT_EQ(index.status, 307);
  EXPECT_EQ(index.header("Location"), "/welcome");
  EXPECT_EQ(index.header("Content-Length"), "0");
  EXPECT_EQ(index.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(index.header("Content-Security-Policy"), "frame-ancestors 'none';");
  EXPECT_EQ(index.header("X-Content-Type-Options"), "nosniff") << "the redirect carries every security header";

  const json first = {{"newUsername", owner}, {"newPassword", owner_password}, {"confirmNewPassword", owner_password}};
  const auto set = call(post_json("/api/password", first));
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"status":true})");
  EXPECT_EQ(http::web_ui_access.load(), net::wan) << "the configured level applies once a login exists";

  const auto stored = json::parse(credentials_text());
  EXPECT_EQ(stored["username"], owner);
  EXPECT_EQ(http::check_web_password(owner_password, "", stored["password"]), http::password_check_e::right);
  EXPECT_EQ(credentials_text().find(owner_password), std::string::npos);

  const auto anonymous = get("/api/clients/list", std::nullopt);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, unauthorized_body);
  EXPECT_EQ(anonymous.header("WWW-Authenticate"), R"(Basic realm="Vantorel Gamestream Host", charset="UTF-8")");
  EXPECT_EQ(anonymous.header("X-Content-Type-Options"), "nosniff");
  const auto listed = get("/api/clients/list");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"named_certs":[],"status":true})");

  // Setting the login again now needs the login.
  EXPECT_EQ(call(post_json("/api/password", first)).status, 401);
}

TEST_F(webui_test, a_login_that_cannot_be_saved_is_an_error_and_keeps_the_interface_local) {
  config::core.credentials_file = (home_.config_dir() / "no-such-dir/creds.json").string();
  start();
  const json first = {{"newUsername", owner}, {"newPassword", owner_password}, {"confirmNewPassword", owner_password}};
  const auto set = call(post_json("/api/password", first));
  EXPECT_EQ(set.status, 400);
  EXPECT_EQ(set.body, error_body("Failed to save the credentials"));
  EXPECT_EQ(http::web_ui_access.load(), net::pc);
  EXPECT_EQ(get("/", std::nullopt).status, 307) << "still no login";
}

TEST_F(webui_test, password_change_refusals_leave_the_credentials_file_alone) {
  configure_login();
  start();
  const auto before = credentials_text();
  const auto u = login();
  struct row_t {
    const char *name;
    std::string body;
    std::string error;  // exact message, or a prefix ending in '*'
  } rows[] = {
    {"no user name at all", json{{"newPassword", "x"}, {"confirmNewPassword", "x"}}.dump(), "Invalid Username"},
    {"wrong current password",
     json{{"currentUsername", owner}, {"currentPassword", "nope"}, {"newPassword", "x"}, {"confirmNewPassword", "x"}}
       .dump(),
     "Invalid Current Credentials"},
    {"confirmation differs",
     json{{"currentUsername", owner}, {"currentPassword", owner_password}, {"newPassword", "x"},
          {"confirmNewPassword", "y"}}
       .dump(),
     "Password Mismatch"},
    {"empty new password",
     json{{"currentUsername", owner}, {"currentPassword", owner_password}, {"newPassword", ""},
          {"confirmNewPassword", ""}}
       .dump(),
     "Password Mismatch"},
    {"not JSON", "currentUsername=owner", "[json.exception.parse_error.101] *"},
    {"not an object", "[1,2]", "[json.exception.type_error.306] *"},
    {"a number for a text", json{{"currentUsername", owner}, {"newPassword", 5}}.dump(),
     "[json.exception.type_error.302] type must be string, but is number"},
    {"a NUL in the new password",
     json{{"currentUsername", owner}, {"currentPassword", owner_password}, {"newPassword", std::string("a\0b", 3)},
          {"confirmNewPassword", std::string("a\0b", 3)}}
       .dump(),
     "A password is at most 72 bytes and holds no NUL character"},
    {"a new password beyond 72 bytes",
     json{{"currentUsername", owner}, {"currentPassword", owner_password}, {"newPassword", std::string(73, 'p')},
          {"confirmNewPassword", std::string(73, 'p')}}
       .dump(),
     "A password is at most 72 bytes and holds no NUL character"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = call({"POST", "/api/password", {"Content-Type: application/json"}, row.body, u});
    EXPECT_EQ(reply.status, 400);
    const auto error = reply.parsed().value("error", std::string());
    if (row.error.back() == '*') {
      EXPECT_EQ(error.rfind(row.error.substr(0, row.error.size() - 1), 0), 0u) << error;
    } else {
      EXPECT_EQ(reply.body, error_body(row.error));
    }
  }
  EXPECT_EQ(credentials_text(), before);

  // The current name in another case is accepted; an empty new name keeps it.
  const json change = {{"currentUsername", "OWNER"}, {"currentPassword", owner_password}, {"newPassword", "n"},
                       {"confirmNewPassword", "n"}};
  EXPECT_EQ(call(post_json("/api/password", change, u)).body, R"({"status":true})");
  EXPECT_EQ(json::parse(credentials_text())["username"], "OWNER");
  EXPECT_EQ(get("/api/clients/list", "owner:n").status, 200);
  EXPECT_EQ(get("/api/clients/list").status, 401);
}

// ---- Basic authentication -----------------------------------------------------------------

TEST_F(webui_test, basic_authentication_table) {
  configure_login();
  start();
  struct row_t {
    const char *name;
    std::optional<std::string> authorization;
    int status;
  } rows[] = {
    {"no header", std::nullopt, 401},
    {"shorter than the scheme", "Basi", 401},
    {"scheme only", "Basic ", 401},
    {"not Base64", "Basic !!!!", 401},
    {"no colon", "Basic " + base64("ownerpass"), 401},
    {"empty password", "Basic " + base64("owner:"), 401},
    {"wrong user", "Basic " + base64(std::string("other:") + owner_password), 401},
    {"password in another case", "Basic " + base64("owner:PASS:WORD"), 401},
    {"user in another case", "Basic " + base64(std::string("Owner:") + owner_password), 200},
    {"scheme in lower case", "basic " + base64(std::string("owner:") + owner_password), 200},
    {"scheme in upper case, two blanks", "BASIC  " + base64(std::string("owner:") + owner_password), 200},
    {"another scheme word", "Xyzab " + base64(std::string("owner:") + owner_password), 401},
    {"a scheme word that begins with Basic", "Basicx " + base64(std::string("owner:") + owner_password), 401},
    {"no blank after the scheme", "Basic" + base64(std::string("owner:") + owner_password), 401},
    {"embedded NUL and more", "Basic " + base64(std::string("owner:") + owner_password + std::string(1, '\0') + "junk"),
     401},
    {"trailing NUL", "Basic " + base64(std::string("owner:") + owner_password + std::string(1, '\0')), 401},
    {"trailing bytes after the password", "Basic " + base64(std::string("owner:") + owner_password + "junk"), 401},
    {"trailing bytes after the token", "Basic " + base64(std::string("owner:") + owner_password) + " junk", 401},
    {"a second token", "Basic " + base64(std::string("owner:") + owner_password) + "," + base64("x:y"), 401},
    {"the password's first bytes only",
     "Basic " + base64(std::string("owner:") + std::string(owner_password).substr(0, 4)), 401},
    {"unpadded Base64", "Basic " + base64(std::string("owner:") + owner_password + "1").substr(0, 22), 401},
  };
  int source = 10;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    call_t c{"GET", "/api/clients/list"};
    c.from = "127.0.1." + std::to_string(source++);  // apart from the failed-login throttle and its test
    if (row.authorization) {
      c.headers.push_back("Authorization: " + *row.authorization);
    }
    const auto reply = call(c);
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 401) {
      EXPECT_EQ(reply.body, unauthorized_body);
      EXPECT_EQ(reply.header("WWW-Authenticate"), R"(Basic realm="Vantorel Gamestream Host", charset="UTF-8")");
      EXPECT_EQ(reply.header("Content-Type"), "application/json");
      EXPECT_TRUE(reply.kept_alive) << "a refusal is an ordinary reply";
    }
  }
}

TEST_F(webui_test, base64_decodes_standard_text_with_or_without_padding) {
  EXPECT_EQ(confighttp::base64_decode("b3duZXI6cGFzcw=="), "owner:pass");
  EXPECT_EQ(confighttp::base64_decode("b3duZXI6cGFzcw"), "owner:pass");
  EXPECT_EQ(confighttp::base64_decode(""), "");
  EXPECT_FALSE(confighttp::base64_decode("b3duZX*6"));
  EXPECT_FALSE(confighttp::base64_decode("b"));
}

namespace {
// A clock for the login throttle that moves only when a test moves it.
std::atomic<std::int64_t> throttle_clock_ms{0};
confighttp::login_throttle_t::clock_t::time_point throttle_clock() {
  return confighttp::login_throttle_t::clock_t::time_point(std::chrono::milliseconds(throttle_clock_ms.load()));
}
} // namespace

TEST_F(webui_test, failed_logins_make_one_address_wait_and_no_other) {
  configure_login();
  throttle_clock_ms = 1'000'000;
  confighttp::login_throttle_t::set_clock_for_test(throttle_clock);
  start();
  const auto attempt = [&](const std::string &password, const char *from) {
    call_t c{"GET", "/api/clients/list"};
    c.user = std::string(owner) + ":" + password;
    c.from = from;
    return call(c);
  };
  vt::test::log_capture_t log;
  for (int i = 0; i < confighttp::login_throttle_t::free_failures; ++i) {
    EXPECT_EQ(attempt("guess" + std::to_string(i), "127.0.0.20").status, 401) << i;
  }
  // The next attempt is refused unchecked, the right password too, and says
  // how long to wait.
  for (const auto *password : {"guess", owner_password}) {
    const auto refused = attempt(password, "127.0.0.20");
    EXPECT_EQ(refused.status, 429) << password;
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_EQ(json::parse(refused.body)["error"], "Too many failed logins from this address; try again in 1 s");
  }
  EXPECT_EQ(attempt(owner_password, "127.0.0.21").status, 200) << "another address is not slowed";
  const auto entries = log.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto &e) {
                            return e.message.find("failed logins; further attempts from this address wait") !=
                                   std::string::npos;
                          }),
            1)
    << "once per episode";
  // Once the wait is over the right password gets in and ends the episode.
  throttle_clock_ms += 999;
  EXPECT_EQ(attempt(owner_password, "127.0.0.20").status, 429) << "the wait is not over yet";
  throttle_clock_ms += 1;
  EXPECT_EQ(attempt(owner_password, "127.0.0.20").status, 200);
  EXPECT_EQ(attempt("guess", "127.0.0.20").status, 401);
  stop();  // before the capture goes: the server thread logs into it
  confighttp::login_throttle_t::set_clock_for_test(nullptr);
}

TEST_F(webui_test, a_password_stored_by_an_older_host_still_logs_in_and_is_rewritten) {
  // The older form: SHA-256 of password + salt, beside the file's other members.
  const std::string salt = "0123456789abcdef";
  files::write_text(config::core.credentials_file.c_str(),
                    json{{"root", {{"uniqueid", "HOST"}}},
                         {"username", owner},
                         {"salt", salt},
                         {"password", crypto::sha256_hex(owner_password + salt)}}
                      .dump());
  ASSERT_EQ(http::reload_user_creds(config::core.credentials_file), 0);
  http::refresh_web_ui_access();
  start();
  EXPECT_EQ(get("/api/clients/list", std::string(owner) + ":wrong").status, 401);
  EXPECT_EQ(json::parse(credentials_text())["password"], crypto::sha256_hex(owner_password + salt)) << "unchanged";
  EXPECT_EQ(get("/api/clients/list").status, 200);
  const auto stored = json::parse(credentials_text());
  EXPECT_EQ(stored["password"].get<std::string>().rfind("$2b$", 0), 0u) << stored.dump();
  EXPECT_EQ(stored["root"]["uniqueid"], "HOST");
  EXPECT_EQ(stored["username"], owner);
  EXPECT_TRUE(stored.contains("salt"));
  EXPECT_EQ(get("/api/clients/list").status, 200);
  EXPECT_EQ(get("/api/clients/list", std::string(owner) + ":wrong").status, 401);
}

// ---- the start-up gate -------------------------------------------------------------------

TEST_F(webui_test, gate_serves_only_the_allow_list_until_ready_and_password_once_listeners_are_up) {
  configure_login();
  host_supervision::set_application_ready(false);
  start();
  const auto apps = get("/api/apps");
  EXPECT_EQ(apps.status, 503);
  EXPECT_EQ(apps.body, "Initializing\n");
  EXPECT_EQ(apps.header("Retry-After"), "1");
  EXPECT_EQ(apps.header("Content-Type"), "text/plain");
  EXPECT_FALSE(apps.kept_alive);
  EXPECT_EQ(get("/no/such/page").status, 503) << "the default resources are not on the allow-list";

  const auto ready = get("/api/readiness");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.parsed()["listeners_ready"], false);
  EXPECT_EQ(ready.parsed()["application_ready"], false);
  EXPECT_EQ(get("/api/readiness", std::nullopt).status, 401) << "early routes still ask for the login";

  const json change = {{"currentUsername", owner}, {"currentPassword", owner_password}, {"newPassword", "n2"},
                       {"confirmNewPassword", "n2"}};
  EXPECT_EQ(call(post_json("/api/password", change, login())).status, 503);

  // The other three core listeners come up.
  using plain_t = host_supervision::server<http_server::server_t>;
  std::vector<std::unique_ptr<plain_t>> others;
  std::vector<std::thread> threads;
  for (int offset : {-5, 0, 21}) {
    http_server::config_t settings;
    settings.address = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(config::core.port + offset);
    others.push_back(std::make_unique<plain_t>(settings));
    threads.emplace_back([server = others.back().get()] { server->start(); });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!host_supervision::listeners_ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(host_supervision::listeners_ready());
  EXPECT_EQ(get("/api/readiness").parsed()["listeners_ready"], true);
  EXPECT_EQ(call(post_json("/api/password", change, login())).body, R"({"status":true})");
  EXPECT_EQ(get("/api/apps", "owner:n2").status, 503) << "still starting";

  host_supervision::set_application_ready(true);
  EXPECT_EQ(get("/api/readiness", "owner:n2").parsed()["application_ready"], true);
  EXPECT_NE(get("/api/apps", "owner:n2").status, 503);

  for (auto &server : others) {
    server->stop();
  }
  for (auto &thread : threads) {
    thread.join();
  }
}

// ---- readiness -------------------------------------------------------------------------------

TEST_F(webui_test, readiness_reports_stage_probe_and_flags_without_caching) {
  configure_login();
  start();
  const auto now = std::chrono::steady_clock::now();
  struct row_t {
    startup::stage_e stage;
    std::chrono::seconds in_stage;
    int probe_state;
    std::int64_t probe_ms;
    bool display_found;
    const char *stage_name;
    bool stage_late;
    const char *probe_name;
    bool probe_late;
    bool encoder_found;
  } rows[] = {
    {startup::stage_e::encoders, 10s, 1, 10000, false, "encoders", false, "probing", false, false},
    {startup::stage_e::encoders, 40s, 1, 30000, false, "encoders", true, "probing", true, false},
    // A display and an encoder: the host can stream.
    {startup::stage_e::complete, 100s, 2, 90000, true, "complete", false, "succeeded", false, true},
    // A display, but no encoder took its frames.
    {startup::stage_e::complete, 100s, 3, 90000, true, "complete", false, "failed", false, false},
    // No display to capture from, so no encoder could be tried.
    {startup::stage_e::stopping, 100s, 3, 90000, false, "stopping", false, "failed", false, false},
    {startup::stage_e::virtual_machines, 0s, 4, 0, false, "virtual_machines", false, "paused_for_vm", false, false},
    {startup::stage_e::starting, 0s, 9, 0, false, "starting", false, "not_started", false, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.stage_name) + " " + row.probe_name);
    startup::tracker.set(row.stage, now - row.in_stage);
    probe_state_ = row.probe_state;
    probe_ms_ = row.probe_ms;
    probe_display_ = row.display_found;
    const auto reply = get("/api/readiness");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_FALSE(reply.header("X-Frame-Options"));
    const auto doc = reply.parsed();
    EXPECT_EQ(doc["status"], true);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["application_ready"], true);
    EXPECT_EQ(doc["startup"]["stage"], row.stage_name);
    EXPECT_EQ(doc["startup"]["taking_longer_than_expected"], row.stage_late);
    const auto elapsed = doc["startup"]["elapsed_ms"].get<std::int64_t>();
    EXPECT_GE(elapsed, row.in_stage.count() * 1000);
    EXPECT_LT(elapsed, row.in_stage.count() * 1000 + 10000);
    EXPECT_EQ(doc["capture"],
              (json{{"target", "local_host"}, {"last_probe", row.probe_name}, {"elapsed_since_probe_ms", row.probe_ms},
                    {"taking_longer_than_expected", row.probe_late}, {"configured_backend", "kms"},
                    {"configured_output", "HDMI-1"}, {"display_found", row.display_found},
                    {"encoder_found", row.encoder_found}}));
  }
}

TEST_F(webui_test, readiness_reports_the_encoder_probes_own_state) {
  configure_login();
  confighttp::set_hooks({});  // the probe status as the video pipeline keeps it
  video::set_probe_status_for_test({});
  vt::test::fake_platform_t capture;
  config::video.encoder = "software";
  start();
  const auto last_probe = [&] { return get("/api/readiness").parsed()["capture"]["last_probe"].get<std::string>(); };
  EXPECT_EQ(last_probe(), "not_started");

  // While a probe waits for its display.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  capture.set_make([&](const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> {
    entered.set_value();
    released.wait();
    return nullptr;
  });
  auto probe = std::async(std::launch::async, [] { return video::run_encoder_probe(); });
  entered.get_future().wait();
  EXPECT_EQ(last_probe(), "probing");
  capture.set_make({});
  release.set_value();
  EXPECT_EQ(probe.get(), 0) << "the retry after the first failed attempt gets a display";

  // The home page's two facts come from the same probe.
  struct row_t {
    int discovery;
    bool display_works;
    std::string state;
    bool display_found, encoder_found;
  } rows[] = {
    {0, true, "succeeded", true, true},   {1, true, "failed", false, false},
    {2, true, "paused_for_vm", false, false}, {0, false, "failed", false, false},
    {0, true, "succeeded", true, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.state);
    capture.discover_result = row.discovery;
    if (!row.display_works) {
      capture.fail_factory();
    }
    video::run_encoder_probe();
    capture.set_make({});
    const auto doc = get("/api/readiness").parsed()["capture"];
    EXPECT_EQ(doc["last_probe"], row.state);
    EXPECT_EQ(doc["display_found"], row.display_found);
    EXPECT_EQ(doc["encoder_found"], row.encoder_found);
  }
  config::video.encoder.clear();
  video::selected_encoder = nullptr;
  video::set_probe_status_for_test({});
}

TEST_F(webui_test, readiness_without_a_login_redirects_to_the_welcome_page) {
  start();
  const auto reply = get("/api/readiness", std::nullopt);
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.header("Location"), "/welcome");
}

// ---- users ------------------------------------------------------------------------------------

TEST_F(webui_test, users_are_added_listed_and_deleted_in_the_database_file) {
  configure_login();
  start();
  const auto &db = config::core.auth_db_path;
  const auto u = login();
  EXPECT_EQ(call(post_json("/api/auth/users", {{"username", "bob"}, {"password", "12345678"}}, u)).body,
            R"({"status":true})");
  EXPECT_EQ(call(post_json("/api/auth/users", {{"username", "Alice"}, {"password", "secret-pass"}}, u)).body,
            R"({"status":true})");
  auto rows = users_in(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, "Alice");
  EXPECT_EQ(rows[0].second.rfind("$2b$12$", 0), 0u) << "stored as a bcrypt hash";
  EXPECT_TRUE(auth_db::verify_password("secret-pass", rows[0].second));

  EXPECT_EQ(get("/api/auth/users").body, R"({"status":true,"users":["Alice","bob"]})");

  EXPECT_EQ(call({"DELETE", "/api/auth/users/bob", {}, std::nullopt, u}).body, R"({"status":true})");
  EXPECT_EQ(call({"DELETE", "/api/auth/users/nobody", {}, std::nullopt, u}).body, R"({"status":true})");
  EXPECT_EQ(call({"DELETE", "/api/auth/users/with%20space", {}, std::nullopt, u}).body, error_body("Bad Request"))
    << "names the pattern cannot address fall to the default DELETE";
  rows = users_in(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "Alice");
  EXPECT_EQ(call({"DELETE", "/api/auth/users/Alice", {}, std::nullopt, std::nullopt}).status, 401);
  EXPECT_EQ(users_in(db).size(), 1u);
}

TEST_F(webui_test, refused_user_additions_store_nothing) {
  configure_login();
  start();
  const auto u = login();
  ASSERT_EQ(call(post_json("/api/auth/users", {{"username", "carol"}, {"password", "12345678"}}, u)).status, 200);
  struct row_t {
    const char *name;
    int min_length;
    std::string body;
    std::string error;  // exact, or a prefix ending in '*'
  } rows[] = {
    {"existing name", 8, json{{"username", "carol"}, {"password", "another-pass"}}.dump(),
     "Failed to add user (already exists?)"},
    {"seven bytes at minimum 8", 8, json{{"username", "dave"}, {"password", "1234567"}}.dump(),
     "Password too short (min 8)"},
    {"no password", 8, json{{"username", "dave"}}.dump(), "Username and password are required"},
    {"no name", 8, json{{"password", "12345678"}}.dump(), "Username and password are required"},
    {"a number for the password", 8, R"({"username":"dave","password":12345678})",
     "[json.exception.type_error.302] type must be string, but is number"},
    {"not JSON", 8, "username=dave", "[json.exception.parse_error.101] *"},
    {"minimum raised to 6", 4, json{{"username", "dave"}, {"password", "12345"}}.dump(),
     "Password too short (min 6)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.min_length != config::core.password_min_length) {
      stop();  // settings are written while no server runs, as at start-up
      config::core.password_min_length = row.min_length;
      restart();
    }
    const auto reply = call({"POST", "/api/auth/users", {"Content-Type: application/json"}, row.body, u});
    EXPECT_EQ(reply.status, 400);
    const auto error = reply.parsed().value("error", std::string());
    if (row.error.back() == '*') {
      EXPECT_EQ(error.rfind(row.error.substr(0, row.error.size() - 1), 0), 0u) << error;
    } else {
      EXPECT_EQ(error, row.error);
    }
  }
  const auto rows_now = users_in(config::core.auth_db_path);
  ASSERT_EQ(rows_now.size(), 1u);
  EXPECT_EQ(rows_now[0].first, "carol");
}

TEST_F(webui_test, content_type_is_checked_before_the_login) {
  configure_login();
  start();
  struct row_t {
    const char *name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } rows[] = {
    {"missing", {"Content-Type:"}, 400, error_body("Content type not provided")},
    {"empty", {"Content-Type;"}, 400, error_body("Content type mismatch")},
    {"other type", {"Content-Type: text/json"}, 400, error_body("Content type mismatch")},
    {"longer name", {"Content-Type: application/json5"}, 400, error_body("Content type mismatch")},
    {"parameter first", {"Content-Type: ;application/json"}, 400, error_body("Content type mismatch")},
    {"with charset", {"Content-Type: application/json; charset=utf-8"}, 401, unauthorized_body},
    {"other case and blanks", {"Content-Type:   Application/JSON  "}, 401, unauthorized_body},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = call({"POST", "/api/auth/users", row.headers, R"({"username":"x","password":"12345678"})"});
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
  }
  EXPECT_TRUE(users_in(config::core.auth_db_path).empty());
}

TEST_F(webui_test, invalid_utf8_in_a_reply_becomes_replacement_characters) {
  configure_login();
  {
    auth_db::db_t db;
    ASSERT_TRUE(db.open(config::core.auth_db_path) && db.init_schema());
    ASSERT_TRUE(db.add_user("z\xff", "12345678", 4));
    ASSERT_TRUE(db.add_user("\xc3\xa9mile", "12345678", 4));
  }
  start();
  const auto reply = get("/api/auth/users");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"status\":true,\"users\":[\"z\xef\xbf\xbd\",\"\xc3\xa9mile\"]}")
    << "non-ASCII stays raw UTF-8";
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
}

// ---- PIN and paired clients --------------------------------------------------------------------

TEST_F(webui_test, pin_is_handed_to_pairing_as_typed_and_checked_for_range) {
  configure_login();
  start();
  const auto u = login();
  struct row_t {
    const char *name;
    std::string body;
    std::string reply;  // exact body, or an error prefix ending in '*'
    bool handed_off;
  } rows[] = {
    {"four digits", R"({"pin":"1234","name":"phone"})", R"({"status":true})", true},
    {"leading zeros", R"({"pin":"0007","name":"tv"})", R"({"status":true})", true},
    {"digits then letters", R"({"pin":"12ab","name":"phone"})", R"({"status":false})", true},
    {"five digits", R"({"pin":"12345","name":"phone"})", error_body("PIN must be between 0000 and 9999"), false},
    {"negative", R"({"pin":"-1","name":"phone"})", error_body("PIN must be between 0000 and 9999"), false},
    {"no digits", R"({"pin":"abcd","name":"phone"})", error_body("PIN must be a number between 0000 and 9999"), false},
    {"beyond int", R"({"pin":"99999999999","name":"phone"})", error_body("PIN must be a number between 0000 and 9999"),
     false},
    {"name of 256 bytes", R"({"pin":"1234","name":")" + std::string(256, 'n') + R"("})", R"({"status":true})", true},
    {"name of 257 bytes", R"({"pin":"1234","name":")" + std::string(257, 'n') + R"("})",
     error_body("Device name too long (at most 256 bytes)"), false},
    {"a number", R"({"pin":1234,"name":"phone"})", "[json.exception.type_error.302] *", false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const auto calls_before = [&] {
      std::lock_guard lock(pins_.mutex);
      return pins_.calls.size();
    }();
    const auto reply = call({"POST", "/api/pin", {"Content-Type: application/json"}, row.body, u});
    if (row.reply.back() == '*') {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.parsed().value("error", "").rfind(row.reply.substr(0, row.reply.size() - 1), 0), 0u);
    } else {
      EXPECT_EQ(reply.body, row.reply);
    }
    std::lock_guard lock(pins_.mutex);
    EXPECT_EQ(pins_.calls.size(), calls_before + (row.handed_off ? 1 : 0));
  }
  std::lock_guard lock(pins_.mutex);
  ASSERT_GE(pins_.calls.size(), 3u);
  EXPECT_EQ(pins_.calls[0], (std::pair<std::string, std::string>{"1234", "phone"}));
  EXPECT_EQ(pins_.calls[2].first, "12ab");
}

TEST_F(webui_test, without_a_pairing_hook_no_pin_is_taken) {
  configure_login();
  confighttp::set_hooks({});
  start();
  EXPECT_EQ(call(post_json("/api/pin", {{"pin", "1234"}, {"name", "x"}}, login())).body, R"({"status":false})");
}

TEST_F(webui_test, clients_are_listed_unpaired_and_all_unpaired) {
  configure_login();
  const auto creds = crypto::make_self_signed_creds("client", 2048);
  ASSERT_TRUE(creds);
  ASSERT_TRUE(nvhttp::add_named_device("phone", "AAAA", creds->cert_pem));
  ASSERT_TRUE(nvhttp::add_named_device("tv", "BBBB", creds->cert_pem));
  start();
  const auto u = login();
  const auto listed = get("/api/clients/list").parsed();
  ASSERT_EQ(listed["named_certs"].size(), 2u);
  EXPECT_EQ(listed["named_certs"][0]["name"], "phone");
  const auto phone = listed["named_certs"][0]["uuid"].get<std::string>();

  EXPECT_EQ(call(post_json("/api/clients/unpair", {{"uuid", "no-such-uuid"}}, u)).body, R"({"status":false})");
  EXPECT_EQ(call(post_json("/api/clients/unpair", {{"uuid", phone}}, u)).body, R"({"status":true})");
  EXPECT_EQ(get("/api/clients/list").parsed()["named_certs"].size(), 1u);
  const auto bad = call(post_json("/api/clients/unpair", {{"uuid", 7}}, u));
  EXPECT_EQ(bad.parsed().value("error", "").rfind("[json.exception.type_error.302]", 0), 0u);

  EXPECT_EQ(call({"POST", "/api/clients/unpair-all", {"Content-Type: application/json"}, "", u}).body,
            R"({"status":true})");
  EXPECT_EQ(get("/api/clients/list").body, R"({"named_certs":[],"status":true})");
  const auto state = files::read_text(config::nvhttp.file_state.c_str());
  EXPECT_EQ(state.find("AAAA"), std::string::npos);
  EXPECT_EQ(state.find("BBBB"), std::string::npos);
  EXPECT_NE(state.find("\"username\""), std::string::npos) << "the login shares the file and stays";
}

// ---- server-wide answers ------------------------------------------------------------------------

TEST_F(webui_test, unrouted_requests_get_the_default_answers) {
  configure_login();
  start();
  const std::string not_found = R"({"error":"Not Found","status_code":404})";
  EXPECT_EQ(get("/no/such/page").body, not_found);
  EXPECT_EQ(get("/no/such/page").status, 404);
  EXPECT_EQ(get("/config//").body, not_found);
  EXPECT_EQ(get("/no/such/page", std::nullopt).status, 404) << "the defaults ask for no login";
  for (const char *method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto reply = call({method, "/api/config", {}, std::nullopt, std::nullopt});
    if (std::string(method) != "POST") {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, error_body("Bad Request"));
    }
    EXPECT_EQ(call({method, "/nothing/here", {}, std::nullopt, std::nullopt}).body, error_body("Bad Request"));
  }
  for (const char *method : {"HEAD", "OPTIONS", "BREW"}) {
    SCOPED_TRACE(method);
    const auto reply = call({method, "/", {}, std::nullopt, login()});
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Allow"), "DELETE, GET, PATCH, POST, PUT");
    if (std::string(method) != "HEAD") {
      EXPECT_FALSE(reply.kept_alive);
      EXPECT_EQ(reply.body, R"({"error":"Method Not Allowed","status":false,"status_code":405})");
    }
  }
}

TEST_F(webui_test, a_throwing_handler_answers_500_and_the_server_goes_on) {
  configure_login();
  ASSERT_TRUE(confighttp::provide_handler("GET", "^/api/vms/diagnostics$", [](auto, auto) -> void {
    throw std::runtime_error("disk on fire");
  }));
  ASSERT_TRUE(confighttp::provide_handler("GET", "^/api/vms/trust-token$", [](auto response, auto) {
    confighttp::reply_json(response, {{"status", true}});
  }));
  EXPECT_FALSE(confighttp::provide_handler("GET", "^/api/nothing$", [](auto, auto) {}));
  start();
  const auto failed = get("/api/vms/diagnostics");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"Internal Server Error","status":false,"status_code":500})");
  EXPECT_EQ(get("/api/vms/trust-token").body, R"({"status":true})");
}

TEST_F(webui_test, cross_site_writes_are_refused_before_anything_changes) {
  start();
  const auto origin = "Origin: https://127.0.0.1:" + std::to_string(port());
  const json first = {{"newUsername", owner}, {"newPassword", owner_password}, {"confirmNewPassword", owner_password}};
  struct row_t {
    const char *name;
    std::vector<std::string> headers;
  } refused[] = {
    {"foreign origin", {"Origin: https://evil.example"}},
    {"same host, other port", {"Origin: https://127.0.0.1:1"}},
    {"opaque origin", {"Origin: null"}},
    {"fetch metadata", {"Sec-Fetch-Site: cross-site"}},
    {"own origin but cross-site", {origin, "Sec-Fetch-Site: cross-site"}},
  };
  for (const auto &row : refused) {
    SCOPED_TRACE(row.name);
    auto c = post_json("/api/password", first);
    c.headers.insert(c.headers.end(), row.headers.begin(), row.headers.end());
    const auto reply = call(c);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, R"({"error":"Cross-site request refused","status":false,"status_code":403})");
  }
  EXPECT_EQ(credentials_text().find("username"), std::string::npos) << "no login was set";
  EXPECT_EQ(get("/no/page", std::nullopt).status, 404) << "reads are not refused";

  auto own = post_json("/api/password", first);
  own.headers.insert(own.headers.end(), {origin, "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(call(own).body, R"({"status":true})");
}

TEST_F(webui_test, request_log_masks_credentials) {
  configure_login();
  start();
  vt::test::log_capture_t log;
  const auto secret = base64(std::string(owner) + ":" + owner_password);
  call({"GET", "/api/clients/list?x=a%20b&token=T0KEN&api_key=K3Y", {"authorization: Basic " + secret, "Cookie: session=abc"}});
  call({"POST", "/api/auth/users", {"Content-Type: application/json", "AUTHORIZATION: Basic " + secret},
        R"({"username":"erin","password":"very-secret"})"});
  stop();  // every record of the requests is in
  std::vector<std::string> lines;
  for (const auto &entry : log.entries()) {
    lines.push_back(entry.message);
    EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
    EXPECT_EQ(entry.message.find(owner_password), std::string::npos) << entry.message;
    EXPECT_EQ(entry.message.find("very-secret"), std::string::npos) << entry.message;
    EXPECT_EQ(entry.message.find("session=abc"), std::string::npos) << entry.message;
    EXPECT_EQ(entry.message.find("T0KEN"), std::string::npos) << entry.message;
    EXPECT_EQ(entry.message.find("K3Y"), std::string::npos) << entry.message;
  }
  auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("METHOD :: GET"));
  EXPECT_TRUE(has("DESTINATION :: /api/clients/list"));
  EXPECT_TRUE(has("authorization -- CREDENTIALS REDACTED"));
  EXPECT_TRUE(has("AUTHORIZATION -- CREDENTIALS REDACTED"));
  EXPECT_TRUE(has("x -- a b"));
  EXPECT_TRUE(has("token -- [redacted]"));
  EXPECT_TRUE(has(" [--] "));
}

// ---- peers outside this machine, from network namespaces of the test's own ----------------

// Two namespaces joined by a veth pair: the server's side holds 10.233.7.1
// (private, "lan") and 198.51.100.1 (documentation range, "wan"), the
// client's side .2 of each. Nothing leaves the two namespaces.
class net_pair_t {
public:
  net_pair_t() {
    const auto tag = std::to_string(getpid()) + "-" + std::to_string(std::random_device{}() % 100000);
    server_ns_ = "vt-webui-s-" + tag;
    client_ns_ = "vt-webui-c-" + tag;
    ok_ = ip({"netns", "add", server_ns_}) && (made_ = 1) && ip({"netns", "add", client_ns_}) && (made_ = 2) &&
          ip({"-n", server_ns_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", client_ns_}) &&
          ip({"-n", server_ns_, "addr", "add", "10.233.7.1/24", "dev", "va"}) &&
          ip({"-n", server_ns_, "addr", "add", "198.51.100.1/24", "dev", "va"}) &&
          ip({"-n", client_ns_, "addr", "add", "10.233.7.2/24", "dev", "vb"}) &&
          ip({"-n", client_ns_, "addr", "add", "198.51.100.2/24", "dev", "vb"}) &&
          ip({"-n", server_ns_, "link", "set", "lo", "up"}) && ip({"-n", server_ns_, "link", "set", "va", "up"}) &&
          ip({"-n", client_ns_, "link", "set", "vb", "up"});
  }
  ~net_pair_t() {
    if (made_ >= 2) {
      ip({"netns", "del", client_ns_});
    }
    if (made_ >= 1) {
      ip({"netns", "del", server_ns_});
    }
  }
  bool ok() const { return ok_; }
  const std::string &server_ns() const { return server_ns_; }

  // Moves the calling thread (and the threads it starts) into the server's namespace.
  bool enter_server_side() const {
    const int fd = open(("/run/netns/" + server_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) {
      close(fd);
    }
    return entered;
  }

  // curl from the client's side, from one of its addresses.
  reply_t get(const std::string &from, const std::string &to, std::uint16_t port, const std::string &path,
              const std::string &user) const {
    vt::test::child_process_t child({"/usr/sbin/ip", "netns", "exec", client_ns_, "/usr/bin/curl", "-q", "-k", "-s",
                                     "-i", "--noproxy", "*", "--max-time", "5", "--interface", from, "-u", user,
                                     "https://" + to + ":" + std::to_string(port) + path});
    const auto end = child.wait(20s);
    reply_t reply;
    const auto out = child.out();
    if (end && out.rfind("HTTP/1.1 ", 0) == 0) {
      static_cast<vt::test::http_reply_t &>(reply) = vt::test::split_reply(out);
    }
    return reply;
  }

private:
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    vt::test::child_process_t child(args);
    const auto end = child.wait(20s);
    return end && end->code == 0;
  }

  std::string server_ns_, client_ns_;
  int made_ = 0;
  bool ok_ = false;
};

TEST_F(webui_test, peers_beyond_the_access_level_are_refused) {
  if (access("/usr/sbin/ip", X_OK) != 0) {
    GTEST_SKIP() << "no ip program";
  }
  net_pair_t net;
  if (!net.ok()) {
    GTEST_SKIP() << "network namespaces are not permitted here";
  }
  config::nvhttp.origin_web_ui_allowed = "lan";
  configure_login();
  thread_ = std::thread([this, &net] {
    if (!net.enter_server_side()) {
      start_error_ = "setns failed";
      return;
    }
    confighttp::start();
  });
  const auto u = login();
  reply_t probe;
  for (int i = 0; i < 100 && probe.status == 0; ++i) {
    probe = net.get("10.233.7.2", "10.233.7.1", port(), "/api/clients/list", u);
  }
  ASSERT_EQ(probe.status, 200) << start_error_;

  struct row_t {
    net::origin_e level;
    const char *from;
    const char *to;
    int status;
  } rows[] = {
    {net::lan, "10.233.7.2", "10.233.7.1", 200},
    {net::lan, "198.51.100.2", "198.51.100.1", 403},
    {net::pc, "10.233.7.2", "10.233.7.1", 403},
    {net::wan, "198.51.100.2", "198.51.100.1", 200},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.from) + " at level " + std::string(net::origin_name(row.level)));
    http::web_ui_access = row.level;
    const auto reply = net.get(row.from, row.to, port(), "/api/clients/list", u);
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 403) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("Content-Length"), "0");
    }
  }
  stop();
}

TEST_F(webui_test, mime_table_has_the_served_extensions) {
  EXPECT_EQ(confighttp::mime_types.size(), 15u);
  EXPECT_EQ(confighttp::mime_types.at("woff2"), "font/woff2");
  EXPECT_EQ(confighttp::mime_types.at("svg"), "image/svg+xml");
  EXPECT_EQ(confighttp::mime_types.at("js"), "application/javascript");
}

} // namespace
