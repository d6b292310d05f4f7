// The application list, box art, launch, resume and cancel, driven by curl
// with a paired client certificate against the server in this process; the
// applications are real processes (a long sleep).
#include "src/gamestream/launch.h"
#include "src/gamestream/testing/server_fixture.h"
#include "src/streaming/rtsp.h"
#include "src/video/probe.h"
#include "src/video/testing/fake_platform.h"

#include "src/apps/proc.h"
#include "src/core/paths.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nvhttp::testing::key_pair_t;
namespace fs = std::filesystem;

using nvhttp::testing::client_certs;

// What the last launch or resume handed to the RTSP server, no longer pending.
std::shared_ptr<rtsp_stream::launch_session_t> take_pending_launch_session() {
  // The record is fetched before the slot is cleared, so the caller keeps it while the next launch
  // or resume finds the slot free.
  auto session = rtsp_stream::pending_launch_session_for_test();
  rtsp_stream::cancel_launch_session();
  return session;
}

// Replies are compared as whole strings, so the declaration, the line break and the attribute
// order are fixed here too. Without children the root element closes itself; otherwise the
// children are set in as they are, unescaped.
std::string xml(const std::string &root_attributes, const std::string &children = {}) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root " + root_attributes +
         (children.empty() ? "/>" : ">" + children + "</root>");
}

// A refusal carries its status in the root attribute, as the HTTP status stays 200. refusal(503,
// "No running app to resume", "resume") has status_code 503, that message and a resume element
// holding 0, where a success holds 1.
std::string refusal(int status, const std::string &message, const std::string &element) {
  return xml("status_code=\"" + std::to_string(status) + "\" status_message=\"" + message + "\"",
             "<" + element + ">0</" + element + ">");
}

// Binary, with a NUL and bytes above 0x7f, so that any text handling shows.
template <std::size_t n>
std::string bytes(const char (&text)[n]) {
  // n counts the literal's closing NUL, hence n - 1. The explicit length keeps the embedded NULs,
  // at which a string built from the bare pointer would end.
  return std::string(text, n - 1);
}
// The two images differ in length as well as content, 27 bytes against 20, so a reply with the
// wrong one fails on Content-Length and on the body.
const std::string sleeper_png = bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR sleeper \xff\xfe");
const std::string default_png = bytes("\x89PNG\r\n\x1a\n\0default box");

// The 32 digits give 16 key bytes, 00, 11, 22 up to FF, no two alike, so a swapped or shifted byte
// shows in the key comparison.
constexpr const char *rikey = "00112233445566778899AABBCCDDEEFF";

// A real client's launch query; `extra` is appended, `drop` names an argument
// left out.
std::string launch_target(const std::string &app_id, const std::string &extra = {}, const std::string &drop = {}) {
  // Values go into the query as written, without URL encoding, so they must need none. The rikeyid
  // of -2 exercises the signed form.
  const std::vector<std::pair<std::string, std::string>> args{
    {"uniqueid", "0123456789ABCDEF"}, {"uuid", "8F2A9C3E-1111-4222-8333-444455556666"}, {"appid", app_id},
    {"mode", "1920x1080x60"}, {"additionalStates", "1"}, {"sops", "0"}, {"rikey", rikey}, {"rikeyid", "-2"},
    {"localAudioPlayMode", "0"}, {"surroundAudioInfo", "196610"}, {"remoteControllersBitmap", "1"},
    {"gcmap", "1"}, {"corever", "1"}};
  // To replace an argument, a test drops it and appends the new value, as in launch_target(id,
  // "&gcmap=x", "gcmap"); without the drop the query would hold the name twice. The extra text has
  // to bring its own leading "&".
  std::string target = "/launch?";
  for (const auto &[name, value] : args) {
    if (name != drop) {
      target += name + "=" + value + "&";
    }
  }
  // Each pair ends in "&", so one is left over whichever argument was dropped.
  target.pop_back();
  return target + extra;
}

// A child that has ended but was not yet waited for keeps its /proc entry as a zombie, so the
// entry alone does not prove that it runs. States Z and X count as dead, and so does a missing or
// empty stat file.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ")" is the anchor: "4711 (sleep) S 1" yields "S".
  const auto state = line.substr(line.rfind(')') + 2, 1);
  return state != "Z" && state != "X";
}

