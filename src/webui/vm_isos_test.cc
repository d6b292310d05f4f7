// The ISO library of the web API: the file-name rule, the containment test
// and the multipart reader as tables, then the routes on the web server in
// this process over loopback TLS with curl (and a raw TLS client where the
// body must stay unsent), with tmpfs mounts in a private mount namespace for
// the full disk and the storage figures.
#include "src/webui/webui_fixture.h"

#include "src/gamestream/testing/raw_client.h"
#include "src/transfer/testing/mounts.h"
#include "src/vm/storage.h"
#include "src/webui/pages.h"
#include "src/webui/vm_isos.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <iterator>

namespace {

// ---- tables of the rules ------------------------------------------------------------

TEST(vm_iso_rules, file_names) {
  // The longest name the rule admits: 251 letters and the four bytes of ".iso". The row with "x"
  // in front makes it 256 and must fail, so both sides of the limit are held.
  const std::string long_name = std::string(251, 'n') + ".iso";  // 255 bytes
  const struct {
    std::string name;
    bool valid;
  } rows[] = {
    {"a.iso", true},        {"A.ISO", true},        {"disk.Img", true},       {"my disk.iso", true},
    {long_name, true},      {"x" + long_name, false}, {"", false},           {".iso", false},
    {"a.iso.part", false},  {"dir/a.iso", false},   {"a\\b.iso", false},      {"a..iso", false},
    {"../a.iso", false},    {"notes.txt", false},   {".img", false},          {"a.isox", false},
  };
  // A bare ".iso" or ".img" fails because a name must be longer than its extension. "a.iso.part"
  // fails because the extension has to stand at the very end, which also keeps a client from
  // naming a part file through these routes.
  for (const auto &row : rows) {
    EXPECT_EQ(confighttp::valid_iso_filename(row.name), row.valid) << "\"" << row.name << "\"";
  }
}

TEST(vm_iso_rules, containment) {
  vt::test::temp_dir_t tmp;
  const auto isos = tmp / "isos";
  fs::create_directories(isos / "sub");
  // The sibling's path begins with the very text of the library's path. A comparison of plain
  // strings would take isos-old for a place inside isos; the test has to go by path components.
  fs::create_directories(tmp / "isos-old");
  std::ofstream(tmp / "isos-old/x.iso") << "x";
  fs::create_directories(tmp / "elsewhere");
  // The link's directory exists but its target does not, so resolving fails at the link itself and
  // not at a directory before it.
  fs::create_symlink(tmp / "elsewhere/none.iso", isos / "dangling.iso");
  fs::create_symlink(tmp / "elsewhere", isos / "out");
  fs::create_symlink(tmp / "isos-old/x.iso", isos / "old.iso");
  fs::create_symlink(isos / "sub", isos / "in");
  const struct {
    const char *what;
    fs::path path;
    bool within;
  } rows[] = {
    {"a file of the directory", isos / "a.iso", true},
    {"deeper, through a link that stays inside", isos / "in/b.iso", true},
    {"the directory itself", isos, true},
    {"up and out", isos / "../a.iso", false},
    {"up and back in", isos / "sub/../a.iso", true},
    {"a link out", isos / "out/x.iso", false},
    {"a link into the sibling isos-old", isos / "old.iso", false},
    {"the sibling isos-old", tmp / "isos-old/x.iso", false},
    {"an absolute path elsewhere", "/etc/passwd", false},
    // Resolving stops where nothing exists: a dangling link is taken by its
    // own name, so whatever replaces it stays inside.
    {"a dangling link", isos / "dangling.iso", true},
  };
  for (const auto &row : rows) {
    // The path is resolved first and compared afterwards, which is the order path_within relies on
    // here: links and ".." are gone before the comparison. For example isos/out/x.iso becomes
    // elsewhere/x.iso and is outside, while isos/sub/../a.iso becomes isos/a.iso and is inside. A
    // file that does not exist yet is fine, since weakly_canonical resolves the part that exists
    // and appends the rest.
    EXPECT_EQ(confighttp::path_within(fs::weakly_canonical(row.path), isos), row.within) << row.what;
  }
}

TEST(vm_iso_rules, multipart_bodies) {
  using outcome_e = confighttp::multipart_file_t::outcome_e;
  const std::string type = "multipart/form-data; boundary=XYZ";
  // Builds one part with the line break that belongs to the next delimiter. The rows append the
  // closing "--XYZ--" themselves, so that they can leave it out or change it. With data "DATA\r\n"
  // the body holds two line breaks before the delimiter, and the reader may take off just the
  // last.
  const auto part = [](const std::string &headers, const std::string &data) {
    return "--XYZ\r\n" + headers + "\r\n\r\n" + data + "\r\n";
  };
  const std::string file_head = "Content-Disposition: form-data; name=\"file\"; filename=\"a.iso\"";
  const struct {
    const char *what;
    std::string content_type, body;
    outcome_e outcome;
    std::string filename, data;
  } rows[] = {
    {"one file part", type, part(file_head, "DATA\r\n") + "--XYZ--\r\n", outcome_e::file, "a.iso", "DATA\r\n"},
    {"a field first, then the file", type,
     part("Content-Disposition: form-data; name=\"note\"", "hi") + part(file_head, "bytes") + "--XYZ--\r\n",
     outcome_e::file, "a.iso", "bytes"},
    {"one byte", type, part(file_head, "x") + "--XYZ--", outcome_e::file, "a.iso", "x"},
    {"a byte without a line break", type, "--XYZ\r\n" + file_head + "\r\n\r\nx--XYZ--", outcome_e::file, "a.iso", "x"},
    {"an empty file part", type, part(file_head, "") + "--XYZ--\r\n", outcome_e::no_file, "", ""},
    {"no file name", type, part("Content-Disposition: form-data; name=\"file\"", "DATA") + "--XYZ--",
     outcome_e::no_file, "", ""},
    {"no closing delimiter", type, "--XYZ\r\n" + file_head + "\r\n\r\nDATA", outcome_e::no_file, "", ""},
    {"no delimiter at all", type, "just bytes", outcome_e::no_file, "", ""},
    {"a quoted boundary", "multipart/form-data; boundary=\"XYZ\"", part(file_head, "DATA") + "--XYZ--",
     outcome_e::no_file, "", ""},
    {"a parameter after the boundary", "multipart/form-data; boundary=XYZ; charset=utf-8",
     part(file_head, "DATA") + "--XYZ--", outcome_e::no_file, "", ""},
    {"no boundary", "multipart/form-data", part(file_head, "DATA") + "--XYZ--", outcome_e::no_boundary, "", ""},
  };
  // The boundary is used exactly as it stands in the header. A quoted one makes the reader look
  // for --"XYZ", and one with a parameter behind it for "--XYZ; charset=utf-8"; neither occurs in
  // the body, so both rows end in no_file and not in no_boundary.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // The result's views point into the row's two strings, which outlive it here. Passing
    // temporaries and keeping the result would leave the views dangling.
    const auto file = confighttp::multipart_file(row.content_type, row.body);
    EXPECT_EQ(file.outcome, row.outcome);
    // The name and the data are compared just for a found file; the other outcomes promise nothing
    // about them.
    if (row.outcome == outcome_e::file) {
      EXPECT_EQ(file.filename, row.filename);
      EXPECT_EQ(file.data, row.data);
    }
  }
}

