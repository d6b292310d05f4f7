// The configuration, applications and system endpoints of the web server in
// this process over loopback TLS, on files of a temporary configuration
// directory.
#include "src/webui/webui_fixture.h"

#include "src/apps/proc.h"
#include "src/config/platf_host.h"
#include "src/core/paths.h"
#include "src/platform/linux/power.h"
#include "support/certs.h"

#include <fstream>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <sstream>
#include <sys/stat.h>

namespace {

// Gives each test its own settings path inside the temporary configuration directory. The file is
// not created here, so a test that neither writes nor saves one runs on a host without a
// configuration file. start() is left to each test, because several of them change settings or
// hooks first.
class api_settings_test : public webui_test {
protected:
  void SetUp() override {
    webui_test::SetUp();
    // The handlers look this path up again for each request and do not keep it, so the test,
    // api_config_get and api_config_save all work on the same file.
    config::core.config_file = (home_.config_dir() / "vantorel.conf").string();
    configure_login();
  }

  std::string config_text() const { return files::read_text(config::core.config_file.c_str()); }
  // The stream is a temporary that is destroyed at the end of the statement, so the text is
  // flushed and the file closed before the next request reads it. Opening it this way also drops
  // whatever the file held before.
  void write_config(const std::string &text) const { std::ofstream(config::core.config_file) << text; }
};

// ---- configuration ---------------------------------------------------------------------

struct save_case_t {
  const char *name;
  std::string body;
  std::optional<std::string> file;  // nothing: refused with 400 and the file kept
  std::string error = {};           // the start of the refusal's message
};

// Sends each body to the real endpoint and compares the whole file afterwards. The expected order
// is that of the names, not of the body, because nlohmann::json keeps object members sorted by
// key: {"b":"2","a":1,"c":"","d":null} is visited as a, b, c, d, and value_text() drops the last
// two, which leaves "a = 1" and "b = 2".
TEST_F(api_settings_test, config_save_writes_one_line_per_member_or_refuses_and_keeps_the_file) {
  // The refused line breaks show what line_fault() guards: the value "1\nb = 2" for "a" would
  // otherwise be stored as two settings, a and b. A document that is neither object nor array goes
  // through add_line() with an empty name, hence " = solo" and the message about Setting ''.
  const std::vector<save_case_t> cases = {
    {"empty object", "{}", ""},
    {"names ascending, empty and null dropped", R"({"b":"2","a":1,"c":"","d":null})", "a = 1\nb = 2\n"},
    {"boolean as its JSON text", R"({"flag":false})", "flag = false\n"},
    {"array member compact", R"({"list":["x","y"]})", "list = [\"x\",\"y\"]\n"},
    {"nested object compact", R"({"o":{"k":[1,{"z":null}]}})", "o = {\"k\":[1,{\"z\":null}]}\n"},
    {"non-ASCII kept as UTF-8", R"({"name":"caf\u00e9"})", "name = caf\xc3\xa9\n"},
    {"array document by position", R"(["x","y"])", "0 = x\n1 = y\n"},
    {"lone string", R"("solo")", " = solo\n"},
    {"lone null", "null", ""},
    {"not JSON", "{nope", std::nullopt, "[json.exception.parse_error"},
    {"LF in a value", R"({"a":"1\nb = 2"})", std::nullopt, "Setting 'a' holds a line break"},
    {"CR in a value", R"({"a":"1\r"})", std::nullopt, "Setting 'a' holds a line break"},
    {"LF in a name", R"({"a\nb":"1"})", std::nullopt, "Setting name holds"},
    {"= in a name", R"({"a=b":"1"})", std::nullopt, "Setting name holds"},
    {"LF in a lone string", R"("x\ny")", std::nullopt, "Setting '' holds a line break"},
  };
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The same known content before each case makes both outcomes visible: a save must replace
    // this line and not add to it, and a refusal must leave it as it is.
    write_config("old = 1\n");
    // The body is passed as raw text because some cases, such as "{nope", cannot be built as a
    // JSON value.
    const auto reply = call({"POST", "/api/config", {"Content-Type: application/json"}, c.body, login()});
    if (c.file) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, R"({"status":true})");
      EXPECT_EQ(config_text(), *c.file);
    } else {
      EXPECT_EQ(reply.status, 400);
      // rfind() with position 0 can match only at the start, so this is a prefix test. The
      // parser's messages go on with details of the position, which the table does not repeat.
      EXPECT_EQ(reply.parsed().value("error", std::string()).rfind(c.error, 0), 0u) << reply.body;
      // config_file_text() builds the complete text before the file is opened for writing, so one
      // bad member is enough to refuse the document without storing the good ones.
      EXPECT_EQ(config_text(), "old = 1\n");
    }
  }
}

