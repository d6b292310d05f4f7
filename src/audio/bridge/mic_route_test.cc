// The isolated microphone route: the pactl listing read from every form its
// output takes (PulseAudio's and PipeWire's), the route over a scripted pactl
// for what no server can be made to say, the tool runners over small scripts,
// and connect, reconnect, restart, refusal and the sink-input mover against a
// real PulseAudio daemon and a real PipeWire with WirePlumber and its pulse
// server.
#include "src/audio/bridge/mic_route.h"
#include "src/audio/bridge/tools.h"
#include "src/config/config.h"
#include "src/audio/bridge/testing/kit.h"

#include "support/child_process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonobus::audio::MicRoute;
using sonobus::audio::PactlBackend;
using vt::test::eventually;
using vt::test::sound_server_e;

// The first two arguments connect_mic_route gives the loopback, in its order. They are searched
// for as one piece of text, so changing the order there breaks the search here.
constexpr const char *route_args = "source=zvq-sonobus-out.monitor sink=zvq-vantorel-mic";

// ---- module arguments ----

struct arguments_case_t {
  const char *name;
  std::string text;
  std::map<std::string, std::string> parsed;
  // Left null by the cases that must parse; those that set it leave `parsed` empty and unused.
  const char *error = nullptr;  // the exception's text when it must throw
};

// Goes through the parser's states: both quote kinds, escapes inside and outside them, dropped
// tokens, and each of its errors.
TEST(module_arguments, parse_as_the_server_tool_quotes_them) {
  // In "duplicate_through_quotes" the key 'a' loses its quotes before it is stored and so collides
  // with the first a. In "escaped_closing_quote" the text is a='x\' and the backslash takes the
  // closing quote, so the quoting is still open at the end.
  const std::vector<arguments_case_t> cases = {
    {"two_pairs", "a=1 b=2", {{"a", "1"}, {"b", "2"}}},
    {"single_quoted_space", "d='x y'", {{"d", "x y"}}},
    {"escaped_double_quote", R"(p="say \"hi\"")", {{"p", R"(say "hi")"}}},
    {"escape_outside_quotes", R"(k=a\ b)", {{"k", "a b"}}},
    {"token_without_equals_dropped", "alone k=v", {{"k", "v"}}},
    {"empty_value", "k=", {{"k", ""}}},
    {"value_with_equals", "sink_properties=device.description=X", {{"sink_properties", "device.description=X"}}},
    {"empty_key", "=v", {{"", "v"}}},
    {"tabs_and_trailing_blanks", "\tsink_name=s\t\t", {{"sink_name", "s"}}},
    {"empty", "", {}},
    {"duplicate", "a=1 a=2", {}, "Duplicate module argument"},
    {"duplicate_through_quotes", "a=1 'a'=2", {}, "Duplicate module argument"},
    {"open_single_quote", "a='x", {}, "Malformed module arguments"},
    {"lone_trailing_backslash", "a=x\\", {}, "Malformed module arguments"},
    {"escaped_closing_quote", "a='x\\'", {}, "Malformed module arguments"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        sonobus::audio::parse_module_arguments(c.text);
        // Reached only if nothing was thrown; ADD_FAILURE records the failure without throwing, so
        // the handler below is not involved.
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_EQ(sonobus::audio::parse_module_arguments(c.text), c.parsed);
    }
  }
}

// ---- listings over a scripted pactl ----

// Answers each command with the next of its scripted replies; a command with
// none left fails. Counts every command.
struct scripted_pactl_t {
  // One queue of answers per command line, used from the front. An empty optional in a queue is a
  // scripted failure.
  std::map<std::string, std::deque<std::optional<std::string>>> replies;
  std::vector<std::string> calls;

  // Joins the arguments with single blanks: {"unload-module", "12"} becomes "unload-module 12",
  // the form the tests use for scripting and for comparing calls.
  static std::string key(const std::vector<std::string> &args) {
    std::string k;
    for (const auto &a : args) {
      k += (k.empty() ? "" : " ") + a;
    }
    return k;
  }
  void reply(const std::string &command, std::optional<std::string> text) {
    replies[command].push_back(std::move(text));
  }
  // The runner keeps a pointer to this object, so the script must outlive the backend and stay
  // where it is.
  PactlBackend backend() {
    return PactlBackend([this](const std::vector<std::string> &args) -> std::optional<std::string> {
      // Recorded before the answer is looked up, so that commands that fail are in the list as
      // well.
      calls.push_back(key(args));
      // operator[] makes an empty queue for a command nobody scripted, which then fails like one
      // whose replies are used up.
      auto &queue = replies[key(args)];
      if (queue.empty()) {
        return std::nullopt;
      }
      auto next = queue.front();
      queue.pop_front();
      return next;
    });
  }
};

const std::string info_json = R"({"server_string":"unix:/run/pulse/native","cookie":"dbd9:4ed8","server_name":"pulseaudio"})";
const std::string sources_json = R"([{"name":"vsink.monitor"}])";