TEST(vm_iso_rules, offsets) {
  EXPECT_EQ(confighttp::upload_offset("0"), 0u);
  EXPECT_EQ(confighttp::upload_offset("  42abc"), 42u);
  // The largest 64-bit value is still an offset, and the next number up must be refused, not
  // wrapped to 0. Signs are refused as well: a strtoull-like reader would accept "-1" and turn it
  // into this very maximum.
  EXPECT_EQ(confighttp::upload_offset("18446744073709551615"), 18446744073709551615u);
  for (const char *bad : {"", "abc", "-1", "+1", "18446744073709551616", "99999999999999999999999"}) {
    EXPECT_FALSE(confighttp::upload_offset(bad)) << bad;
  }
}

TEST(vm_api_conventions, replies_and_what_the_guard_says) {
  EXPECT_EQ(confighttp::vm_success(), json({{"status", true}}));
  EXPECT_EQ(confighttp::vm_success({{"vm_id", 3}}), json({{"status", true}, {"vm_id", 3}}));
  EXPECT_EQ(confighttp::vm_failure("No", {{"vm_id", 3}}), json({{"error", "No"}, {"status", false}, {"vm_id", 3}}));

  // Runs a call that should throw and returns the words a client would read for that exception. If
  // nothing is thrown, the fixed text at the end matches no expectation, so a missing exception
  // fails the test too.
  const auto said = [](auto thrower) -> std::string {
    try {
      thrower();
    } catch (const std::exception &e) {
      return confighttp::vm_failure_of(e).at("error");
    }
    return "nothing thrown";
  };
  EXPECT_EQ(said([] { (void) std::stoi("99999999999"); }), "Invalid request: stoi");
  // The JSON library puts a bracketed identifier such as "[json.exception.type_error.306]" before
  // its message. The expected text has none, so vm_failure_of has to take it off.
  EXPECT_EQ(said([] { (void) json::parse("[1]").value("name", std::string()); }),
            "Invalid request: cannot use value() with array");
  // The answer is made from the exception's path and error code. Its own text, "x" here, must not
  // show up; without a path, as in the next case, the quoted part falls away.
  EXPECT_EQ(said([] { throw fs::filesystem_error("x", "/srv/isos", std::make_error_code(std::errc::permission_denied)); }),
            "File system error at '/srv/isos': Permission denied");
  EXPECT_EQ(said([] { throw fs::filesystem_error("x", std::make_error_code(std::errc::io_error)); }),
            "File system error: Input/output error");

  // Makes a request in memory, without a server or a connection, so that the body parser can be
  // tried by itself.
  const auto object_of = [](const std::string &body) {
    const auto request = http_server::make_request("POST", "/api/vms/3/stop", {}, body, {}, {});
    return confighttp::vm_request_object(*request);
  };
  EXPECT_EQ(object_of(R"({"vm_uuid":"u"})"), json({{"vm_uuid", "u"}}));
  EXPECT_EQ(said([&] { (void) object_of("[]"); }), "Invalid request: Expected a JSON object");
  // rfind with position 0 asks whether the text starts with these words. What follows them is the
  // parser's account of the position, which is not pinned down here. Comments are not JSON, so the
  // body is refused although its object is complete.
  EXPECT_EQ(said([&] { (void) object_of("{} // no comments"); }).rfind("Invalid request: parse error", 0), 0u);
}