// api_config_get() fills in the fixed members first and then lets the file's settings overwrite
// those of the same name. A saved password_min_length therefore comes back as the text "10" in
// place of the number in use, while members absent from the file, such as platform, keep their own
// value and type.
TEST_F(api_settings_test, config_round_trip_reports_the_saved_values_as_text_over_the_fixed_members) {
  start();
  const json saved = {{"password_min_length", 10}, {"vm_enabled", true}, {"host_name", "den pc"},
                      {"channels", json::array({1, 2})}};
  ASSERT_EQ(call(post_json("/api/config", saved, login())).body, R"({"status":true})");
  // The permission bits are compared after masking with 0777, since st_mode also holds the file
  // type. Only the owner may read or write the saved settings.
  struct stat info {};
  ASSERT_EQ(stat(config::core.config_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto reply = get("/api/config").parsed();
  EXPECT_EQ(reply["password_min_length"], "10") << "a file value is text";
  EXPECT_EQ(reply["vm_enabled"], "true");
  EXPECT_EQ(reply["host_name"], "den pc");
  EXPECT_EQ(reply["channels"], "[1,2]");
  EXPECT_EQ(reply["status"], true);
  EXPECT_EQ(reply["platform"], "linux");
  EXPECT_EQ(reply["auth_method"], config::core.auth_method);
  EXPECT_TRUE(reply["version"].is_string());
  EXPECT_EQ(reply["vm_gpu_mode"], "baremetal");  // no GPU configured or detected
}

// With no file there is nothing to overwrite the fixed members, so password_min_length stays a
// number and vm_enabled a boolean. The count of seven also catches a member that is added to the
// reply without being added here.
TEST_F(api_settings_test, config_get_without_a_file_has_the_fixed_members_and_initializing_before_ready) {
  // While this flag is false, the handler answers with the fixed text and does not probe for a GPU
  // at all.
  host_supervision::set_application_ready(false);
  start();
  const auto reply = get("/api/config").parsed();
  EXPECT_EQ(reply["vm_gpu_mode"], "initializing");
  EXPECT_EQ(reply["password_min_length"], config::core.password_min_length);
  EXPECT_EQ(reply["vm_enabled"], config::vm.vm_enabled);
  EXPECT_EQ(reply.size(), 7u) << reply.dump();
}

// The document itself is valid, so the refusal can come only from write_private(), which does not
// create the missing parent directories. The client gets a fixed message; the path goes to the log
// alone.
TEST_F(api_settings_test, config_save_that_cannot_write_is_an_error) {
  config::core.config_file = (home_.config_dir() / "no/such/dir/vantorel.conf").string();
  start();
  const auto reply = call(post_json("/api/config", {{"a", "1"}}, login()));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, error_body("Failed to save the configuration file"));
}

// The locale is answered without a login, while reading and saving the settings need one. On a
// save the content type is checked before the login.
TEST_F(api_settings_test, config_admission_and_the_locale_without_a_login) {
  config::core.locale = "de";
  start();
  EXPECT_EQ(get("/api/configLocale", std::nullopt).body, R"({"locale":"de","status":true})");
  EXPECT_EQ(get("/api/config", std::nullopt).status, 401);
  EXPECT_EQ(call({"POST", "/api/config", {"Content-Type:"}, "{}", login()}).body, error_body("Content type not provided"));
  EXPECT_EQ(call({"POST", "/api/config", {"Content-Type: application/json"}, "{}", std::nullopt}).status, 401);
  // Both refused saves sent a valid document, "{}", which would have created an empty file. That
  // none exists shows that admission comes before any writing.
  EXPECT_FALSE(fs::exists(config::core.config_file));
  stop();  // the server reads the setting
  // The setting belongs to the whole process, and a later test expects the locale "en".
  config::core.locale = "en";
}

// ---- applications ------------------------------------------------------------------------

class api_apps_test : public api_settings_test {
protected:
  void SetUp() override {
    api_settings_test::SetUp();
    config::stream.file_apps = (home_.config_dir() / "apps.json").string();
    // proc::proc is one object for the whole process, so applications left by an earlier test
    // would otherwise show up in running_names().
    proc::proc.replace_table({});
  }
  void TearDown() override {
    proc::proc.replace_table({});
    api_settings_test::TearDown();
  }

  // Written compactly on purpose: the server stores the list indented by four, so a test that
  // compares the text can tell a file the server wrote from one it left alone.
  void write_apps(const json &document) const { std::ofstream(config::stream.file_apps) << document.dump(); }
  std::string apps_text() const { return files::read_text(config::stream.file_apps.c_str()); }
  // With exceptions switched off, text that is not JSON gives a discarded value, and the
  // comparison in the test fails instead of the parser throwing.
  json apps_file() const { return json::parse(apps_text(), nullptr, false); }

  // The document must have an "apps" member, because operator[] on a const value cannot add a
  // missing one. An entry without a name gives an empty string, so that the result keeps the
  // positions of the list.
  static std::vector<std::string> names_of(const json &document) {
    std::vector<std::string> names;
    for (const auto &app : document["apps"]) {
      names.push_back(app.value("name", std::string()));
    }
    return names;
  }
  // Reads the list the host works with in memory, not the file, so comparing it with names_of()
  // shows whether a change was also taken over by the running host.
  static std::vector<std::string> running_names() {
    std::vector<std::string> names;
    for (const auto &app : proc::proc.get_apps()) {
      names.push_back(app.name);
    }
    return names;
  }
};

json named(const std::string &name) { return {{"name", name}, {"cmd", "run-" + name}}; }

// The application is taken by value, so the caller's copy stays without an index. The index is any
// JSON value, which lets a test send a boolean or a text where a number belongs.
json with_index(json app, json index) {
  app["index"] = std::move(index);
  return app;
}

struct apps_save_case_t {
  const char *name;
  std::optional<json> stored;  // nothing: no application file
  json body;
  std::vector<std::string> names;  // the stored order after the save; empty with an error
  std::string error = {};          // the start of the refusal's message
};

// Each case starts from a stored document and an empty running list, sends one application, and
// checks file and running list together. A success must change both, a refusal neither.
TEST_F(api_apps_test, save_places_sorts_and_refreshes_or_refuses_and_keeps_the_file) {
  // Two applications, "a" at 0 and "C" at 1. Adding "B" with index -1 gives B, C, a, because
  // capitals have smaller byte values than small letters. Replacing position 0 by "X" gives C, X,
  // so the list is sorted after the replacement and a position can change with each save. The
  // index true counts as 1 and replaces "C". Of the negative numbers tried, -1 means add and -2 is
  // out of range.
  const json three = {{"env", {{"K", "v"}}}, {"apps", {named("a"), named("C")}}};
  const std::vector<apps_save_case_t> cases = {
    {"add sorts bytewise", three, with_index(named("B"), -1), {"B", "C", "a"}},
    {"replace position 0", three, with_index(named("X"), 0), {"C", "X"}},
    {"replace by a boolean index", three, with_index(named("Y"), true), {"Y", "a"}},
    {"add to a file without apps", json{{"env", json::object()}}, with_index(named("Z"), -1), {"Z"}},
    {"index past the end", three, with_index(named("X"), 5), {}, "'index' 5 out of range"},
    {"negative index", three, with_index(named("X"), -2), {}, "'index' -2 out of range"},
    {"no index", three, named("X"), {}, "[json.exception.type_error.302]"},
    {"index as text", three, with_index(named("X"), "0"), {}, "[json.exception.type_error.302]"},
    {"no name", three, json{{"index", -1}, {"cmd", "x"}}, {}, "Application name is required"},
    {"empty name", three, with_index(named(""), -1), {}, "Application name is required"},
    {"name not text", three, json{{"index", -1}, {"name", 3}}, {}, "Application name is required"},
    {"stored entry without a name", json{{"apps", {json{{"cmd", "x"}}}}}, with_index(named("A"), -1), {},
     "Application 0 has no name"},
    {"body not an object", three, json::array({1}), {}, "The application is not a JSON object"},
    {"stored apps not a list", json{{"apps", 4}}, with_index(named("A"), -1), {}, "'apps' is not a list"},
    {"no application file", std::nullopt, with_index(named("A"), -1), {}, "[json.exception.parse_error.101]"},
  };
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for each case, so that the one without a stored document really runs without a file
    // and not on the file of the case before.
    fs::remove(config::stream.file_apps);
    if (c.stored) {
      write_apps(*c.stored);
    }
    // A missing file reads as empty text, so the comparison after a refusal also works for the
    // case without a file: it must still read as empty.
    const auto before = apps_text();
    // Emptied before the request, so any name found afterwards was put there by this save.
    proc::proc.replace_table({});
    const auto reply = call(post_json("/api/apps", c.body, login()));
    if (c.error.empty()) {
      EXPECT_EQ(reply.body, R"({"status":true})");
      const auto stored = apps_file();
      EXPECT_EQ(names_of(stored), c.names);
      // Each case that succeeds has a stored document, so c.stored holds a value here. A document
      // without "env" gives null on both sides and compares equal.
      EXPECT_EQ(stored.value("env", json()), c.stored->value("env", json())) << "other members stay";
      EXPECT_EQ(apps_text(), stored.dump(4)) << "indented by four, no final newline";
      EXPECT_EQ(running_names(), c.names) << "the running list read the file again";
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.parsed().value("error", std::string()).rfind(c.error, 0), 0u) << reply.body;
      EXPECT_EQ(apps_text(), before);
      EXPECT_TRUE(running_names().empty());
    }
  }
}