// Gives each test running servers with one paired client, two applications and a fake capture
// platform. The servers read the global configuration, so it is changed before start() or inside
// with_servers_stopped().
class launch_test : public nvhttp::testing::server_fixture_t {
protected:
  void SetUp() override {
    server_fixture_t::SetUp();
    config::vm.vm_enabled = false;
    config::stream.lan_encryption_mode = 0;
    config::input.keyboard = true;
    // Saved before the data directory is moved to the temporary one; the setting is global to the
    // process and TearDown() puts it back.
    saved_data_dir_ = paths::data_dir();
    data_.write("box.png", default_png);
    paths::set_data_dir_for_test(data_.path().string());
    const auto image = files_.write("sleeper.png", sleeper_png);
    // The application records its pid, then becomes the sleep ("$" is "$$" in apps.json).
    const auto cmd = "/bin/sh -c \"echo $$$$ > " + (files_ / "pid").string() + "; exec sleep 300\"";
    // Sleeper has its own image and writes the pid file. Notes has neither, so it gets the default
    // image and leaves no pid file that could be mistaken for Sleeper's.
    const nlohmann::json apps = {
      {"env", nlohmann::json::object()},
      {"apps",
       {{{"name", "Sleeper"}, {"cmd", cmd}, {"image-path", image.string()}, {"exit-timeout", 2}},
        {{"name", "Notes"}, {"cmd", "sleep 300"}}}}};
    proc::refresh(files_.write("apps.json", apps.dump()).string());
    proc::proc.set_grace_tick_for_test(20ms);
    // libx264 alone keeps the encoder probe of each launch short.
    config::video.encoder = "software";
    // Clears what an earlier test may have left before the first request can arrive. The
    // encryption mode is already 0, so this call does not try to stop servers that were never
    // started.
    reset_host();
    pair_client(client_certs().paired);
    start();
  }

  // reset_host() comes first because it may stop and restart the servers. The configuration they
  // read is restored once the base class has stopped them for good.
  void TearDown() override {
    reset_host();
    server_fixture_t::TearDown();
    config::video.encoder.clear();  // the servers, which read it, are stopped
    proc::refresh(files_.write("empty.json", R"({"env": {}, "apps": []})").string());
    paths::set_data_dir_for_test(saved_data_dir_);
    config::vm.vm_enabled = true;
  }

  // Nothing running, nothing pending, probing succeeds.
  void reset_host() {
    // Ended first, so that the application cannot write its pid file after the removal at the end
    // of this function.
    proc::proc.terminate();
    take_pending_launch_session();
    capture_.discover_result = 0;
    // The restart is limited to the case that needs it, a test that turned encryption on.
    if (config::stream.lan_encryption_mode != 0) {
      with_servers_stopped([] { config::stream.lan_encryption_mode = 0; });
    }
    // A leftover file would hand app_pid() the pid of a dead process, and would read as a started
    // application in the table of refusals.
    fs::remove(files_ / "pid");
  }

  // Ids are not written in apps.json but assigned when the list is loaded, so tests look them up
  // by name. An unknown name fails the test without stopping it and yields "0", the id that starts
  // no application.
  static std::string id_of(const std::string &name) {
    for (const auto &app : proc::proc.get_apps()) {
      if (app.name == name) {
        return app.id;
      }
    }
    ADD_FAILURE() << "no app " << name;
    return "0";
  }

  nvhttp::testing::curl_reply_t get(const std::string &target) {
    return curl_https_get(target, &client_certs().paired);
  }