TEST(vm_api_conventions, the_identity_reply_tells_the_host_and_the_domain) {
  // The host's identifier is global to the process. It is kept here and put back at the end, so
  // that later tests see the one they had.
  const auto host = http::unique_id();
  http::set_unique_id("host-1");
  // vm_identity_reply takes this local type, so it needs the members by name and not one
  // particular class. The unit_instance member is there to show that it stays out of the reply:
  // the expected object has no such key.
  struct outcome_t {
    bool status = false, already_assigned = false, requires_vm_restart = true;
    std::string vm_uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427", unit_instance = "not sent", code = "gpu_busy",
                message = "The GPU is busy.", next_action = "Stop the stream.";
  } refused;
  auto accepted = refused;
  accepted.status = true;
  accepted.requires_vm_restart = false;
  // The error is passed separately because it depends on the status: a refusal repeats the message
  // as its error, while an accepted outcome has an empty error and still carries the message.
  const auto expected = [&](const outcome_t &o, const std::string &error) {
    return json({{"already_assigned", o.already_assigned}, {"code", o.code}, {"error", error},
                 {"host_uuid", "host-1"}, {"message", o.message}, {"next_action", o.next_action}, {"protocol", 1},
                 {"requires_vm_restart", o.requires_vm_restart}, {"status", o.status}, {"vm_id", 7},
                 {"vm_uuid", o.vm_uuid}});
  };
  EXPECT_EQ(confighttp::vm_identity_reply(7, refused), expected(refused, "The GPU is busy."));
  EXPECT_EQ(confighttp::vm_identity_reply(7, accepted), expected(accepted, ""));
  EXPECT_EQ(confighttp::vm_host_uuid(), "host-1");
  http::set_unique_id(host);
}

// ---- the routes -------------------------------------------------------------------------

std::string random_bytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated. Different seeds
  // give the chunks of one upload different contents, so swapped or repeated chunks show in the
  // comparison.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto &c : bytes) {
    c = static_cast<char>(generator());
  }
  return bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with its expected contents instead of throwing.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the directories on the way and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the bytes can be read by curl or the server right