// Position 0 is replaced twice. The first application has an empty prep-cmd list and an empty
// detached object, and both are left out of the file, while the empty output text stays: only the
// command lists are treated this way. The second has one detached command, which must be kept.
TEST_F(api_apps_test, save_drops_empty_command_lists_and_never_stores_the_index) {
  write_apps({{"apps", {named("a")}}});
  start();
  json app = with_index(named("X"), 0);
  app["prep-cmd"] = json::array();
  app["detached"] = json::object();
  app["output"] = "";
  ASSERT_EQ(call(post_json("/api/apps", app, login())).body, R"({"status":true})");
  EXPECT_EQ(apps_file()["apps"], json::array({{{"cmd", "run-X"}, {"name", "X"}, {"output", ""}}}));
  app = with_index(named("Y"), 0);
  app["detached"] = json::array({"sleep 1"});
  ASSERT_EQ(call(post_json("/api/apps", app, login())).body, R"({"status":true})");
  EXPECT_EQ(apps_file()["apps"][0]["detached"], json::array({"sleep 1"}));
}

// The stored file may hold flags and timeouts as text, and the reply must carry them as booleans
// and numbers. For the timeout, leading blanks and trailing letters are passed over, so " 30s"
// becomes 30. Entries of an unexpected kind, the 7 and the plain text in prep-cmd, are passed on
// as they are, so positions in the reply still match the file.
TEST_F(api_apps_test, get_turns_text_flags_and_timeouts_into_their_types) {
  const json stored = {
    {"env", {{"SECRET", "s3"}}},
    {"apps",
     {json{{"name", "a"},
           {"auto-detach", "True"},
           {"wait-all", "true"},
           {"elevated", false},
           {"exit-timeout", " 30s"},
           {"prep-cmd", {{{"do", "x"}, {"undo", "y"}, {"elevated", "true"}}, "not an object"}}},
      7}}};
  write_apps(stored);
  // Capturing begins before the server starts, so that what the request logs is among the entries
  // searched below.
  vt::test::log_capture_t log;
  start();
  const auto reply = get("/api/apps").parsed();
  const auto &app = reply["apps"][0];
  EXPECT_EQ(app["auto-detach"], false) << "only the exact text true is true";
  EXPECT_EQ(app["wait-all"], true);
  EXPECT_EQ(app["elevated"], false);
  EXPECT_EQ(app["exit-timeout"], 30);
  EXPECT_EQ(app["prep-cmd"][0]["elevated"], true);
  EXPECT_EQ(app["prep-cmd"][1], "not an object");
  EXPECT_EQ(reply["apps"][1], 7);
  EXPECT_EQ(reply["env"], stored["env"]);
  EXPECT_EQ(apps_file(), stored) << "the file is not changed";
  for (const auto &entry : log.entries()) {
    if (entry.message.find("s3") != std::string::npos) {
      EXPECT_LE(entry.severity, 1) << "the file's env is logged at debug level only: " << entry.message;
    }
  }

  // "soon" has no number to read, and 99999999999 is larger than a 32-bit int can hold
  // (2147483647). Either one makes the whole request an error, and the message quotes the stored
  // text. The file is rewritten while the server runs, which works because each request reads it
  // again.
  for (const auto &[timeout, error] : std::vector<std::pair<std::string, std::string>>{
         {"soon", "'exit-timeout' soon is not a number in range"},
         {"99999999999", "'exit-timeout' 99999999999 is not a number in range"}}) {
    write_apps({{"apps", {{{"name", "a"}, {"exit-timeout", timeout}}}}});
    EXPECT_EQ(get("/api/apps").body, error_body(error));
  }
  write_apps(json::object());
  EXPECT_EQ(get("/api/apps").body, R"({"apps":null})");
}