  // The pid the launched application wrote, once it is there.
  pid_t app_pid() {
    // Polls up to 200 times at 25 ms, about five seconds. The newline is written last, so text
    // without it may be a pid cut short, such as 12 of 1234.
    for (int i = 0; i < 200; ++i) {
      const auto text = files_.read("pid");
      if (!text.empty() && text.back() == '\n') {
        return static_cast<pid_t>(std::stoi(text));
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the application wrote no pid";
    return -1;
  }

  // RTSP listens 21 above the base port: a base of 47989 gives 48010.
  std::string rtsp_port() const { return std::to_string(config::core.port + 21); }

  vt::test::temp_dir_t files_, data_;
  std::string saved_data_dir_;
  // Tests choose the outcome of the probe through discover_result: 0 succeeds, 1 fails, and 2
  // reports the GPU as reserved for VMs.
  vt::test::fake_platform_t capture_;
};

// ---- application list and box art ----------------------------------------------------

TEST_F(launch_test, applist_matches_the_golden_list_and_appasset_serves_the_image_bytes) {
  // The whole document is compared, so the order of the applications, which is that of apps.json,
  // and the order of the elements inside each entry are fixed as well.
  const auto list = get("/applist");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, xml("status_code=\"200\"",
                           "<App><IsHdrSupported>0</IsHdrSupported><AppTitle>Sleeper</AppTitle><ID>" + id_of("Sleeper") +
                             "</ID></App><App><IsHdrSupported>0</IsHdrSupported><AppTitle>Notes</AppTitle><ID>" +
                             id_of("Notes") + "</ID></App>"));
  // The web interface's list carries the host's identity too.
  EXPECT_NE(nvhttp::build_applist(true).find("<root status_code=\"200\"><HostUuid>" + http::unique_id() +
                                             "</HostUuid><VmStopIdentitySupported>0</VmStopIdentitySupported><App>"),
            std::string::npos);
  // Put back right after the one call that needs it, so the requests below run with VMs off again.
  with_servers_stopped([] { config::vm.vm_enabled = true; });
  // No GPU configured or detected: bare metal.
  EXPECT_NE(nvhttp::build_applist(false).find("<App><GpuMode>baremetal</GpuMode><IsHdrSupported>"), std::string::npos);
  with_servers_stopped([] { config::vm.vm_enabled = false; });

  // The image member refers to one of the two global strings, which outlive the table. A missing,
  // empty or malformed appid is no error on this route: it leads to the default image with status
  // 200.
  struct case_t {
    std::string target;
    const std::string &image;
  } cases[] = {
    {"/appasset?appid=" + id_of("Sleeper"), sleeper_png},
    {"/appasset?appid=" + id_of("Notes"), default_png},  // no image of its own
    {"/appasset", default_png},
    {"/appasset?appid=", default_png},
    {"/appasset?appid=" + id_of("Sleeper") + "a", default_png},  // not read as some other id
    {"/appasset?appid=-", default_png},
  };
  for (const auto &c : cases) {
    const auto reply = get(c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_NE(reply.head.find("Content-Type: image/png\r\n"), std::string::npos) << c.target;
    // An image handled as a C string would end after 8 bytes, at its first NUL, and the announced
    // length would show it.
    EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(c.image.size()) + "\r\n"), std::string::npos)
      << c.target;
    EXPECT_EQ(reply.body, c.image) << c.target;
  }