// afterwards.
void write_file(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test prepares its directories, links or mounts and then calls start() itself. The helpers
// send requests over the network and return the parsed answer, while files are written and read
// directly on disk, so a wrong answer and a wrong effect are found separately.
class vm_iso_test : public webui_test {
protected:
  void SetUp() override {
    webui_test::SetUp();
    // The directories are named but not created, so a test can begin without a library. The ISO
    // directory lies below the image directory here; the storage test moves it out because it
    // needs two separate file systems.
    config::vm.vm_image_dir = (scratch_ / "images").string();
    config::vm.vm_iso_dir = (scratch_ / "images/isos").string();
    configure_login();
  }
  void TearDown() override {
    webui_test::TearDown();
    // The VM settings are global. Resetting them keeps the next test in this process from using a
    // scratch directory that is gone.
    config::vm = {};
  }

  // Read from the settings at each call, so a test that points vm_iso_dir elsewhere gets the new
  // directory from here too.
  fs::path isos() const { return config::vm.vm_iso_dir; }

  // curl with the login and any further arguments.
  reply_t curl_with(const std::string &path, std::vector<std::string> args) {
    // No "Expect: 100-continue": its interim reply would come first.
    std::vector<std::string> argv{"-q", "-k", "-s", "-S", "-i", "--http1.1", "--noproxy", "*", "--path-as-is",
                                  "--max-time", "60", "-H", "Expect:", "-u", login()};
    // The extra arguments follow the common ones because curl honours "-q", which ignores the
    // user's own curl settings, just as the first argument.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port()) + path);
    // The outer limit of 90 seconds is longer than curl's own 60, so a stuck transfer is ended by
    // curl, whose message then lands in the trace.
    const auto run = vt::test::run_curl(argv, {}, 90s);
    reply_t reply;
    EXPECT_TRUE(run.finished) << path;
    // split_reply returns the base class of reply_t. The cast assigns that part alone, and the
    // trace is filled in after it.
    static_cast<vt::test::http_reply_t &>(reply) = vt::test::split_reply(run.out);
    reply.trace = run.err;
    return reply;
  }

  // A body sent from a file, so that any bytes go.
  json post_bytes(const std::string &path, const std::string &bytes, const std::string &type) {
    // The bytes go through a file because a program argument cannot hold a zero byte. It lies
    // outside the image directory, so it never counts as a medium or in the storage figures.
    const auto file = scratch_ / "body";
    write_file(file, bytes);
    std::vector<std::string> args{"--data-binary", "@" + file.string()};
    // With an empty type curl still sends its default form type. A request with no Content-Type at
    // all has to go through unsent_body.
    if (!type.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: " + type});
    }
    const auto reply = curl_with(path, args);
    // Refusals come with status 200 too, so this check holds for good and bad requests alike. A
    // caller tells them apart by the "status" in the returned object.
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return reply.parsed();
  }

  // The name goes into the URL as it is, so the caller must pass one that needs no escaping. The
  // offset is text so that values that are no valid number can be sent.
  json chunk(const std::string &name, const std::string &offset, const std::string &bytes) {
    return post_bytes("/api/vms/isos/upload/chunk?filename=" + name + "&offset=" + offset, bytes,
                      "application/octet-stream");
  }
  // Takes the raw body and not a name, so that tests can send broken JSON and values of the wrong
  // type.
  json complete(const std::string &body) { return post_bytes("/api/vms/isos/upload/complete", body, "application/json"); }
  json status_of(const std::string &query) { return get("/api/vms/isos/upload/status" + query).parsed(); }
  json listed() { return get("/api/vms/isos").parsed(); }

  // A multipart form of one file part, as curl -F makes it.
  json form_upload(const std::string &filename, const std::string &bytes) {
    // The file on disk has one fixed name and the form announces another, so names that the rule
    // refuses can be sent without creating files called that.
    const auto file = scratch_ / "form-data";
    write_file(file, bytes);
    const auto reply = curl_with("/api/vms/isos/upload", {"-F", "file=@" + file.string() + ";filename=" + filename});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.parsed();
  }

  // The head of a request whose body is never sent: the reply must come
  // without it.
  nvhttp::testing::reply_t unsent_body(const std::string &target, const std::string &type, std::size_t length) {
    nvhttp::testing::client_t client(port(), {.tls = true});
    EXPECT_TRUE(client.connected());
    // Content-Length announces a body that never follows. A server that waited for it before
    // checking the type or the size would leave this request without its answer.
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64(login()) +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!type.empty()) {
      head += "Content-Type: " + type + "\r\n";
    }
    return client.exchange(head + "\r\n");
  }

  static json failure(const std::string &error) { return {{"status", false}, {"error", error}}; }

  // Holds the image and ISO directories as well as the request bodies, which lie beside the
  // library.
  vt::test::temp_dir_t scratch_;
};

const std::string invalid_name = "Invalid filename (must be a plain .iso/.img name)";

TEST_F(vm_iso_test, a_chunked_upload_resumes_from_the_status_query_and_is_listed_once_complete) {
  start();
  EXPECT_EQ(listed(), json({{"isos", json::array()}, {"status", true}})) << "no directory yet: an empty library";
  // Three unequal sizes make a mix-up of offsets visible: the chunks end at 300000, 500000 and
  // 623457.
  const auto a = random_bytes(300000, 1), b = random_bytes(200000, 2), c = random_bytes(123457, 3);
  EXPECT_EQ(chunk("debian.iso", "0", a), json({{"received", a.size()}, {"status", true}}));
  EXPECT_EQ(chunk("debian.iso", std::to_string(a.size()), b), json({{"received", a.size() + b.size()}, {"status", true}}));
  EXPECT_EQ(fs::file_size(isos() / ".debian.iso.part"), a.size() + b.size());
  EXPECT_EQ(listed()["isos"], json::array()) << "an upload in progress is no medium yet";

  // The client lost its place: the status query says where to go on.
  const auto resumed = status_of("?filename=debian.iso");
  ASSERT_EQ(resumed, json({{"received", a.size() + b.size()}, {"status", true}}));
  // The next offset is taken from the server's answer and not from the test's own sum, as a client
  // that lost its place would do: 500000, and with the last 123457 bytes 623457.
  const auto at = resumed["received"].get<std::uint64_t>();
  EXPECT_EQ(chunk("debian.iso", std::to_string(at), c)["received"], at + c.size());

  const auto total = a.size() + b.size() + c.size();
  EXPECT_EQ(complete(R"({"filename":"debian.iso"})"),
            json({{"filename", "debian.iso"}, {"size_bytes", total}, {"status", true}}));
  EXPECT_FALSE(fs::exists(isos() / ".debian.iso.part"));
  EXPECT_EQ(read_file(isos() / "debian.iso"), a + b + c);
  // Compares the text itself and not the parsed value, which fixes the compact form and the sorted
  // keys that clients receive.
  EXPECT_EQ(get("/api/vms/isos").body,
            json({{"isos", {{{"filename", "debian.iso"}, {"label", "debian.iso"}, {"size_bytes", total}}}},
                  {"status", true}}).dump());
  EXPECT_EQ(status_of("?filename=debian.iso")["received"], 0) << "nothing in progress once completed";

  // Completing again over the final file replaces it.
  chunk("debian.iso", "0", "new");
  // Three bytes, where the old medium had 623457: the new file took the old one's place and was
  // not written over its beginning.
  EXPECT_EQ(complete(R"({"filename":"debian.iso"})")["size_bytes"], 3);
  EXPECT_EQ(read_file(isos() / "debian.iso"), "new");
}