// The position is read as a number, so "01" deletes the application at 1, and the reply names it
// without the leading zero. The file and the running list must both lose exactly that entry.
TEST_F(api_apps_test, delete_removes_one_position_or_says_why_not) {
  start();
  write_apps({{"env", json::object()}, {"apps", {named("a"), named("b"), named("c")}}});
  EXPECT_EQ(call({"DELETE", "/api/apps/01", {}, std::nullopt, login()}).body,
            R"({"result":"application 1 deleted","status":true})");
  EXPECT_EQ(names_of(apps_file()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(running_names(), (std::vector<std::string>{"a", "c"}));

  // The highest valid position is the size less one, so three entries give "max index is 2". An
  // empty or missing list has its own message, as there is no valid position to name. A number
  // with too many digits is refused as out of range and quoted in full.
  const std::vector<std::pair<json, std::pair<std::string, std::string>>> refusals = {
    {{{"apps", {named("a"), named("b"), named("c")}}}, {"3", "'index' 3 out of range, max index is 2"}},
    {{{"apps", {named("a")}}}, {"99999999999999", "'index' 99999999999999 out of range, max index is 0"}},
    {{{"apps", json::array()}}, {"0", "No applications to delete"}},
    {json::object(), {"0", "No applications to delete"}},
    {{{"apps", "x"}}, {"0", "'apps' is not a list"}},
  };
  for (const auto &[stored, request] : refusals) {
    SCOPED_TRACE(request.second);
    write_apps(stored);
    EXPECT_EQ(call({"DELETE", "/api/apps/" + request.first, {}, std::nullopt, login()}).body,
              error_body(request.second));
    EXPECT_EQ(apps_file(), stored);
  }
}

// The list is refreshed from the file by hand, as no request here has changed it. The close
// endpoint checks the content type like its neighbours and reports success even though no
// application was started.
TEST_F(api_apps_test, applist_is_the_gamestream_xml_and_close_is_admitted_like_its_neighbours) {
  write_apps({{"env", json::object()}, {"apps", {named("Desk")}}});
  proc::refresh(config::stream.file_apps);
  start();
  const auto list = get("/applist");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type"), "text/xml");
  EXPECT_NE(list.body.find("<AppTitle>Desk</AppTitle>"), std::string::npos) << list.body;
  EXPECT_EQ(get("/applist", std::nullopt).status, 401);

  EXPECT_EQ(call({"POST", "/api/apps/close", {"Content-Type:"}, std::nullopt, login()}).body, error_body("Content type not provided"));
  EXPECT_EQ(call(post_json("/api/apps/close", json::object(), login())).body, R"({"status":true})");
  EXPECT_EQ(proc::proc.running(), 0);
}

// ---- log, restart, power-off, audio bridge, display ------------------------------------------

// ---- application pictures ----------------------------------------------------------------

const std::string cover_png = std::string("\x89PNG\r\n\x1a\n", 8) + "a cover";
// Has the same eight-byte PNG signature as cover_png but other content after it, so the body of a
// reply shows which of the two pictures was served.
const std::string default_png = std::string("\x89PNG\r\n\x1a\n", 8) + "the default picture";

struct cover_get_case_t {
  const char *name;
  std::string path;
  std::optional<std::string> bytes;  // nothing: 404
};

// Covers two different outcomes for an unusable picture. When the path leads to no regular file
// (missing, a directory, a FIFO) the default picture is served; when it leads to a regular file
// that is empty, too large or not a PNG, the answer is 404. Links are followed and judged by what
// they point to. A wrong position in the address is 404 as well.
TEST_F(api_apps_test, cover_serves_the_picture_clients_see_and_only_png_files) {
  const auto covers = home_.config_dir() / "covers";
  fs::create_directories(covers / "dir.png");
  std::ofstream(covers / "good.png", std::ios::binary) << cover_png;
  std::ofstream(covers / "text.png") << "<html>not a picture</html>";
  std::ofstream(covers / "empty.png");
  {
    // Begins with a valid PNG signature, so size is the only reason to refuse it: 15 bytes of
    // cover_png and then 8 MiB of filler. The enclosing block closes the stream, which puts all of
    // it on disk before the first request.
    std::ofstream big(covers / "big.png", std::ios::binary);
    big << cover_png << std::string(8 * 1024 * 1024, 'x');
  }
  // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here. A
  // handler that opened it would hang, and the test with it.
  ASSERT_EQ(mkfifo((covers / "fifo.png").c_str(), 0600), 0);
  // A file that exists and can be read but has no PNG signature: its content must not reach the
  // client through a link with a .png name.
  fs::create_symlink("/etc/passwd", covers / "passwd.png");
  fs::create_symlink(covers / "good.png", covers / "link.png");
  vt::test::temp_dir_t data;
  data.write("box.png", default_png);
  // The data folder is a setting of the whole process. It is pointed at a folder whose box.png is
  // the default picture, and the old value is put back once the server has stopped.
  const auto saved_data_dir = paths::data_dir();
  paths::set_data_dir_for_test(data.path().string());
  // An empty image leaves the member out altogether, so "None" is an application without any
  // image-path and not one with an empty path.
  const auto app = [](const std::string &name, const std::string &image) {
    json entry = {{"name", name}};
    if (!image.empty()) {
      entry["image-path"] = image;
    }
    return entry;
  };
  const std::string dir = covers.string();
  // In file order (positions 0 to 10); the first takes its folder from "env".
  write_apps({{"env", {{"COVERS", dir}}},
              {"apps", json::array({app("Substituted", "$(COVERS)/good.png"), app("Good", dir + "/good.png"),
                                    app("Text", dir + "/text.png"), app("Empty", dir + "/empty.png"),
                                    app("Big", dir + "/big.png"), app("Directory", dir + "/dir.png"),
                                    app("Fifo", dir + "/fifo.png"), app("Passwd", dir + "/passwd.png"),
                                    app("Link", dir + "/link.png"), app("None", ""),
                                    app("Missing", dir + "/../../nowhere.png")})}});
  proc::refresh(config::stream.file_apps);
  // The addresses below are positions in this list. If an entry were dropped on loading, the cases
  // after it would silently test the wrong application, so the test stops here instead.
  ASSERT_EQ(proc::proc.get_apps().size(), 11u);
  // "$(COVERS)/good.png" works only with the value from "env" put in, which happens in the running
  // list and not in the file. The position with twenty nines is past the largest 64-bit number,
  // 18446744073709551615, and must be answered as not found like any other wrong position.
  const std::vector<cover_get_case_t> cases = {
    {"substituted from the running list", "/api/apps/0/cover", cover_png},
    {"a PNG in the covers folder", "/api/apps/1/cover", cover_png},
    {"leading zeros", "/api/apps/0001/cover", cover_png},
    {"not a PNG", "/api/apps/2/cover", std::nullopt},
    {"empty file", "/api/apps/3/cover", std::nullopt},
    {"over the size bound", "/api/apps/4/cover", std::nullopt},
    {"a directory: the default picture", "/api/apps/5/cover", default_png},
    {"a FIFO is never opened: the default picture", "/api/apps/6/cover", default_png},
    {"a link to a file that is no PNG", "/api/apps/7/cover", std::nullopt},
    {"a link to a PNG", "/api/apps/8/cover", cover_png},
    {"no image: the default picture", "/api/apps/9/cover", default_png},
    {"a missing file: the default picture", "/api/apps/10/cover", default_png},
    {"no application there", "/api/apps/11/cover", std::nullopt},
    {"more digits than any position", "/api/apps/99999999999999999999/cover", std::nullopt},
    {"dot dot after the route", "/api/apps/1/cover/../../../../etc/passwd", std::nullopt},
    {"dot dot in the position", "/api/apps/../cover", std::nullopt},
    {"escaped dot dot", "/api/apps/%2e%2e%2f1/cover", std::nullopt},
    {"escaped slash", "/api/apps/1%2fcover", std::nullopt},
    {"a name instead of a position", "/api/apps/good.png/cover", std::nullopt},
  };
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get(c.path);
    if (c.bytes) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, *c.bytes);
      EXPECT_EQ(reply.header("Content-Type"), "image/png");
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(reply.status, 404);
      // The body is the same for each of these cases, so a client cannot tell from it whether a
      // file was missing, refused or never looked for.
      EXPECT_EQ(reply.body, R"({"error":"Not Found","status_code":404})");
    }
  }
  EXPECT_EQ(get("/api/apps/1/cover", std::nullopt).status, 401);
  // The test does not refresh the running list after removing the file, so this shows that the
  // route depends on the file too.
  fs::remove(config::stream.file_apps);
  EXPECT_EQ(get("/api/apps/0/cover").status, 404) << "no application file";
  stop();  // the server's thread reads the data folder
  paths::set_data_dir_for_test(saved_data_dir);
}