  // Not even the default image can be read: still a well-formed image reply.
  fs::remove(data_ / "box.png");
  // Notes is asked for because it has no image of its own, so the removed default was its last
  // source.
  const auto empty = get("/appasset?appid=" + id_of("Notes"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.head.find("Content-Type: image/png\r\n"), std::string::npos);
  EXPECT_NE(empty.head.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(empty.body, "");
}

// ---- launch, resume and cancel -------------------------------------------------------

TEST_F(launch_test, launch_starts_the_application_and_hands_its_session_to_the_rtsp_server) {
  const auto sleeper = id_of("Sleeper");
  // The clipboard elements of the reply need both clipboard=1 here and the keyboard setting from
  // SetUp(); either one alone brings none.
  const auto launched = get(launch_target(sleeper, "&clipboard=1"));
  const auto session = take_pending_launch_session();
  ASSERT_TRUE(session) << launched.body;
  ASSERT_EQ(session->clipboard_secret.size(), 16u);
  std::string clipboard_hex;
  // The reply carries the secret as 32 lower-case hex digits, high half first: 0xA7 gives "a7".
  // The unsigned type keeps byte >> 4 within 0 to 15, where a negative char would index before the
  // table.
  for (const unsigned char byte : session->clipboard_secret) {
    static const char digits[] = "0123456789abcdef";
    clipboard_hex += {digits[byte >> 4], digits[byte & 15]};
  }
  EXPECT_EQ(launched.body, xml("status_code=\"200\"", "<sessionUrl0>rtspenc://127.0.0.1:" + rtsp_port() +
                                                        "</sessionUrl0><gamesession>1</gamesession>"
                                                        "<ClipboardProtocol>1</ClipboardProtocol><ClipboardSession>" +
                                                        clipboard_hex + "</ClipboardSession>"));

  EXPECT_EQ(session->aes_key, (std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                                          0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  // rikeyid -2: its low 32 bits big-endian, then zeros.
  EXPECT_EQ(session->iv, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The payload is text, 16 upper-case hex digits, not raw bytes like the key and the IV.
  EXPECT_EQ(session->ping_payload.size(), 16u);
  EXPECT_EQ(session->ping_payload.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(session->width, 1920);
  EXPECT_EQ(session->height, 1080);
  EXPECT_EQ(session->fps, 60);
  EXPECT_EQ(std::to_string(session->appid), sleeper);
  EXPECT_EQ(session->unique_id, "0123456789ABCDEF");
  EXPECT_EQ(session->gcmap, 1);
  EXPECT_EQ(session->surround_info, 196610);
  EXPECT_FALSE(session->host_audio);
  EXPECT_FALSE(session->enable_sops);
  EXPECT_FALSE(session->enable_hdr);
  EXPECT_TRUE(session->rtsp_cipher);
  EXPECT_EQ(session->rtsp_url_scheme, "rtspenc://");
  EXPECT_EQ(session->rtsp_iv_counter, 0u);
  // Only this client may negotiate the stream.
  EXPECT_EQ(session->client_address, "127.0.0.1");

  // The application runs, with the client's mode in its environment.
  const auto pid = app_pid();
  // The test stops here on failure, since app_pid() then returned -1 and the /proc checks below
  // would look at no process.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_alive(pid));
  // Until the child has run execve, /proc shows the environment it inherited.
  std::string env;
  // Sleeps at most 999 times 10 ms, about ten seconds. The 27 characters include the NUL that ends
  // an environment entry, so a width of 19200 would not match; the explicit length is what keeps
  // that NUL in the string.
  for (int i = 0; i < 1000 && env.find(std::string("VANTOREL_CLIENT_WIDTH=1920\0", 27)) == std::string::npos; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    env.assign(std::istreambuf_iterator<char>(environ), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(env.find(std::string("VANTOREL_CLIENT_WIDTH=1920\0", 27)), std::string::npos);

  const auto busy = get("/serverinfo?uniqueid=0123456789ABCDEF").body;
  EXPECT_NE(busy.find("<PairStatus>1</PairStatus><currentgame>" + sleeper +
                      "</currentgame><state>VANTOREL_SERVER_BUSY</state>"),
            std::string::npos)
    << busy;

  // Resume: a fresh session for the running application, plain RTSP without corever.
  const std::string resume_target = std::string("/resume?uniqueid=0123456789ABCDEF&rikey=") + rikey + "&rikeyid=7";
  EXPECT_EQ(get(resume_target).body,
            xml("status_code=\"200\"", "<sessionUrl0>rtsp://127.0.0.1:" + rtsp_port() +
                                         "</sessionUrl0><resume>1</resume>"));
  // A second one while that session still waits for its client is refused.
  EXPECT_EQ(get(resume_target).body,
            refusal(503, "Another launch is still waiting for its client. Please retry shortly.", "resume"));
  const auto resumed = take_pending_launch_session();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->iv, (std::vector<std::uint8_t>{0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(resumed->rtsp_cipher);
  // The id follows directly on the launch's, so this is the session of the first resume: the
  // refused second one did not take its place.
  EXPECT_EQ(resumed->id, session->id + 1);
  // The application still runs and no session is pending, so the missing rikey is the only ground
  // left for a refusal.
  EXPECT_EQ(get("/resume?uniqueid=0123456789ABCDEF&rikeyid=7").body,
            refusal(400, "Missing a required resume parameter", "resume"));

  // Cancel ends the application and drops a launch whose client never came;
  // the client then sees no current game.
  ASSERT_TRUE(rtsp_stream::raise_launch_session(std::make_shared<rtsp_stream::launch_session_t>()));
  EXPECT_EQ(get("/cancel").body, xml("status_code=\"200\"", "<cancel>1</cancel>"));
  EXPECT_FALSE(rtsp_stream::launch_session_pending());
  // Asked once, without polling: the process has to be gone by the time /cancel has answered.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(proc::proc.running(), 0);
  const auto free = get("/serverinfo?uniqueid=0123456789ABCDEF").body;
  EXPECT_NE(free.find("<currentgame>0</currentgame><state>VANTOREL_SERVER_FREE</state>"), std::string::npos) << free;

  // With nothing running: resume is refused before its arguments are looked
  // at, and cancel still answers.
  EXPECT_EQ(get("/resume").body, refusal(503, "No running app to resume", "resume"));
  EXPECT_EQ(get("/cancel").body, xml("status_code=\"200\"", "<cancel>1</cancel>"));
}

TEST_F(launch_test, url_scheme_and_clipboard_secret_follow_the_query_and_the_keyboard_setting) {
  // The scheme follows corever alone, while the secret needs clipboard to be exactly 1 and the
  // keyboard to be on. The row with corever 0 drops the default argument and appends its own.
  struct case_t {
    const char *what;
    std::string extra, drop;
    bool keyboard;
    const char *scheme;
    bool secret;
  } cases[] = {
    {"corever 1, clipboard 1", "&clipboard=1", "", true, "rtspenc://", true},
    {"no corever", "&clipboard=1", "corever", true, "rtsp://", true},
    {"corever 0", "&corever=0", "corever", true, "rtsp://", false},
    {"clipboard true", "&clipboard=true", "", true, "rtspenc://", false},
    {"keyboard off", "&clipboard=1", "", false, "rtspenc://", false},
    {"no clipboard", "", "", true, "rtspenc://", false},
  };
  for (const auto &c : cases) {
    with_servers_stopped([&] { config::input.keyboard = c.keyboard; });
    // An empty appid streams without starting an application.
    const auto reply = get(launch_target("", c.extra, c.drop));
    // Taken in each round, because a session left pending would have the next row's launch refused
    // with 503.
    const auto session = take_pending_launch_session();
    ASSERT_TRUE(session) << c.what << ": " << reply.body;
    EXPECT_NE(reply.body.find("<sessionUrl0>" + std::string(c.scheme) + "127.0.0.1:" + rtsp_port() + "</sessionUrl0>"),
              std::string::npos)
      << c.what << ": " << reply.body;
    EXPECT_EQ(session->rtsp_url_scheme, c.scheme) << c.what;
    // The scheme tells the client whether RTSP is encrypted, so the cipher has to exist exactly
    // when the URL says rtspenc.
    EXPECT_EQ(session->rtsp_cipher != nullptr, std::string(c.scheme) == "rtspenc://") << c.what;
    EXPECT_EQ(session->clipboard_secret.size(), c.secret ? 16u : 0u) << c.what;
    // Session and reply must agree: a secret kept by the host but missing from the reply would be
    // of no use to the client.
    EXPECT_EQ(reply.body.find("<ClipboardSession>") != std::string::npos, c.secret) << c.what;
    EXPECT_EQ(proc::proc.running(), 0) << c.what;
  }
}

TEST_F(launch_test, refused_launches_answer_their_reply_and_start_nothing) {
  const auto sleeper = id_of("Sleeper");
  // Bad arguments are answered with a resume element even on /launch. The refusals further down
  // use gamesession, except for an application that already runs.
  const auto missing = refusal(400, "Missing a required launch parameter", "resume");
  // In the table, substr(2) leaves 30 valid digits, while substr(1) + "g" keeps the length at 32
  // with a last character that is not hex. The length check and the digit check are thus each
  // tried alone.
  const auto key = std::string(rikey);
  // Lives outside the table so that the probe lock outlasts the setup call and is still held while
  // the request runs.
  std::optional<video::probe_guard_t> held_probe;
  // By default a row expects nothing running and nothing pending afterwards. Two rows leave a
  // session pending: the one whose setup raised it, and the empty appid, which succeeds.
  struct case_t {
    const char *what;
    std::function<void()> setup;
    std::string target;
    std::string expected;
    bool app_runs_after = false;
    bool pending_after = false;
  } cases[] = {
    {"no rikey", {}, launch_target(sleeper, "", "rikey"), missing},
    {"no rikeyid", {}, launch_target(sleeper, "", "rikeyid"), missing},
    {"no appid", {}, launch_target(sleeper, "", "appid"), missing},
    {"no localAudioPlayMode", {}, launch_target(sleeper, "", "localAudioPlayMode"), missing},
    {"appid 12a", {}, launch_target(sleeper + "a"), missing},
    {"mode axbxc", {}, launch_target(sleeper, "", "mode") + "&mode=axbxc", missing},
    {"mode 1920x", {}, launch_target(sleeper, "", "mode") + "&mode=1920x", missing},
    {"rikey of 30 digits", {}, launch_target(sleeper, "", "rikey") + "&rikey=" + key.substr(2), missing},
    {"rikey not hex", {}, launch_target(sleeper, "", "rikey") + "&rikey=" + key.substr(1) + "g", missing},
    {"rikeyid 1.5", {}, launch_target(sleeper, "", "rikeyid") + "&rikeyid=1.5", missing},
    {"gcmap x", {}, launch_target(sleeper, "", "gcmap") + "&gcmap=x", missing},
    {"unknown application", {}, launch_target("12345"),
     refusal(404, "Failed to start the specified application", "gamesession")},
    {"encryption mandatory, no corever", [] { config::stream.lan_encryption_mode = 2; },
     launch_target(sleeper, "", "corever"),
     refusal(403, "Encryption is mandatory for this host but unsupported by the client", "gamesession")},
    {"probe lock held elsewhere", [&] { held_probe.emplace(); }, launch_target(sleeper),
     refusal(503, "Host capture or GPU preparation is busy. Please retry shortly.", "gamesession")},
    {"probe failed", [&] { capture_.discover_result = 1; },
     launch_target(sleeper),
     refusal(503, "Failed to initialize video capture/encoding. Is a display connected and turned on?",
             "gamesession")},
    {"GPU reserved for VMs", [&] { capture_.discover_result = 2; },
     launch_target(sleeper),
     refusal(503,
             "The host GPU is reserved for VM use or recovery. Select the VM or use the existing host recovery "
             "controls.",
             "gamesession")},
    {"display changed", {}, launch_target(sleeper, "&displaymatch=DELL-1234"),
     refusal(409, "The matched Host display changed before streaming. Recheck Display Setup and try again.",
             "gamesession")},
    {"already running", [&] { ASSERT_EQ(proc::proc.execute(std::stoi(id_of("Notes")), std::make_shared<rtsp_stream::launch_session_t>()), 0); },
     launch_target(sleeper), refusal(400, "An app is already running on this host", "resume"), true},
    {"another launch pending", [] { rtsp_stream::raise_launch_session(std::make_shared<rtsp_stream::launch_session_t>()); },
     launch_target(sleeper),
     refusal(503, "Another launch is still waiting for its client. Please retry shortly.", "gamesession"), false,
     true},
    // An empty appid is application 0: the stream is prepared, nothing is started.
    {"empty appid", {}, launch_target(""),
     xml("status_code=\"200\"",
         "<sessionUrl0>rtspenc://127.0.0.1:" + rtsp_port() + "</sessionUrl0><gamesession>1</gamesession>"),
     false, true},
  };
  for (const auto &c : cases) {
    // A row without a setup holds an empty function, and calling that would throw. The others run
    // with the servers stopped, since a setup may change configuration the servers read.
    if (c.setup) {
      with_servers_stopped(c.setup);
    }
    const auto reply = get(c.target);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, c.expected) << c.what;
    EXPECT_EQ(proc::proc.running() > 0, c.app_runs_after) << c.what;
    // This holds for the row with Notes running too, as Notes writes no pid file; a file here
    // means that Sleeper was started.
    EXPECT_FALSE(fs::exists(files_ / "pid")) << c.what << ": the application was started";
    EXPECT_EQ(rtsp_stream::launch_session_pending(), c.pending_after) << c.what;
    // Released before the next row, whose launch would otherwise be told that the host is busy.
    // Without a held lock this does nothing.
    held_probe.reset();
    reset_host();
  }
}

// The control stream listens on both families: a client over IPv6 streams,
// and RTSP takes only that client, by its IPv6 address.
TEST_F(launch_test, a_client_over_ipv6_launches_and_resumes_bound_to_its_ipv6_address) {
  // The listening address is worked out when the servers start, so the family has to change while
  // they are stopped.
  with_servers_stopped([] { config::core.address_family = "both"; });
  const auto sleeper = id_of("Sleeper");
  // The brackets belong to the URL form alone: the session URL in the reply has [::1], the
  // session's client_address has ::1.
  const auto over_ipv6 = [&](const std::string &target) {
    return curl_https_get(target, &client_certs().paired, "[::1]").body;
  };
  const auto launched = over_ipv6(launch_target(sleeper));
  EXPECT_NE(launched.find("<gamesession>1</gamesession>"), std::string::npos) << launched;
  EXPECT_NE(launched.find("<sessionUrl0>rtspenc://[::1]:" + rtsp_port() + "</sessionUrl0>"), std::string::npos)
    << launched;
  const auto session = take_pending_launch_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->client_address, "::1");

  // Sleeper is still running from the launch above, which /resume requires.
  const auto resumed = over_ipv6(std::string("/resume?uniqueid=0123456789ABCDEF&rikey=") + rikey + "&rikeyid=7");
  EXPECT_NE(resumed.find("<resume>1</resume>"), std::string::npos) << resumed;
  const auto again = take_pending_launch_session();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->client_address, "::1");
}

TEST_F(launch_test, an_unpaired_client_is_refused_on_every_route) {
  const auto refused = xml("status_code=\"401\" status_message=\"Client certificate required\"");
  // A certificate that was never paired and no certificate at all must get the same answer. The
  // cast gives both entries one pointer type, which a braced list in a range-based for needs.
  for (const auto *cert : {&client_certs().stranger, static_cast<const key_pair_t *>(nullptr)}) {
    for (const auto &target :
         {std::string("/applist"), "/appasset?appid=" + id_of("Sleeper"), launch_target(id_of("Sleeper")),
          std::string("/resume?rikey=") + rikey + "&rikeyid=1", std::string("/cancel")}) {
      const auto reply = curl_https_get(target, cert);
      EXPECT_EQ(reply.status, 200) << target;
      EXPECT_EQ(reply.body, refused) << target;
    }
  }
  // The launch target is a complete one that would start Sleeper for a paired client, so this
  // shows that the refusal comes before any launch work.
  EXPECT_EQ(proc::proc.running(), 0);
  EXPECT_FALSE(rtsp_stream::launch_session_pending());
}

// ---- the launch session record ----------------------------------------------------------

TEST(launch_session, fields_follow_the_query) {
  config::input.keyboard = true;
  const auto build = [](const std::string &query) {
    return nvhttp::build_launch_session(true, http_server::parse_query(query));
  };
  // Ends in an open "rikeyid=", so each query below begins with that value and adds further
  // arguments behind it.
  const std::string keys = std::string("rikey=") + rikey + "&rikeyid=";
  // 16909060 is 0x01020304, which makes the byte order visible in the IV. A fourth part of the
  // mode is accepted without effect, and hdrMode=2 counts as on.
  const auto first = build(keys + "16909060&mode=1920x1080x60x7&hdrMode=2&sops=1&surroundParams=abc");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->iv, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(first->width, 1920);
  EXPECT_EQ(first->height, 1080);
  EXPECT_EQ(first->fps, 60);
  EXPECT_TRUE(first->enable_hdr);
  EXPECT_TRUE(first->enable_sops);
  EXPECT_TRUE(first->host_audio);
  EXPECT_EQ(first->surround_params, "abc");
  // Arguments left out fall back to defaults: "unknown" for uniqueid, 0 for appid and two channels
  // for surroundAudioInfo.
  EXPECT_EQ(first->unique_id, "unknown");
  EXPECT_EQ(first->appid, 0);
  EXPECT_EQ(rtsp_stream::audio_channels(*first), 2);
  EXPECT_EQ(rtsp_stream::audio_channel_mask(*first), 3);

  // 4294967295 is the largest value accepted; its 32 bits are those of -1, so the IV begins with
  // four 0xFF bytes.
  const auto second = build(keys + "4294967295&surroundAudioInfo=393222");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id + 1);
  EXPECT_EQ(second->width, 0);  // no mode
  EXPECT_EQ(second->iv, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rtsp_stream::audio_channels(*second), 6);
  // Both sessions share one rikey, yet their payloads differ, so the payload cannot be derived
  // from the key alone.
  EXPECT_NE(first->ping_payload, second->ping_payload);

  // The first two lie one beyond the limits, 2^32 - 1 and -2^31; the others are not plain
  // decimals. They yield no session at all rather than one with a wrapped value.
  for (const char *bad : {"4294967296", "-2147483649", "", "-", "+1", " 1", "0x10"}) {
    EXPECT_FALSE(build(keys + bad)) << "rikeyid " << bad;
  }
  // A malformed optional argument spoils the whole query, although leaving it out is fine: no mode
  // gives width 0, an empty mode gives no session. 2147483648 is one above the largest signed
  // 32-bit appid.
  for (const char *bad : {"mode=", "mode=x1080x60", "mode=-1x1080x60", "hdrMode=on", "corever=1.0", "appid=2147483648"}) {
    EXPECT_FALSE(build(keys + "1&" + bad)) << bad;
  }
}

} // namespace