TEST_F(vm_iso_test, chunks_overwrite_in_place_and_leave_gaps_of_zeros) {
  start();
  chunk("x.img", "0", "0123456789");
  // The answer is offset plus length, 2 + 3, although the part file still has ten bytes. It tells
  // the client where this chunk ended; the status query gives the file's size.
  EXPECT_EQ(chunk("x.img", "2", "abc")["received"], 5) << "the end of this chunk, not the file's size";
  EXPECT_EQ(read_file(isos() / ".x.img.part"), "01abc56789");
  // The file ended at 10, so bytes 10 to 19 become zeros and the single byte at 20 makes the size
  // 21. Completion accepts no list of gaps, so sending every range is the client's task.
  EXPECT_EQ(chunk("x.img", "20", "Z")["received"], 21);
  EXPECT_EQ(read_file(isos() / ".x.img.part"), "01abc56789" + std::string(10, '\0') + "Z");
  EXPECT_EQ(status_of("?filename=x.img")["received"], 21);
  EXPECT_EQ(chunk("x.img", "0", "restart"), json({{"received", 7}, {"status", true}}));
  EXPECT_EQ(read_file(isos() / ".x.img.part"), "restart") << "offset 0 starts the upload afresh";
  EXPECT_EQ(complete(R"({"filename":"x.img"})")["size_bytes"], 7);
  EXPECT_EQ(listed()["isos"], json::array()) << "an .img medium is stored, not listed";
}

TEST_F(vm_iso_test, bad_requests_are_answered_in_words) {
  start();
  const std::string long_name = std::string(252, 'n') + ".iso";  // 256 bytes
  const struct {
    const char *what;
    std::string query;
    json reply;
  } chunks[] = {
    {"no filename", "?offset=0", failure("Missing filename or offset")},
    {"no offset", "?filename=a.iso", failure("Missing filename or offset")},
    {"256 bytes", "?filename=" + long_name + "&offset=0", failure(invalid_name)},
    {"a backslash", "?filename=a%5Cb.iso&offset=0", failure(invalid_name)},
    {"two dots", "?filename=a..iso&offset=0", failure(invalid_name)},
    {"no ISO name", "?filename=notes.txt&offset=0", failure(invalid_name)},
    {"an offset of letters", "?filename=a.iso&offset=abc", failure("Invalid offset")},
    {"an offset beyond 64 bits", "?filename=a.iso&offset=18446744073709551616", failure("Invalid offset")},
    {"an end beyond any file", "?filename=a.iso&offset=9223372036854775807", failure("Invalid offset")},
    {"a later chunk without a first", "?filename=a.iso&offset=5",
     failure("Cannot open upload temp file (check ISO directory permissions)")},
  };
  // The same three-byte body goes with each query. This matters for offset 9223372036854775807: it
  // fits in 64 bits, but with three bytes added the end lies beyond the largest signed file
  // offset. Offset 5 fails for another reason: just a chunk at offset 0 creates the part file.
  for (const auto &row : chunks) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(post_bytes("/api/vms/isos/upload/chunk" + row.query, "abc", "application/octet-stream"), row.reply);
  }
  EXPECT_FALSE(fs::exists(isos() / ".a.iso.part")) << "no refused chunk leaves a part file";

  // A missing, unknown or forbidden name is answered with 0 and not with an error, so a client can
  // ask before its first chunk and start where it is told.
  for (const char *query : {"", "?filename=never.iso", "?filename=notes.txt"}) {
    EXPECT_EQ(status_of(query), json({{"received", 0}, {"status", true}})) << query;
  }

  const struct {
    const char *what;
    std::string body;
    std::string error;
  } completions[] = {
    {"an empty body", "", "Invalid request: parse error at line 1, column 1: syntax error while parsing value - "
                          "unexpected end of input; expected '[', '{', or a literal"},
    {"an array", "[]", "Invalid request: cannot use value() with array"},
    {"a number for the name", R"({"filename":5})", "Invalid request: type must be string, but is number"},
    {"no ISO name", R"({"filename":"notes.txt"})", invalid_name},
    {"nothing uploaded", R"({"filename":"never.iso"})", "No upload in progress for never.iso"},
  };
  // The array fails with the JSON library's message about value() and not with "Expected a JSON
  // object", so this route reads its body differently from vm_request_object.
  for (const auto &row : completions) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(complete(row.body), failure(row.error));
  }

  // The body is a proper form each time and just the header changes, so a refusal can come from
  // nothing but the boundary. The first call shows that the form is accepted when the header fits.
  const auto form_with = [&](const std::string &type) {
    return post_bytes("/api/vms/isos/upload",
                      "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.iso\"\r\n\r\nDATA\r\n--XYZ--\r\n",
                      type);
  };
  EXPECT_EQ(form_with("multipart/form-data; boundary=XYZ")["status"], true);
  EXPECT_EQ(form_with("multipart/form-data; boundary=\"XYZ\""), failure("No file uploaded"));
  EXPECT_EQ(form_with("multipart/form-data; boundary=XYZ; charset=utf-8"), failure("No file uploaded"));
  EXPECT_EQ(form_with("multipart/form-data"), failure("Missing multipart boundary"));
  EXPECT_EQ(form_upload("notes.txt", "text")["error"], invalid_name);
  EXPECT_EQ(form_upload(long_name, "text")["error"], invalid_name);
  EXPECT_EQ(form_upload("a..iso", "text")["error"], invalid_name);
  EXPECT_FALSE(fs::exists(isos() / "notes.txt"));
}