TEST_F(api_settings_test, logs_are_the_log_file_byte_for_byte) {
  config::core.log_path = (home_.config_dir() / "vantorel.log").string();
  start();
  EXPECT_EQ(get("/api/logs").body, "") << "a missing log is empty";
  // The text holds markup, a zero byte, a byte that is not valid UTF-8 and both kinds of line end,
  // each of which a conversion on the way would change. The length is given explicitly because a
  // string made from the pointer alone would end at the embedded zero; the 1 taken off is the
  // literal's own terminator.
  const char raw[] = "[2026-01-01 00:00:00.000]: Info: one\r\n<b>two</b>\0\xff\n";
  const std::string log(raw, sizeof(raw) - 1);
  std::ofstream(config::core.log_path, std::ios::binary) << log;
  const auto reply = get("/api/logs");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, log);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
  EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(reply.header("Content-Security-Policy"));
  EXPECT_EQ(get("/api/logs", std::nullopt).status, 401);
}

struct power_case_t {
  const char *name;
  const char *os_release;
  int exit_code;  // of every fake power-off command
  int status;
  std::string body;
  bool ran;  // a power-off command was started
};

// Replaces both things the handlers depend on, the distribution and the power-off commands, and
// runs one server per case. "pop" is accepted through its ID_LIKE line, which names ubuntu; debian
// is refused and no command may run. When all commands fail, the HTTP status is still 200 and the
// failure is told by "status":false in the body.
TEST_F(api_settings_test, shutdown_follows_the_distribution_and_the_commands_result) {
  const std::string unsupported = "Host shutdown is only supported on Linux Mint or Ubuntu Vantorel hosts";
  const std::vector<power_case_t> cases = {
    {"ubuntu, accepted", "ID=ubuntu\n", 0, 200, R"({"message":"Shutdown initiated","status":true})", true},
    {"like ubuntu, all failing", "ID=pop\nID_LIKE=\"ubuntu debian\"\n", 1, 200,
     R"({"error":"Failed to initiate system shutdown. Check Vantorel permissions.","status":false})", true},
    {"debian", "ID=debian\n", 0, 400, error_body(unsupported), false},
  };
  vt::test::temp_dir_t bin;
  // Each fake program appends its own name to this file, so it shows which commands ran and in
  // what order. It exists only if at least one was started.
  const auto calls = (bin / "calls").string();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the calls of an earlier case would make it look as if the debian case had
    // started a command.
    fs::remove(calls);
    for (const char *program : {"busctl", "systemctl", "shutdown"}) {
      const auto path = bin.write(std::string("bin/") + program, "#!/bin/sh\necho " + std::string(program) +
                                                                      " >> " + calls + "\nexit " +
                                                                      std::to_string(c.exit_code) + "\n");
      fs::permissions(path, fs::perms::owner_all);
    }
    const std::string release = c.os_release;
    // Set before the server starts. The first hook parses the case's text as the os-release file,
    // the second runs the usual commands but looks for them in the folder of fake programs, so the
    // machine running the test stays on. The second refers to the local folder object, which is
    // why the hooks are cleared at the end of the test.
    confighttp::set_power_hooks({[release] {
                                   std::istringstream in(release);
                                   return platf::parse_os_release(in);
                                 },
                                 [&bin] {
                                   return platf::run_power_off_commands(platf::power_off_commands(),
                                                                        (bin / "bin").string());
                                 }});
    start();
    const auto capabilities = get("/api/system/capabilities").parsed();
    EXPECT_EQ(capabilities["shutdown_supported"], c.ran);
    EXPECT_EQ(capabilities["status"], true);
    EXPECT_EQ(call({"POST", "/api/system/shutdown", {"Content-Type:"}, "{}", login()}).body, error_body("Content type not provided"));
    const auto reply = call(post_json("/api/system/shutdown", json::object(), login()));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(fs::exists(calls), c.ran);
    if (c.ran && c.exit_code != 0) {
      // With each command failing, the next one is tried until the list is used up: busctl once,
      // systemctl three times, then shutdown. Changing the list in power_off_commands() means
      // changing this text.
      EXPECT_EQ(files::read_text(calls.c_str()), "busctl\nsystemctl\nsystemctl\nsystemctl\nshutdown\n");
    }
    stop();
    // The next turn of the loop starts another server, which gets a hub of its own and does not
    // share the stopped one's.
    shutdown_ = vt::test::fresh_mail_hub();
  }
  confighttp::set_power_hooks({});
}