// Scripts the five commands of one whole listing. Both info replies go into the same queue: the
// first gives the identity, the second answers the check at the end, so a different `info_after`
// plays a server that restarted in between.
void script_listing(scripted_pactl_t &pactl, const std::string &sinks, const std::string &modules,
                    const std::string &info = info_json, const std::string &info_after = info_json) {
  pactl.reply("--format=json info", info);
  pactl.reply("--format=json list sinks", sinks);
  pactl.reply("--format=json list sources", sources_json);
  pactl.reply("list short modules", modules);
  pactl.reply("--format=json info", info_after);
}

// The owner only counts if it fits an int from 0 up; every other number, null and a missing member
// must give -1 without failing the list.
TEST(pactl_listing, owner_modules_in_every_form_the_servers_give) {
  struct owner_case_t {
    const char *name;
    std::string owner_member;  // the JSON text after "name" (with its comma), empty for none
    int owner;
  };
  const std::vector<owner_case_t> cases = {
    {"number", R"(,"owner_module":7)", 7},
    {"decimal_text", R"(,"owner_module":"23")", 23},
    {"pipewire_none", R"(,"owner_module":4294967295)", -1},
    {"beyond_32_bits", R"(,"owner_module":4294967296)", -1},
    {"negative", R"(,"owner_module":-4)", -1},
    {"null", R"(,"owner_module":null)", -1},
    {"missing", "", -1},
    {"text_beyond_64_bits", R"(,"owner_module":"99999999999999999999")", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the member behind the name, so the first case reads [{"name":"s","owner_module":7}].
    const auto sinks = sonobus::audio::parse_sinks(R"([{"name":"s")" + c.owner_member + "}]");
    ASSERT_TRUE(sinks);
    ASSERT_EQ(sinks->size(), 1u);
    EXPECT_EQ((*sinks)[0].owner_module, c.owner);
  }
}

// Each case spoils one part of an otherwise good listing, and the whole listing must come out
// empty.
TEST(pactl_listing, anything_malformed_gives_no_listing) {
  const std::string good_sinks = R"([{"name":"vsink","owner_module":1}])";
  const std::string good_modules = "1\tmodule-null-sink\tsink_name=vsink rate=48000\t\n";
  struct case_t {
    const char *name;
    std::string info, sinks, modules, info_after;
  };
  // Where a cookie or server string is bad, the second info reply is the same as the first. The
  // two then cannot differ, and it must be the parsing that refuses them.
  const std::vector<case_t> cases = {
    {"info_not_json", "Server String: x", good_sinks, good_modules, info_json},
    {"info_without_cookie", R"({"server_string":"x"})", good_sinks, good_modules, R"({"server_string":"x"})"},
    {"null_cookie", R"({"cookie":null})", good_sinks, good_modules, R"({"cookie":null})"},
    {"server_string_not_text", R"({"cookie":"1","server_string":5})", good_sinks, good_modules,
     R"({"cookie":"1","server_string":5})"},
    {"sinks_not_a_list", info_json, R"({"name":"vsink"})", good_modules, info_json},
    {"sink_without_name", info_json, R"([{"owner_module":1}])", good_modules, info_json},
    {"sink_name_not_text", info_json, R"([{"name":3}])", good_modules, info_json},
    {"owner_module_text_not_a_number", info_json, R"([{"name":"a","owner_module":"x1"}])", good_modules, info_json},
    {"owner_module_a_list", info_json, R"([{"name":"a","owner_module":[1]}])", good_modules, info_json},
    {"duplicate_module_argument", info_json, good_sinks, "1\tmodule-null-sink\tsink_name=a sink_name=b\t\n",
     info_json},
    {"malformed_module_argument", info_json, good_sinks, "2\tmodule-loopback\tsink='zvq\t\n", info_json},
    {"server_restarted_meanwhile", info_json, good_sinks, good_modules,
     R"({"server_string":"unix:/run/pulse/native","cookie":"f5d9:6b4e"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scripted_pactl_t pactl;
    script_listing(pactl, c.sinks, c.modules, c.info, c.info_after);
    auto backend = pactl.backend();
    EXPECT_FALSE(backend.list_modules());
  }
  // Any of the four commands failing fails the listing, and all four still run.
  for (const char *failing : {"--format=json info", "--format=json list sinks", "--format=json list sources",
                              "list short modules"}) {
    SCOPED_TRACE(failing);
    scripted_pactl_t pactl;
    script_listing(pactl, good_sinks, good_modules);
    // Replaces the first reply only. For the info command the second reply stays in its queue, and
    // the list of calls below shows that it is never asked for.
    pactl.replies[failing].front() = std::nullopt;
    auto backend = pactl.backend();
    EXPECT_FALSE(backend.list_modules());
    // Exactly four calls: the listing gives up before the second info, but not before the other
    // three commands have run.
    EXPECT_EQ(pactl.calls, (std::vector<std::string>{"--format=json info", "--format=json list sinks",
                                                      "--format=json list sources", "list short modules"}));
  }
}

// Two modules are expected from the lines below; the lines passed over must neither appear nor
// make the list fail.
TEST(pactl_listing, keeps_the_bridge_modules_and_passes_over_the_rest) {
  // PipeWire lists its own modules' arguments over several lines; a line
  // with a negative index, a word for an index, an index beyond int, or
  // another module's name is passed over.
  const std::string modules =
    "1\tlibpipewire-module-rt\t{\n"
    "            nice.level    = -11\n"
    "            #rt.prio      = 88\n"
    "        }\t\n"
    "-1\tmodule-loopback\tsink=zvq-vantorel-mic\t\n"
    "x\tmodule-loopback\tsink=zvq-vantorel-mic\t\n"
    "4294967296\tmodule-null-sink\tsink_name=big\t\n"
    "536870912\tmodule-always-sink\t\t\n"
    "536870913\tmodule-null-sink\tsink_name=zvq-sonobus-out rate=48000 channels=2 "
    "sink_properties=device.description=SonoBus_Out\t\n"
    "7\tmodule-loopback\tsource=zvq-sonobus-out.monitor sink=zvq-vantorel-mic latency_msec=5\t1\n";
  const auto listed = sonobus::audio::parse_short_modules(modules);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // 536870913 is far above the usual small indices yet fits an int, so it must be kept as it is.
  EXPECT_EQ((*listed)[0].index, 536870913);
  EXPECT_EQ((*listed)[0].name, "module-null-sink");
  EXPECT_EQ((*listed)[0].arguments.at("sink_properties"), "device.description=SonoBus_Out");
  EXPECT_EQ((*listed)[1].index, 7);
  EXPECT_EQ((*listed)[1].arguments.size(), 3u);  // the usage count "1" has no "=" and is dropped

  scripted_pactl_t pactl;
  script_listing(pactl, R"([{"name":"zvq-sonobus-out","owner_module":536870913},{"name":"auto_null","owner_module":4294967295}])",
                 modules);
  auto backend = pactl.backend();
  const auto snapshot = backend.list_modules();
  ASSERT_TRUE(snapshot);
  // The cookie keeps its JSON quotes, and the server string follows without a separator.
  EXPECT_EQ(snapshot->identity, R"("dbd9:4ed8"unix:/run/pulse/native)");
  EXPECT_EQ(snapshot->modules.size(), 2u);
  EXPECT_EQ(snapshot->sinks[1].owner_module, -1);
  EXPECT_EQ(snapshot->sources, std::vector<std::string>{"vsink.monitor"});
}

// Anything but one index, with blanks around it at most, counts as a failed load.
TEST(pactl_listing, load_module_takes_one_index_and_nothing_else) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<int>>> cases = {
    {"17\n", 17},
    {"  536870913 \n", 536870913},
    {"17 extra\n", std::nullopt},
    {"-3\n", std::nullopt},
    {"", std::nullopt},
    {"4294967296\n", std::nullopt},
    {"Failure: Module initialization failed", std::nullopt},
    {std::nullopt, std::nullopt},  // the command failed
  };
  for (const auto &[reply, index] : cases) {
    SCOPED_TRACE(reply.value_or("(failed)"));
    scripted_pactl_t pactl;
    pactl.reply("load-module module-null-sink sink_name=x", reply);
    auto backend = pactl.backend();
    EXPECT_EQ(backend.load_module({"module-null-sink", "sink_name=x"}), index);
  }
  scripted_pactl_t pactl;
  // The empty reply is a success: unloading looks only at whether the command worked. No reply is
  // scripted for 13, so that one fails.
  pactl.reply("unload-module 12", "");
  auto backend = pactl.backend();
  EXPECT_TRUE(backend.unload_module(12));
  EXPECT_FALSE(backend.unload_module(13));
}

// Without a remembered index there is nothing to take down, so not even a listing is asked for.
TEST(mic_route_logic, disconnect_without_a_link_runs_nothing) {
  scripted_pactl_t pactl;
  auto backend = pactl.backend();
  MicRoute route;
  EXPECT_TRUE(route.disconnect_mic_route(backend));
  EXPECT_TRUE(pactl.calls.empty());
}

TEST(mic_route_logic, a_route_the_final_listing_does_not_show_is_taken_down) {
  // Both sinks exist; the loopback loads as 9 but the final listing shows
  // none: the link is unloaded again and the reason is the verification's.
  const std::string sinks =
    R"([{"name":"zvq-sonobus-out","owner_module":3},{"name":"zvq-vantorel-mic","owner_module":4}])";
  const std::string sources = R"([{"name":"zvq-sonobus-out.monitor"},{"name":"zvq-vantorel-mic.monitor"}])";
  const std::string modules = "3\tmodule-null-sink\tsink_name=zvq-sonobus-out\t\n"
                              "4\tmodule-null-sink\tsink_name=zvq-vantorel-mic\t\n";
  const std::string with_link = modules + "9\tmodule-loopback\t" + route_args + "\t\n";
  scripted_pactl_t pactl;
  // Connecting lists three times and the disconnect inside it twice, five in all. Each listing
  // takes two info replies, one of sinks and one of sources; the module lists differ from one
  // listing to the next and are scripted in order below.
  for (int listing = 0; listing < 5; ++listing) {
    pactl.reply("--format=json info", info_json);
    pactl.reply("--format=json info", info_json);
    pactl.reply("--format=json list sinks", sinks);
    pactl.reply("--format=json list sources", sources);
  }
  pactl.reply("list short modules", modules);    // first
  pactl.reply("list short modules", modules);    // after the null sinks
  // With no modules listed the sinks have no owner either, so the route cannot be confirmed and
  // connect_mic_route turns to disconnecting.
  pactl.reply("list short modules", "");         // final: no link
  pactl.reply("list short modules", with_link);  // the disconnect's: it is there after all
  pactl.reply("list short modules", modules);      // after the unload
  pactl.reply("load-module module-loopback source=zvq-sonobus-out.monitor sink=zvq-vantorel-mic latency_msec=5 "
              "source_dont_move=true sink_dont_move=true",
              "9\n");
  pactl.reply("unload-module 9", "");
  auto backend = pactl.backend();
  MicRoute route;
  EXPECT_FALSE(route.connect_mic_route(backend));
  // The disconnect succeeds and clears the error first, so this also shows that the reason is set
  // after it.
  EXPECT_EQ(route.last_error, "Microphone route verification failed.");
  // The index is forgotten because the fifth listing confirmed that module 9 is gone.
  EXPECT_FALSE(route.loopback_module);
  EXPECT_NE(std::find(pactl.calls.begin(), pactl.calls.end(), "unload-module 9"), pactl.calls.end());
}

// ---- the tool runners ----

class tool_runner : public ::testing::Test {
protected:
  void SetUp() override {
    const char *path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // Only the test's directory is on the PATH, so the machine's real pactl cannot be run by
    // mistake.
    setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    // Puts the limit back to 10 s, as one of the tests lowers it.
    sonobus::set_tool_time_limit_for_test(10s);
  }
  // Writes a shell script under the tool's name and makes it executable; without the mode bits the
  // runner does not accept it as the tool.
  void tool(const std::string &name, const std::string &script) {
    const auto path = dir_.write(name, "#!/bin/sh\n" + script);
    chmod(path.c_str(), 0755);
  }

  vt::test::temp_dir_t dir_;
  std::string old_path_;
};

TEST_F(tool_runner, output_is_trimmed_of_blanks_and_line_ends_only) {
  // The shell's printf turns the escapes into a blank, a tab, two blanks, the word, a carriage
  // return and two line feeds.
  tool("pactl", "printf ' \\t  vsink\\r\\n\\n'\n");
  EXPECT_EQ(sonobus::run_tool_output("pactl", {}), "vsink");
  EXPECT_TRUE(sonobus::run_tool("pactl", {}));
  // Vertical tab and form feed stay, although std::isspace counts them as blanks; the trimming in
  // the route's own parsers differs in this.
  EXPECT_EQ(sonobus::trim("\v x \f"), "\v x \f");
  EXPECT_EQ(sonobus::trim(" \t\r\n"), "");
}

TEST_F(tool_runner, a_tool_that_fails_while_printing_gives_nothing) {
  // Prints something that would pass for a module index and only then fails: the exit status has
  // to outweigh the output.
  tool("pactl", "echo 17\necho 'Failure: nope' >&2\nexit 1\n");
  EXPECT_EQ(sonobus::run_tool_output("pactl", {"load-module", "x"}), std::nullopt);
  EXPECT_FALSE(sonobus::run_tool("pactl", {}));
  auto backend = sonobus::microphone_backend();
  EXPECT_FALSE(backend.load_module({"module-null-sink"}));
  EXPECT_FALSE(backend.unload_module(3));
}

TEST_F(tool_runner, a_tool_missing_from_the_path_starts_nothing) {
  EXPECT_EQ(sonobus::run_tool_output("pactl", {"info"}), std::nullopt);
  EXPECT_FALSE(sonobus::run_tool("pactl", {"info"}));
  MicRoute route;
  auto backend = sonobus::microphone_backend();
  // The failed commands arrive in the route as an empty listing, and so as this reason.
  EXPECT_FALSE(route.connect_mic_route(backend));
  EXPECT_EQ(route.last_error, "Unable to inspect the audio server.");
  // A file of that name that may not be run is not the tool either.
  dir_.write("pactl", "#!/bin/sh\necho 1\n");
  EXPECT_EQ(sonobus::run_tool_output("pactl", {}), std::nullopt);
}

TEST_F(tool_runner, arguments_reach_the_tool_and_error_output_is_not_read) {
  // Each argument is printed in brackets on a line of its own, so a blank inside an argument and
  // an empty argument both show: "a b" must not be split and "" must not vanish.
  tool("pactl", "for a in \"$@\"; do echo \"[$a]\"; done\necho noise >&2\n");
  EXPECT_EQ(sonobus::run_tool_output("pactl", {"a b", "", "c"}), "[a b]\n[]\n[c]");
}

TEST_F(tool_runner, a_tool_that_overruns_is_killed_and_fails) {
  sonobus::set_tool_time_limit_for_test(300ms);
  // The shell notes its own process id in pactl.pid; exec then puts sleep in its place under the
  // same id, so the id read below is that of the process that must have been killed.
  tool("pactl", "echo $$ > \"$0.pid\"\nexec /bin/sleep 60\n");  // PATH holds only this directory
  vt::test::log_capture_t log;
  EXPECT_EQ(sonobus::run_tool_output("pactl", {}), std::nullopt);
  const auto pid = std::stoi(dir_.read("pactl.pid"));
  // Signal 0 only asks whether the process exists. It would succeed for a zombie too, so the tool
  // must have been collected as well as killed.
  EXPECT_NE(::kill(pid, 0), 0) << "the tool is still running";
  EXPECT_TRUE(vt::test::has_line(log, 3, "Sonobus: pactl did not finish in time; stopping it."));
}

// ---- against real servers ----

bool loopback_line(const std::string &line) {
  // Both must be on the same line; a loopback with another source or sink is not counted.
  return line.find("module-loopback") != std::string::npos && line.find(route_args) != std::string::npos;
}

// Runs every test once per sound server, each time with a daemon and a route of its own, so
// nothing a test loads reaches the next.
class on_server : public ::testing::TestWithParam<sound_server_e> {
protected:
  void SetUp() override {
    if (!vt::test::pulse_daemon_t::installed(GetParam())) {
      // A missing server normally skips its tests; with REQUIRE_SERVICES set it is a failure, so
      // that a run meant to cover both servers cannot pass without one.
      if (std::getenv("REQUIRE_SERVICES")) {
        FAIL() << vt::test::name_of(GetParam()) << " is not installed";
      }
      GTEST_SKIP() << vt::test::name_of(GetParam()) << " is not installed";
    }
    config::sonobus = {};
    server_ = std::make_unique<vt::test::pulse_daemon_t>(true, GetParam());
  }
  void TearDown() override { server_.reset(); }

  // A failed pactl gives an empty text here, so tests that compare two of these texts also check
  // for particular modules or sinks.
  std::string modules() const { return server_->pactl({"list", "short", "modules"}).value_or(""); }
  std::vector<std::string> lines(const std::vector<std::string> &args) const {
    std::vector<std::string> out;
    std::istringstream in(server_->pactl(args).value_or(""));
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }
  // Counts from pactl's own text and not through the code under test, so that the two check each
  // other.
  int route_loopbacks() const {
    int n = 0;
    for (const auto &line : lines({"list", "short", "modules"})) {
      n += loopback_line(line) ? 1 : 0;
    }
    return n;
  }
  bool has_sink(const std::string &name) const {
    for (const auto &line : lines({"list", "short", "sinks"})) {
      // The tabs around the name make it match a whole column, so a longer name that merely
      // contains this one does not count.
      if (line.find("\t" + name + "\t") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Index of the module of that name whose arguments hold `args`.
  std::optional<int> module_index(const std::string &name, const std::string &args) const {
    for (const auto &line : lines({"list", "short", "modules"})) {
      if (line.find("\t" + name + "\t") != std::string::npos && line.find(args) != std::string::npos) {
        // The index is the first column; std::stoi reads it and stops at the tab.
        return std::stoi(line);
      }
    }
    return std::nullopt;
  }
  // Connects the fixture's route through the real tool. The server's log is added to a failure, as
  // the route's reason alone says little about the server.
  bool connect() {
    auto backend = sonobus::microphone_backend();
    const bool ok = route_.connect_mic_route(backend);
    EXPECT_TRUE(ok) << route_.last_error << "\n" << server_->log();
    return ok;
  }

  std::unique_ptr<vt::test::pulse_daemon_t> server_;
  // Kept over the whole test, so a second connect meets the identity and the index the first one
  // left.
  MicRoute route_;
};

// Gives each test instance a readable ending instead of a number.
std::string server_name(const ::testing::TestParamInfo<sound_server_e> &info) {
  return info.param == sound_server_e::pipewire ? "pipewire" : "pulseaudio";
}

TEST_P(on_server, connect_leaves_one_loopback_and_connecting_again_changes_nothing) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(route_loopbacks(), 1) << modules();
  EXPECT_TRUE(has_sink("zvq-sonobus-out"));
  EXPECT_TRUE(has_sink("zvq-vantorel-mic"));
  // Compares the remembered index with the one pactl lists for the loopback's arguments.
  EXPECT_EQ(route_.loopback_module, module_index("module-loopback", route_args));
  const auto before = modules();
  ASSERT_TRUE(connect());
  // The text includes the indices, so it would differ even if the link had been unloaded and
  // loaded again with the same arguments.
  EXPECT_EQ(modules(), before);

  // The link goes, the persistent sinks stay; a second disconnect runs nothing.
  auto backend = sonobus::microphone_backend();
  EXPECT_TRUE(route_.disconnect_mic_route(backend)) << route_.last_error;
  EXPECT_EQ(route_loopbacks(), 0);
  EXPECT_TRUE(has_sink("zvq-vantorel-mic"));
  EXPECT_TRUE(route_.disconnect_mic_route(backend));
  // Connecting again reuses the sinks: one null sink of each name.
  ASSERT_TRUE(connect());
  const auto listed = modules();
  EXPECT_EQ(route_loopbacks(), 1);
  for (const char *sink : {"sink_name=zvq-sonobus-out", "sink_name=zvq-vantorel-mic"}) {
    std::size_t n = 0;
    // Counts how often the text occurs, going on one character after each find; twice would mean
    // that a second sink had been made beside the first.
    for (auto at = listed.find(sink); at != std::string::npos; at = listed.find(sink, at + 1)) {
      ++n;
    }
    EXPECT_EQ(n, 1u) << listed;
  }
}

// The new server has another cookie, so the stored index is not trusted and the link is loaded
// anew; the identity must change with it.
TEST_P(on_server, a_server_restart_rebuilds_the_route) {
  ASSERT_TRUE(connect());
  const auto identity = route_.identity;
  server_->restart();
  EXPECT_EQ(route_loopbacks(), 0);
  ASSERT_TRUE(connect());
  EXPECT_NE(route_.identity, identity);
  EXPECT_EQ(route_loopbacks(), 1) << modules();
  EXPECT_EQ(route_.loopback_module, module_index("module-loopback", route_args));
}

TEST_P(on_server, a_loopback_left_by_an_earlier_host_is_replaced) {
  ASSERT_TRUE(connect());
  const auto old = route_.loopback_module;
  MicRoute fresh;  // a host started again: it knows nothing of the old link
  auto backend = sonobus::microphone_backend();
  // The fresh route has neither identity nor index and cannot take the short way out. It finds the
  // old link by its arguments, unloads it and loads one of its own, so that there is still exactly
  // one.
  ASSERT_TRUE(fresh.connect_mic_route(backend)) << fresh.last_error;
  EXPECT_EQ(route_loopbacks(), 1) << modules();
  EXPECT_EQ(fresh.loopback_module, module_index("module-loopback", route_args));
  if (GetParam() == sound_server_e::pulseaudio) {
    EXPECT_NE(fresh.loopback_module, old);  // PulseAudio never gives an index twice
  }
}

TEST_P(on_server, a_foreign_loopback_into_the_microphone_sink_blocks_and_stays) {
  ASSERT_TRUE(connect());
  auto backend = sonobus::microphone_backend();
  // Connecting and disconnecting first leaves the microphone sink behind, which gives the foreign
  // loopback something to play into.
  ASSERT_TRUE(route_.disconnect_mic_route(backend));
  ASSERT_TRUE(server_->pactl({"load-module", "module-loopback", "source=vsink.monitor", "sink=zvq-vantorel-mic"}));
  const auto foreign = module_index("module-loopback", "source=vsink.monitor");
  ASSERT_TRUE(foreign) << modules();
  EXPECT_FALSE(route_.connect_mic_route(backend));
  EXPECT_EQ(route_.last_error, "An unexpected loopback feeds the reserved microphone sink.");
  // The same index as before shows that the foreign module was neither removed nor loaded again.
  EXPECT_EQ(module_index("module-loopback", "source=vsink.monitor"), foreign);
  EXPECT_EQ(route_loopbacks(), 0);
}

TEST_P(on_server, a_reserved_name_on_another_kind_of_sink_blocks) {
  // The sink has the reserved name but belongs to module-remap-sink. That module is not among the
  // kept ones, so no null sink is found as its owner and the name counts as taken.
  ASSERT_TRUE(server_->pactl({"load-module", "module-remap-sink", "sink_name=zvq-vantorel-mic", "master=vsink"}));
  const auto before = modules();
  auto backend = sonobus::microphone_backend();
  EXPECT_FALSE(route_.connect_mic_route(backend));
  EXPECT_EQ(route_.last_error, "A reserved microphone name belongs to an incompatible audio device.");
  // Unchanged as a whole: the refusal comes before anything is loaded or unloaded, so the missing
  // bridge sink was not made either.
  EXPECT_EQ(modules(), before);
}

TEST_P(on_server, an_index_that_now_names_another_module_is_left_alone) {
  ASSERT_TRUE(connect());
  const int link = *route_.loopback_module;
  // Takes the link away behind the route's back, so the route still remembers the index.
  ASSERT_TRUE(server_->pactl({"unload-module", std::to_string(link)}));
  ASSERT_TRUE(server_->pactl({"load-module", "module-null-sink", "sink_name=other"}));
  const auto other = module_index("module-null-sink", "sink_name=other");
  ASSERT_TRUE(other);
  if (GetParam() == sound_server_e::pipewire) {
    EXPECT_EQ(*other, link);  // PipeWire gives the freed index to the next module
  }
  auto backend = sonobus::microphone_backend();
  // Counts as success, since the link is gone; the module that may now have its index is not the
  // route's loopback and must stay.
  EXPECT_TRUE(route_.disconnect_mic_route(backend)) << route_.last_error;
  EXPECT_FALSE(route_.loopback_module);
  EXPECT_EQ(module_index("module-null-sink", "sink_name=other"), other);
}

TEST_P(on_server, each_server_s_listing_reads_whole) {
  auto backend = sonobus::microphone_backend();
  // Gives each sink's owner from a fresh listing. A name that is not listed reads as 0 in the map
  // and not as -1, so the check for "auto_null" below cannot pass just because the sink is absent.
  const auto owners = [&] {
    std::map<std::string, int> owners;
    const auto snapshot = backend.list_modules();
    EXPECT_TRUE(snapshot);
    // An empty list stands in when the listing failed, since the EXPECT above does not end the
    // function.
    for (const auto &sink : snapshot ? snapshot->sinks : std::vector<sonobus::audio::SinkInfo>{}) {
      owners[sink.name] = sink.owner_module;
    }
    return owners;
  };
  EXPECT_EQ(owners()["vsink"], module_index("module-null-sink", "sink_name=vsink"));
  if (GetParam() == sound_server_e::pipewire) {
    EXPECT_NE(modules().find("libpipewire-module-rt\t{\n"), std::string::npos) << "arguments over several lines";
    // Without a sink of its own the pulse server shows a placeholder that no
    // module owns: 4294967295 in its JSON.
    ASSERT_TRUE(server_->pactl({"unload-module", std::to_string(*module_index("module-null-sink", "sink_name=vsink"))}));
    // The placeholder may appear some time after the last sink is gone, so it is waited for.
    ASSERT_TRUE(eventually([&] { return has_sink("auto_null"); }));
    // Shows that the server really prints this number, so that the -1 below comes from the range
    // check and not from a missing member.
    EXPECT_NE(server_->pactl({"--format=json", "list", "sinks"}).value_or("").find(R"("owner_module":4294967295)"),
              std::string::npos);
    EXPECT_EQ(owners()["auto_null"], -1);
  }
  ASSERT_TRUE(connect());
  // A module with a repeated argument: PulseAudio refuses to load it; PipeWire
  // loads it, and then no listing can be trusted, so the route stays down.
  const auto loaded = server_->pactl({"load-module", "module-null-sink", "sink_name=dup", "sink_name=dup2"});
  if (GetParam() == sound_server_e::pipewire) {
    ASSERT_TRUE(loaded);
    // The repeated sink_name makes the argument parser throw, which empties the module list and
    // with it the whole listing.
    EXPECT_FALSE(backend.list_modules());
    MicRoute fresh;
    EXPECT_FALSE(fresh.connect_mic_route(backend));
    EXPECT_EQ(fresh.last_error, "Unable to inspect the audio server.");
  } else {
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(backend.list_modules());
  }
}

// ---- the sink-input mover ----

class mover_on_server : public on_server {
protected:
  void SetUp() override {
    on_server::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before server_ is used.
    if (IsSkipped() || HasFailure()) {
      return;
    }
    ASSERT_TRUE(server_->pactl({"load-module", "module-null-sink", "sink_name=sink-vantorel-stereo", "rate=48000",
                                "channels=2"}));
  }
  void TearDown() override {
    // The movers are ended before the streams and the server they work on go away.
    sonobus::end_movers();
    players_.clear();
    on_server::TearDown();
  }
  // A playback stream into vsink that plays nothing until it is stopped. Each
  // under a name of its own: PipeWire keeps a stream's place per application
  // name, and two streams of one name would fight over it.
  void play_into_vsink() {
    const auto name = "player-" + std::to_string(players_.size());
    players_.push_back(std::make_unique<vt::test::child_process_t>(std::vector<std::string>{
      vt::test::find_program("pacat"), "--playback", "--device=vsink", "--raw", "--format=float32le", "--rate=48000",
      "--channels=2", "--client-name=" + name, "--stream-name=" + name}));
  }
  // The index is the first column of the short sink list; the stream list names a sink by this
  // number.
  std::optional<int> sink_index(const std::string &name) const {
    for (const auto &line : lines({"list", "short", "sinks"})) {
      if (line.find("\t" + name + "\t") != std::string::npos) {
        return std::stoi(line);
      }
    }
    return std::nullopt;
  }
  // The sink of each playback stream of a pacat.
  std::vector<int> player_sinks() const {
    std::vector<int> sinks;
    for (const auto &line : lines({"list", "short", "sink-inputs"})) {
      std::istringstream words(line);
      int input = 0, sink = 0;
      std::string client, driver;
      // The columns are the stream, its sink, the client and the driver. Streams that a module
      // plays, such as those of a loopback, show a module as the driver or "-" as the client and
      // are left out.
      if (words >> input >> sink >> client >> driver && driver.find("module") == std::string::npos &&
          client != "-") {
        sinks.push_back(sink);
      }
    }
    return sinks;
  }
  std::vector<std::unique_ptr<vt::test::child_process_t>> players_;
};

TEST_P(mover_on_server, playback_streams_move_to_the_virtual_stereo_sink_once_it_is_the_default) {
  const auto vsink = sink_index("vsink");
  const auto stereo = sink_index("sink-vantorel-stereo");
  ASSERT_TRUE(vsink && stereo);
  // Made the default first: a server moves the streams of the old default
  // itself when the default changes, and the mover would have nothing to do.
  // (PipeWire's session manager takes the new default over in its own time.)
  ASSERT_TRUE(server_->pactl({"set-default-sink", "sink-vantorel-stereo"}));
  // pactl's text is compared untrimmed here, so the line end belongs to it.
  ASSERT_TRUE(eventually([&] { return server_->pactl({"get-default-sink"}) == "sink-vantorel-stereo\n"; }));
  play_into_vsink();
  play_into_vsink();
  // Both streams must be on vsink before the mover starts; otherwise the wait below could succeed
  // without any move.
  ASSERT_TRUE(eventually([&] { return player_sinks() == std::vector<int>{*vsink, *vsink}; }))
    << server_->pactl({"list", "short", "sink-inputs"}).value_or("");
  vt::test::log_capture_t log;
  const auto before = server_->pactl({"list", "short", "sink-inputs"}).value_or("");
  sonobus::schedule_move_sink_inputs("sink-vantorel-stereo");
  EXPECT_TRUE(eventually([&] { return player_sinks() == std::vector<int>{*stereo, *stereo}; }))
    << before << "--\n" << server_->pactl({"list", "short", "sink-inputs"}).value_or("");
  // A pass that finds them in place after the move ends the mover.
  EXPECT_TRUE(eventually([] { return sonobus::live_movers() == 0; }));
  // Looked at once more after the mover has ended, to see that the streams stayed where they were
  // put.
  EXPECT_EQ(player_sinks(), (std::vector<int>{*stereo, *stereo}));
  if (GetParam() == sound_server_e::pulseaudio) {
    EXPECT_TRUE(vt::test::has_line(log, 2, "Sonobus: moved 2 sink input(s) to 'sink-vantorel-stereo'."));
  }
  // (PipeWire's pulse server may report a move onto the default sink done and
  // leave a stream that names its own target where it was: the next pass
  // moves it again.)
}

TEST_P(mover_on_server, a_newer_generation_ends_a_waiting_mover_silently) {
  const auto vsink = sink_index("vsink");
  ASSERT_TRUE(vsink);
  play_into_vsink();
  play_into_vsink();
  ASSERT_TRUE(eventually([&] { return player_sinks() == std::vector<int>{*vsink, *vsink}; }));
  vt::test::log_capture_t log;
  // The default sink is vsink, so the mover waits for the stereo sink to become it.
  sonobus::schedule_move_sink_inputs("sink-vantorel-stereo");
  // Read without waiting: a scheduled mover is counted by the time the call returns, and it is
  // still there because its condition is not met.
  EXPECT_EQ(sonobus::live_movers(), 1);
  sonobus::cancel_pending_moves();
  EXPECT_TRUE(eventually([] { return sonobus::live_movers() == 0; }, 5s));
  // Cancelling must not move anything on the way out: both streams are still on vsink.
  EXPECT_EQ(player_sinks(), (std::vector<int>{*vsink, *vsink}));
  for (const auto &entry : log.entries()) {
    EXPECT_LT(entry.severity, 3) << entry.message;
    // "Silently" means no entry of severity 3 or above and no line that reports a move.
    EXPECT_EQ(entry.message.find("moved"), std::string::npos) << entry.message;
  }
}

TEST_P(mover_on_server, a_pass_leaves_the_bridge_sinks_and_the_target_alone) {
  ASSERT_TRUE(connect());  // its loopback plays into zvq-vantorel-mic
  ASSERT_TRUE(server_->pactl({"set-default-sink", "sink-vantorel-stereo"}));
  ASSERT_TRUE(eventually([&] { return server_->pactl({"get-default-sink"}) == "sink-vantorel-stereo\n"; }));
  // A player that names the bridge's sink itself. With the target already the default sink, a pass
  // could otherwise take it for a stream to move.
  players_.push_back(std::make_unique<vt::test::child_process_t>(std::vector<std::string>{
    vt::test::find_program("pacat"), "--playback", "--device=zvq-sonobus-out", "--raw", "--format=float32le"}));
  const auto bridge = sink_index("zvq-sonobus-out");
  // The route's loopback also has a stream on this server, but player_sinks leaves it out, so a
  // single entry is expected.
  ASSERT_TRUE(eventually([&] { return player_sinks() == std::vector<int>{*bridge}; }));
  const auto before = server_->pactl({"list", "short", "sink-inputs"});
  // Runs one pass directly, under the generation current at this moment, so that its result can be
  // compared without waiting for a thread.
  const auto result = sonobus::move_sink_inputs("sink-vantorel-stereo", sonobus::move_generation.load());
  EXPECT_EQ(result, (sonobus::move_result_t{true, true, 0, 0}));
  // The stream is still on the bridge's sink after the pass.
  EXPECT_EQ(player_sinks(), std::vector<int>{*bridge});
  // No target among the sinks, or no target at all: nothing is listed.
  EXPECT_EQ(sonobus::move_sink_inputs("no-such-sink", sonobus::move_generation.load()), sonobus::move_result_t{});
  EXPECT_EQ(sonobus::move_sink_inputs("", sonobus::move_generation.load()), sonobus::move_result_t{});
}

INSTANTIATE_TEST_SUITE_P(servers, on_server, ::testing::Values(sound_server_e::pulseaudio, sound_server_e::pipewire),
                         server_name);
// mover_on_server needs an instantiation of its own, since gtest ties tests to the fixture they
// are written for; the tests of on_server are not run again through it.
INSTANTIATE_TEST_SUITE_P(servers, mover_on_server,
                         ::testing::Values(sound_server_e::pulseaudio, sound_server_e::pipewire), server_name);

} // namespace