TEST_F(vm_iso_test, bodies_of_the_wrong_type_or_size_are_refused_before_they_are_read) {
  start();
  const std::string chunk_target = "/api/vms/isos/upload/chunk?filename=a.iso&offset=0";
  const struct {
    const char *what;
    std::string target, type;
    std::size_t length;
    int status;
    std::string body;
  } rows[] = {
    {"a chunk without its type", chunk_target, "", 1 << 20, 400, error_body("Content type not provided")},
    {"a chunk typed as JSON", chunk_target, "application/json", 1 << 20, 400, error_body("Content type mismatch")},
    {"a chunk above 64 MiB", chunk_target, "application/octet-stream", (64u << 20) + 1, 413, ""},
    {"a completion typed as text", "/api/vms/isos/upload/complete", "text/plain", 10, 400,
     error_body("Content type mismatch")},
    {"a completion above 64 KiB", "/api/vms/isos/upload/complete", "application/json", (64u << 10) + 1, 413, ""},
    {"a form above its cap", "/api/vms/isos/upload", "multipart/form-data; boundary=XYZ", (64u << 20) + 1, 413, ""},
    {"a form of another type", "/api/vms/isos/upload", "application/octet-stream", 10, 400,
     error_body("Content type mismatch")},
  };
  // The sizes lie one byte above the caps: 67108865 for chunks and forms, 65537 for a completion.
  // The answer must come from the head alone, since unsent_body sends no more.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const auto reply = unsent_body(row.target, row.type, row.length);
    EXPECT_EQ(reply.status(), row.status) << reply.head;
    // An empty expectation means that the body is not compared, as in the rows answered with 413.
    if (!row.body.empty()) {
      EXPECT_EQ(reply.body, row.body);
    }
  }
  EXPECT_FALSE(fs::exists(isos())) << "nothing was written, not even the directory";

  // Without the login nothing is admitted, and nothing is said.
  for (const char *path : {"/api/vms/isos", "/api/vms/storage", "/api/vms/isos/upload/status?filename=a.iso"}) {
    EXPECT_EQ(get(path, std::nullopt).status, 401) << path;
  }
  EXPECT_EQ(call({"DELETE", "/api/vms/isos/a.iso", {}, std::nullopt, std::nullopt}).status, 401);
}

TEST_F(vm_iso_test, a_multipart_upload_is_written_whole_and_replaces_the_old_file) {
  start();
  // curl adds one more line break before the closing delimiter. Taking off both would give 700000
  // bytes instead of 700002.
  const auto bytes = random_bytes(700000, 4) + "\r\n";  // its own line break stays
  EXPECT_EQ(form_upload("form.iso", bytes), json({{"filename", "form.iso"}, {"size_bytes", bytes.size()}, {"status", true}}));
  EXPECT_EQ(read_file(isos() / "form.iso"), bytes);
  EXPECT_EQ(form_upload("form.iso", "x")["size_bytes"], 1);
  EXPECT_EQ(read_file(isos() / "form.iso"), "x");
  // Reads the directory itself, because the library's listing leaves out part files and would hide
  // a forgotten temporary one.
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(isos())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"form.iso"}) << "no temporary file stays behind";
}