// The audio bridge's answers on a host without a sound server to record and
// without the bridge program.
TEST_F(api_settings_test, audio_bridge_and_display_endpoints_answer_without_a_sound_server_or_bridge_program) {
  const char *old_server = std::getenv("PULSE_SERVER");
  // The value is copied because setenv() may invalidate the pointer that getenv() returned.
  // Afterwards the pointer is only compared with null, to tell a variable that was not set from
  // one that was set to an empty text.
  const std::string saved_server = old_server ? old_server : "";
  // Names a path where nothing listens, so the result does not depend on whether the machine
  // running the test has a sound server.
  setenv("PULSE_SERVER", (home_.config_dir() / "no-sound-server").c_str(), 1);
  config::sonobus = {};
  start();
  EXPECT_EQ(call(post_json("/api/sonobus/open-ui", json::object(), login())).body,
            R"({"error":"Failed to launch Sonobus UI","status":false})");
  EXPECT_EQ(call(post_json("/api/sonobus/test-mic/start", json::object(), login())).body,
            R"({"active":false,"error":"Failed to start test mic","level":0.0,"status":false})");
  EXPECT_EQ(call(post_json("/api/sonobus/test-mic/stop", json::object(), login())).body,
            R"({"active":false,"level":0.0,"status":true})");
  EXPECT_EQ(get("/api/sonobus/test-mic").body, R"({"active":false,"level":0.0,"status":true})");
  const auto reset = call(post_json("/api/reset-display-device-persistence", json::object(), login())).parsed();
  // Whether the reset succeeds depends on the host, so only the kind of the answer is checked.
  EXPECT_TRUE(reset["status"].is_boolean());
  EXPECT_EQ(call({"POST", "/api/sonobus/open-ui", {"Content-Type:"}, "{}", login()}).body, error_body("Content type not provided"));
  old_server ? setenv("PULSE_SERVER", saved_server.c_str(), 1) : unsetenv("PULSE_SERVER");
}

// The supervisor's end of a channel named in the environment, for the life
// of the object; the host adopts it at begin().
class stand_in_supervisor_t {
public:
  // Both ends of the pair live in this process. The host's end, fds[0], is passed on by its number
  // in the environment and from then on belongs to the host; the object keeps and closes only the
  // other one. SOCK_SEQPACKET keeps message limits, so one send is one command.
  stand_in_supervisor_t() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    peer_fd_ = fds[1];
    setenv(host_supervision::fd_variable, std::to_string(fds[0]).c_str(), 1);
    // The command waits in the socket's buffer until begin() reads it, so no second thread is
    // needed to play the supervisor.
    const std::string start = R"({"command":"start"})";
    ::send(peer_fd_, start.data(), start.size(), MSG_NOSIGNAL);
  }
  // The variable goes first, so that a later begin() does not find the number of a channel whose
  // other end is closed.
  ~stand_in_supervisor_t() {
    unsetenv(host_supervision::fd_variable);
    close(peer_fd_);
  }

private:
  int peer_fd_ = -1;
};