TEST_F(vm_iso_test, a_full_disk_is_no_success_and_leaves_the_library_and_the_resume_point) {
  VT_REQUIRE_PRIVATE_MOUNTS();
  file_transfer::testing::tmpfs_mounts_t mounts;
  // The mount must come before the old medium is written, or it would cover that file. The empty
  // string means success; otherwise it is the error text.
  ASSERT_EQ(mounts.mount(isos(), "size=1m"), "");
  write_file(isos() / "kept.iso", "old medium");
  start();
  const auto before = listed();
  ASSERT_EQ(before["isos"].size(), 1u);

  const auto first = random_bytes(256 << 10, 5);
  EXPECT_EQ(chunk("big.iso", "0", first)["received"], first.size());
  // Two MiB cannot fit on a disk of one. The space is reserved before writing, so the chunk is
  // refused as a whole: the part file stays at 262144 bytes, and the client can send the same
  // offset again once there is room.
  const auto refused = chunk("big.iso", std::to_string(first.size()), random_bytes(2 << 20, 6));
  EXPECT_EQ(refused, failure("Failed to write upload chunk: No space left on device"));
  EXPECT_EQ(listed(), before);
  EXPECT_EQ(status_of("?filename=big.iso")["received"], first.size()) << "the upload goes on from what arrived";
  EXPECT_EQ(read_file(isos() / ".big.iso.part"), first);

  // The name belongs to an existing medium, which makes this the dangerous case: writing straight
  // into the target would have destroyed it before the disk was full.
  const auto form = form_upload("kept.iso", random_bytes(2 << 20, 7));
  EXPECT_EQ(form, json({{"error", "Failed to write file: No space left on device"}, {"filename", "kept.iso"},
                        {"size_bytes", 0}, {"status", false}}));
  EXPECT_EQ(read_file(isos() / "kept.iso"), "old medium") << "a failed form upload keeps the old file";
  EXPECT_EQ(listed(), before);
}

TEST_F(vm_iso_test, a_planted_part_file_never_leads_elsewhere) {
  start();
  const auto canary = scratch_ / "canary";
  write_file(canary, "canary");
  fs::create_directories(isos());
  fs::create_symlink(canary, isos() / ".x.iso.part");
  // Opening a FIFO for writing normally blocks until a reader comes. As the web server has a
  // single thread, one such file could stop every other request.
  ASSERT_EQ(::mkfifo((isos() / ".fifo.iso.part").c_str(), 0600), 0);

  const auto cannot_open = failure("Cannot open upload temp file (check ISO directory permissions)");
  // An offset above 0 needs a part file that is already there, so this is the case in which a
  // followed link would put "BAD" into the canary.
  EXPECT_EQ(chunk("x.iso", "3", "BAD"), cannot_open);
  EXPECT_EQ(chunk("fifo.iso", "3", "BAD"), cannot_open) << "answered at once, not waiting for a reader";
  // The canary has six bytes. An answer of 6 would mean that the link was followed and the wrong
  // file measured.
  EXPECT_EQ(status_of("?filename=x.iso")["received"], 0);
  EXPECT_EQ(complete(R"({"filename":"x.iso"})"), failure("No upload in progress for x.iso"));
  EXPECT_EQ(read_file(canary), "canary");

  EXPECT_EQ(chunk("x.iso", "0", "fresh")["received"], 5);
  EXPECT_FALSE(fs::is_symlink(isos() / ".x.iso.part")) << "a fresh upload replaced the link";
  EXPECT_EQ(read_file(isos() / ".x.iso.part"), "fresh");
  EXPECT_EQ(read_file(canary), "canary");
}

TEST_F(vm_iso_test, uploads_and_deletes_stay_inside_the_iso_directory) {
  start();
  // Named so that the library's path is a prefix of its text, as in the containment table, but
  // this time tried through the routes.
  const auto sibling = fs::path(isos().string() + "-old");
  write_file(sibling / "x.iso", "sibling");
  write_file(scratch_ / "elsewhere/y.iso", "elsewhere");
  write_file(isos() / "a2.iso", "second");
  fs::create_symlink(sibling / "x.iso", isos() / "old.iso");
  fs::create_symlink(scratch_ / "elsewhere/y.iso", isos() / "out.iso");
  fs::create_symlink(isos() / "a2.iso", isos() / "alias.iso");
  fs::create_symlink(scratch_ / "nowhere/z.iso", isos() / "dangling.iso");

  // Both names pass the file-name rule, so it is the resolved path that stops them. Deleting is
  // refused as well, although it would remove just the link.
  for (const char *name : {"old.iso", "out.iso"}) {
    EXPECT_EQ(form_upload(name, "overwrite"), failure("Invalid filename")) << name;
    EXPECT_EQ(call({"DELETE", std::string("/api/vms/isos/") + name, {}, std::nullopt, login()}).parsed(),
              failure("Invalid ISO path"))
      << name;
  }
  EXPECT_EQ(read_file(sibling / "x.iso"), "sibling");
  EXPECT_EQ(read_file(scratch_ / "elsewhere/y.iso"), "elsewhere");
  // A dangling link is replaced by the upload, not written through.
  EXPECT_EQ(form_upload("dangling.iso", "data")["status"], true);
  EXPECT_FALSE(fs::is_symlink(isos() / "dangling.iso"));
  EXPECT_FALSE(fs::exists(scratch_ / "nowhere"));

  const auto del = [&](const std::string &path) {
    return call({"DELETE", "/api/vms/isos/" + path, {}, std::nullopt, login()}).parsed();
  };
  // The name is decoded before it is checked: "%2F" becomes a slash and is refused like a written
  // one. A check before decoding would let the first and third path through.
  for (const char *path : {"..%2Fisos-old%2Fx.iso", "../isos-old/x.iso", "%2Fetc%2Fx.iso", "notes.txt"}) {
    EXPECT_EQ(del(path), failure(invalid_name)) << path;
  }
  EXPECT_EQ(read_file(sibling / "x.iso"), "sibling");

  // The link resolves to a2.iso inside the library and is therefore admitted, but the removal
  // works on the link's own name. Deleting the resolved path would have taken the medium.
  EXPECT_EQ(del("alias.iso"), json({{"status", true}}));
  EXPECT_FALSE(fs::is_symlink(isos() / "alias.iso"));
  EXPECT_EQ(read_file(isos() / "a2.iso"), "second") << "the link went, not the medium it named";

  write_file(isos() / "my disk.iso", "blank");
  EXPECT_EQ(del("my%20disk.iso"), json({{"status", true}}));
  EXPECT_FALSE(fs::exists(isos() / "my disk.iso"));
  EXPECT_EQ(del("never.iso"), json({{"status", true}})) << "a name that is not there is removed already";
  EXPECT_EQ(del("a2.iso"), json({{"status", true}}));
  // By now this is an ordinary file, put there by the form upload above in place of the link.
  EXPECT_EQ(del("dangling.iso"), json({{"status", true}}));
  std::vector<std::string> left;
  // The listing needs a variable of its own: looping over listed()["isos"] directly would refer
  // into a temporary that, before C++23, is destroyed before the first step.
  const auto library = listed();
  for (const auto &iso : library["isos"]) {
    left.push_back(iso["filename"]);
  }
  // A directory gives its entries in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"old.iso", "out.iso"})) << "the links out stay, listed";
}