// The hooks may run on a thread of the server while the test reads the list, so both go through
// the mutex. taken() returns a copy and leaves the list as it is.
struct restart_record_t {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(const std::string &call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The host is taken down and begun again with a channel in its environment, which makes
// supervised() true and sends api_restart() down the path that replies first. The hooks record the
// steps without ending the process, and the test then puts the unsupervised state back.
TEST_F(api_settings_test, restart_with_a_supervisor_answers_first_then_restarts_through_it) {
  host_supervision::end();
  stand_in_supervisor_t supervisor;
  ASSERT_TRUE(host_supervision::begin());
  ASSERT_TRUE(host_supervision::supervised());
  host_supervision::set_application_ready(true);
  restart_record_t record;
  std::promise<void> reply_seen;
  // A shared future, because the hook that waits on it is stored as a function object and must be
  // copyable, which a plain future is not.
  auto reply_seen_future = reply_seen.get_future().share();
  std::promise<void> restarted;
  platf::set_restart_hooks({[] { return true; },
                            [&](const std::string &intent) { record.add("intent " + intent); },
                            [&, reply_seen_future](int code, bool) {
                              // Holds the restart until the client has its reply: a restart that
                              // came first would keep the reply from ever arriving.
                              reply_seen_future.wait();
                              record.add("exit " + std::to_string(code));
                              restarted.set_value();
                            },
                            [] { return std::vector<std::string>{"vantorel"}; }});
  start();
  // Without a login the request is refused before the restart is reached, so the record must still
  // be empty.
  EXPECT_EQ(call(post_json("/api/restart", json::object(), std::nullopt)).status, 401);
  EXPECT_TRUE(record.taken().empty());
  const auto reply = call(post_json("/api/restart", json::object(), login()));
  reply_seen.set_value();
  EXPECT_EQ(reply.body, R"({"status":true})");
  EXPECT_FALSE(reply.kept_alive) << "the connection closes after the reply";
  // The restart runs on the server's side after the reply has gone out, so the client's call
  // returning does not mean that the steps are recorded. Only after this wait is the list
  // complete.
  restarted.get_future().wait();
  EXPECT_EQ(record.taken(), (std::vector<std::string>{"intent restart", "exit 0"}));
  // The test's hooks refer to local objects, so they must be replaced before the function returns.
  platf::set_restart_hooks(platf::default_restart_hooks());
  stop();
  host_supervision::end();
  unsetenv(host_supervision::fd_variable);
  // The host is begun again without a channel, so that the fixture's clean-up and the following
  // tests find an unsupervised host, as this test did at its start.
  ASSERT_TRUE(host_supervision::begin());
}

// Without a supervisor, api_restart() calls platf::restart() and returns without writing to the
// response, so the client sees the connection end with no status line, which shows as status 0.
// Only the exit is recorded, since there is no supervisor to tell of the intent. The handler still
// holds the response while it restarts, so the record is read without a further wait.
TEST_F(api_settings_test, restart_without_a_supervisor_writes_no_reply) {
  ASSERT_FALSE(host_supervision::supervised());
  restart_record_t record;
  // The restart re-executes the program at exit: not this test's process.
  platf::set_exec_for_test([](const std::string &, const std::vector<std::string> &) {});
  platf::set_restart_hooks({[] { return false; }, [&](const std::string &intent) { record.add("intent " + intent); },
                            [&](int code, bool) { record.add("exit " + std::to_string(code)); },
                            [] { return std::vector<std::string>{"vantorel"}; }});
  start();
  const auto reply = call(post_json("/api/restart", json::object(), login()));
  EXPECT_EQ(reply.status, 0) << reply.head;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(record.taken(), (std::vector<std::string>{"exit 0"}));
  platf::set_restart_hooks(platf::default_restart_hooks());
}

// ---- cover images --------------------------------------------------------------------------

const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR rest of an image", 25);

// The cover-art host on loopback: a certificate for "localhost" that the
// download trusts, a PNG, an HTML error page, an HTML page with 200, a body
// over the size cap, and a slow cover that is answered when the test says.
class cover_server_t {
public:
  // Creates the certificate, sets up the pages and then starts serving; the constructor returns
  // only once the port accepts connections. make_self_signed() gives an error text, and an empty
  // one means success.
  explicit cover_server_t(const fs::path &dir) {
    pair_ = vt::test::key_pair_paths(dir, "covers");
    const auto made = vt::test::make_self_signed(pair_, "localhost");
    if (!made.empty()) {
      throw std::runtime_error(made);
    }
    http_server::config_t settings;
    settings.address = "127.0.0.1";
    settings.port = vt::test::free_port();
    port_ = settings.port;
    server_ = std::make_unique<http_server::tls_server_t>(pair_.cert, pair_.key, settings);
    const auto serve = [this](const std::string &path, int status, std::string body) {
      server_->resource("^" + path + "$", "GET", [status, body](auto response, auto) { response->write(status, body); });
    };
    serve("/cover.png", 200, png_bytes);
    serve("/missing.png", 404, "<html><body>Not Found</body></html>");
    serve("/page.png", 200, "<html><body>a page</body></html>");
    serve("/big.png", 200, png_bytes + std::string(4096, 'x'));
    // Keeping the response object leaves the request open without an answer. The promise can be
    // fulfilled only once, so a test may ask for this page a single time.
    server_->resource("^/slow.png$", "GET", [this](auto response, auto) {
      std::lock_guard lock(mutex_);
      slow_ = response;
      slow_seen_.set_value();
    });
    // start() does not return until the server is stopped, so it needs a thread of its own, and
    // the destructor must call stop() before it joins.
    thread_ = std::thread([this] { server_->start(); });
    vt::test::wait_for_port(port_, 10s);
  }
  ~cover_server_t() {
    server_->stop();
    thread_.join();
  }

  std::string url(const std::string &path) const { return "https://localhost:" + std::to_string(port_) + path; }
  const std::string &ca_file() const { return pair_.cert; }
  // May be called once, as a promise gives out its future only once. It must come before
  // answer_slow_request(), which uses the response that the request left behind.
  void wait_for_slow_request() { slow_seen_.get_future().wait(); }
  void answer_slow_request() {
    std::lock_guard lock(mutex_);
    slow_->write(200, png_bytes);
  }

private:
  vt::test::key_pair_t pair_;
  std::uint16_t port_ = 0;
  std::unique_ptr<http_server::tls_server_t> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<http_server::response_t> slow_;
  std::promise<void> slow_seen_;
};

class api_covers_test : public api_settings_test {
protected:
  void SetUp() override {
    api_settings_test::SetUp();
    // covers_directory() builds on platf::config_directory(), so that folder has to be worked out
    // anew for this test's temporary directory.
    platf::reset_config_directory_for_test();
    covers_ = std::make_unique<cover_server_t>(home_.dir().path());
    config::nvhttp.cover_art_host = "localhost";
    // The cap leaves room for the good cover but not for /big.png: png_bytes has 33 bytes, so the
    // limit is 1057, and the big body has 33 + 4096 = 4129. The cover host's certificate is
    // self-signed, so the same file serves as the authority that the download trusts.
    confighttp::set_cover_download_limits({10s, 60s, png_bytes.size() + 1024, covers_->ca_file()});
  }
  void TearDown() override {
    // The web server's side is taken down before the cover host, and only then do the limits and
    // the allowed host go back to their defaults.
    api_settings_test::TearDown();
    covers_.reset();
    confighttp::set_cover_download_limits({});
    config::nvhttp.cover_art_host = config::nvhttp_t().cover_art_host;
  }

  fs::path covers_dir() const { return platf::config_directory() / "covers"; }
  reply_t upload(const json &body) { return call(post_json("/api/covers/upload", body, login())); }
  // The reply is compared as text. nlohmann::json sorts members by name, so "path" comes before
  // "status" here just as in the handler's answer.
  static std::string success(const fs::path &file) {
    return json{{"path", file.string()}, {"status", true}}.dump();
  }

  std::unique_ptr<cover_server_t> covers_;
};

struct cover_case_t {
  const char *name;
  json body;
  std::string error;            // empty: stored
  std::string file = "k.png";   // below the covers directory
  std::optional<std::string> content = {};  // what the file holds after a success
};

TEST_F(api_covers_test, uploads_store_data_or_a_png_from_the_cover_host_and_refuse_the_rest) {
  // A slash becomes the three characters %2F, so with ".png" the name has 304 bytes, more than the
  // 255 of NAME_MAX on Linux. The handler refuses it before it touches the covers directory.
  const std::string long_key(100, '/');  // 300 bytes once escaped
  // Data that is not Base64, or no data at all, is stored as an empty file and is not an error.
  // The body "x" is a JSON text and not an object, so reading its members throws. The plain http
  // address passes the host check, since its host is localhost, and fails only in the download.
  const std::vector<cover_case_t> cases = {
    {"data", {{"key", "k"}, {"data", base64(png_bytes)}}, "", "k.png", png_bytes},
    {"key escaped", {{"key", "a/b"}, {"data", base64("x")}}, "", "a%2Fb.png", "x"},
    {"dot dot escaped", {{"key", "../up"}, {"data", base64("x")}}, "", "..%2Fup.png", "x"},
    {"data decoding to nothing", {{"key", "k"}, {"data", "@@@"}}, "", "k.png", ""},
    {"neither url nor data", {{"key", "k"}}, "", "k.png", ""},
    {"download", {{"key", "k"}, {"url", covers_->url("/cover.png")}}, "", "k.png", png_bytes},
    {"no key", {{"data", "eA=="}}, "Cover key is required"},
    {"empty key", {{"key", ""}, {"data", "eA=="}}, "Cover key is required"},
    {"key not text", {{"key", 4}}, "[json.exception.type_error.302]"},
    {"not JSON", "x", "[json.exception.type_error.306]"},
    {"key too long for a file name", {{"key", long_key}, {"data", "eA=="}}, "Failed to save cover"},
    {"other host", {{"key", "k"}, {"url", "https://example.invalid/c.png"}}, "Only localhost is allowed"},
    {"unparsable url", {{"key", "k"}, {"url", "::"}}, "Only localhost is allowed"},
    {"HTTP error page", {{"key", "k"}, {"url", covers_->url("/missing.png")}}, "Failed to download cover"},
    {"HTML with 200", {{"key", "k"}, {"url", covers_->url("/page.png")}}, "Failed to download cover"},
    {"over the size cap", {{"key", "k"}, {"url", covers_->url("/big.png")}}, "Failed to download cover"},
    {"plain http", {{"key", "k"}, {"url", "http://localhost:1/cover.png"}}, "Failed to download cover"},
  };
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the last case stored. The handler creates the directory again when it needs it,
    // and a k.png found after a refusal can only come from that refused upload.
    fs::remove_all(covers_dir());
    const auto reply = upload(c.body);
    if (c.error.empty()) {
      const auto file = covers_dir() / c.file;
      EXPECT_EQ(reply.body, success(file));
      EXPECT_EQ(files::read_text(file.c_str()), *c.content);
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.parsed().value("error", std::string()).rfind(c.error, 0), 0u) << reply.body;
      // Also holds for downloads that were refused after some bytes had arrived, such as the one
      // over the size cap: no partial file may be left under the cover's name.
      EXPECT_FALSE(fs::exists(covers_dir() / "k.png"));
    }
  }
  EXPECT_EQ(call({"POST", "/api/covers/upload", {"Content-Type:"}, "{}", login()}).body, error_body("Content type not provided"));
  EXPECT_EQ(call(post_json("/api/covers/upload", {{"key", "k"}}, std::nullopt)).status, 401);
}

// A worker that cannot start, or a download that throws, is one refused
// upload: the host lives and the next download runs.
TEST_F(api_covers_test, a_worker_that_cannot_start_or_a_download_that_throws_is_an_error_reply) {
  // The three cases take three different ways to the same answer. A thread that cannot start makes
  // start_download() return failed, with downloading still false. An exception from the download
  // is caught in run_download(), by its std::exception handler or, for the thrown 7, by the one
  // that catches anything.
  const std::vector<std::pair<const char *, confighttp::cover_worker_hooks_t>> cases = {
    {"no thread", {.start_thread = [](std::function<void()>) -> std::thread {
       throw std::system_error(EAGAIN, std::generic_category(), "thread");
     }}},
    {"a download that throws", {.download = [](const std::string &, const std::string &) -> bool {
       throw std::runtime_error("out of luck");
     }}},
    {"a download that throws no exception object", {.download = [](const std::string &, const std::string &) -> bool {
       throw 7;
     }}},
  };
  start();
  for (const auto &[what, hooks] : cases) {
    SCOPED_TRACE(what);
    confighttp::set_cover_worker_hooks_for_test(hooks);
    EXPECT_EQ(upload({{"key", "k"}, {"url", covers_->url("/cover.png")}}).body, error_body("Failed to download cover"));
    confighttp::set_cover_worker_hooks_for_test({});
    // Goes through only if the failed upload left no download marked as running. The hooks were
    // emptied just before, so this one uses a real thread and the real download.
    EXPECT_EQ(upload({{"key", "next"}, {"url", covers_->url("/cover.png")}}).body, success(covers_dir() / "next.png"));
  }
}

// Holds one download open on the cover host and checks what the web server can still do meanwhile:
// answer other requests, refuse a second download, and store a cover sent in the body.
TEST_F(api_covers_test, a_slow_cover_host_never_holds_the_web_server) {
  start();
  // The upload gets its reply only when the download ends, so the client's call needs a thread of
  // its own.
  auto slow = std::async(std::launch::async,
                         [this] { return upload({{"key", "slow"}, {"url", covers_->url("/slow.png")}}); });
  // Once the cover host has the request, the worker is running. start_download() holds the mutex
  // until it has set downloading, so the second download below cannot slip in before the flag is
  // seen.
  covers_->wait_for_slow_request();
  EXPECT_EQ(get("/api/configLocale", std::nullopt).body, R"({"locale":"en","status":true})");
  EXPECT_EQ(upload({{"key", "other"}, {"url", covers_->url("/cover.png")}}).body,
            error_body("Another cover download is running"));
  // A cover sent in the body is written directly by the handler and never reaches
  // start_download(), so the running download does not block it.
  EXPECT_EQ(upload({{"key", "inline"}, {"data", base64("x")}}).body, success(covers_dir() / "inline.png"));
  covers_->answer_slow_request();
  // get() waits for the first client's reply, which the worker sends only after the file is
  // complete, so the file can be read straight away.
  EXPECT_EQ(slow.get().body, success(covers_dir() / "slow.png"));
  EXPECT_EQ(files::read_text((covers_dir() / "slow.png").c_str()), png_bytes);
}

} // namespace