TEST_F(vm_iso_test, storage_figures_are_those_of_both_file_systems) {
  VT_REQUIRE_PRIVATE_MOUNTS();
  // The directories become siblings so that each can carry its own mount, and their sizes differ
  // so that counting one of them twice changes the total.
  config::vm.vm_iso_dir = (scratch_ / "isos").string();
  file_transfer::testing::tmpfs_mounts_t mounts;
  ASSERT_EQ(mounts.mount(config::vm.vm_image_dir, "size=2m"), "");
  ASSERT_EQ(mounts.mount(config::vm.vm_iso_dir, "size=3m"), "");
  write_file(fs::path(config::vm.vm_image_dir) / "vm.qcow2", std::string(5000, 'q'));
  write_file(isos() / "a.iso", std::string(300, 'a'));
  start();
  // This upload is never completed, so its 40 bytes lie in a hidden part file. They count as used
  // all the same.
  EXPECT_EQ(chunk("b.iso", "0", std::string(40, 'b'))["status"], true);

  const auto reply = get("/api/vms/storage").parsed();
  std::uint64_t total = 0, free = 0;
  for (const auto &dir : {config::vm.vm_image_dir, config::vm.vm_iso_dir}) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
    // Both block counts are in units of f_frsize, and the cast makes the product 64 bits wide.
    // Used bytes are a sum of file sizes, 5000 + 300 + 40 = 5340, and not total minus free, which
    // would count whole blocks.
    total += static_cast<std::uint64_t>(vfs.f_frsize) * vfs.f_blocks;
    free += static_cast<std::uint64_t>(vfs.f_frsize) * vfs.f_bfree;
  }
  EXPECT_EQ(reply, json({{"free_bytes", free}, {"status", true}, {"total_bytes", total}, {"used_bytes", 5340}}));
}

TEST_F(vm_iso_test, a_file_system_error_is_answered_and_polls_are_not_logged) {
  fs::create_directories(scratch_.path());
  // The link names itself, so resolving anything below it fails with a loop error. Unlike a
  // missing permission, this fails for root too.
  fs::create_symlink("loop", scratch_ / "loop");
  config::vm.vm_iso_dir = (scratch_ / "loop/isos").string();
  start();
  // Capturing begins after the server's start, so its startup lines stay out of the entries.
  vt::test::log_capture_t log;
  const auto reply = get("/api/vms/isos");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.parsed(),
            failure("File system error at '" + config::vm.vm_iso_dir + "': Too many levels of symbolic links"));
  EXPECT_EQ(get("/api/vms/storage").parsed()["status"], false);
  EXPECT_EQ(status_of("?filename=a.iso")["status"], false);

  int listed_lines = 0, status_lines = 0;
  for (const auto &entry : log.entries()) {
    // The comparison adds 0 or 1. The one line found for the listing shows that request lines are
    // captured, which gives the zero for the status query its meaning.
    listed_lines += entry.message == "DESTINATION :: /api/vms/isos";
    status_lines += entry.message == "DESTINATION :: /api/vms/isos/upload/status";
  }
  EXPECT_EQ(listed_lines, 1);
  EXPECT_EQ(status_lines, 0) << "the page polls the status; it writes no request lines";
}

} // namespace
