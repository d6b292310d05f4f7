// The virsh queries: the parsers on tables and on output recorded from
// virsh 9.0 (testdata/virsh), the command lines through a fake virsh under
// the test root, and one query of the real virsh on libvirt's test driver.
#include "src/vm/seams.h"
#include "src/vm/testing/fake_programs.h"
#include "src/vm/virsh.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using vm::domain_query_t;

// A file that cannot be opened yields an empty string, which the parsers turn into no answer, so
// the expectations fail rather than pass by accident.
std::string recorded(const std::string &name) {
  std::ifstream in(std::string(VT_TEST_SOURCE_DIR) + "/src/vm/testdata/virsh/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The UUID of the domain "test" in the recorded output and in libvirt's test driver, so the
// recorded and the live test both depend on this exact value.
const std::string uuid_a = "6695eb01-f6a4-8304-79aa-97f2502e193f";
const std::string uuid_b = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// The blanks matter: the name must start at column 16, after "Name:" and eleven blanks, or
// parse_dominfo refuses the output.
std::string dominfo(const std::string &name, const std::string &uuid, const std::string &state) {
  return "Id:             1\nName:           " + name + "\nUUID:           " + uuid +
         "\nOS Type:        hvm\nState:          " + state + "\nPersistent:     yes\n";
}

// The name, UUID and state come from real output, so a column layout that the hand-written tables
// got wrong would show here.
TEST(VirshParsers, RecordedOutputOfVirsh9) {
  const auto info = vm::parse_dominfo(recorded("dominfo_running.txt"));
  EXPECT_EQ(info.name, "test");
  EXPECT_EQ(info.uuid, uuid_a);
  EXPECT_EQ(info.state, 2);
  EXPECT_EQ(vm::uuid_from_listing(recorded("list.txt"), "test"), uuid_a);
  EXPECT_EQ(vm::parse_domifaddr(recorded("domifaddr.txt")), std::vector<std::string>{"192.168.122.3"});
}

// The refused rows mostly spoil one detail of an otherwise good output, so a failure points at the
// rule that broke. State 0 is enough to check, because parse_dominfo returns it only with an empty
// record.
TEST(VirshParsers, DominfoTable) {
  struct row_t {
    const char *what;
    std::string output;
    int state;
  };
  const std::vector<row_t> rows = {
    {"running", dominfo("g1", uuid_a, "running"), 2},
    {"idle", dominfo("g1", uuid_a, "idle"), 2},
    {"blocked", dominfo("g1", uuid_a, "blocked"), 2},
    {"paused", dominfo("g1", uuid_a, "paused"), 1},
    {"shut off", dominfo("g1", uuid_a, "shut off"), 1},
    {"in shutdown", dominfo("g1", uuid_a, "in shutdown"), 1},
    {"pmsuspended", dominfo("g1", uuid_a, "pmsuspended"), 1},
    {"a word outside the table", dominfo("g1", uuid_a, "dying"), 0},
    {"the name at another column", "Name:          g1\nUUID:           " + uuid_a + "\nState:          running\n", 0},
    {"a second Name", dominfo("g1", uuid_a, "running") + "Name:           g2\n", 0},
    {"a second State", dominfo("g1", uuid_a, "running") + "State:          paused\n", 0},
    {"no UUID", "Name:           g1\nState:          running\n", 0},
    {"a short UUID", dominfo("g1", uuid_a.substr(1), "running"), 0},
    {"a UUID with a letter beyond f", dominfo("g1", "g" + uuid_a.substr(1), "running"), 0},
    {"a NUL byte", dominfo("g1", uuid_a, "running") + std::string(1, '\0'), 0},
    {"nothing", "", 0},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(vm::parse_dominfo(row.output).state, row.state) << row.what;
  }
  // The name is the column as it stands, blanks of its own (and a CR) included.
  EXPECT_EQ(vm::parse_dominfo(dominfo(" g 1 ", uuid_a, "running")).name, " g 1 ");
  // UUID and State are trimmed and lose their CR, but the name is not. query_domain refuses names
  // with a CR, so such an answer cannot match a query.
  const auto crlf = vm::parse_dominfo("Name:           g1\r\nUUID:           " + uuid_a + "\r\nState:          running\r\n");
  EXPECT_EQ(crlf.name, "g1\r");
  EXPECT_EQ(crlf.state, 2);
}

// Each row is searched for "42". In several refused rows the match itself is good and a fault
// elsewhere in the listing must still void it.
TEST(VirshParsers, ListingTable) {
  const auto line = [](const std::string &uuid, const std::string &name) { return uuid + " " + name + "\n"; };
  struct row_t {
    const char *what;
    std::string output;
    std::optional<std::string> uuid;
  };
  const std::vector<row_t> rows = {
    {"one match among others", line(uuid_b, "other") + "\n" + line(uuid_a, "42"), uuid_a},
    {"upper case becomes lower case", line("6695EB01-F6A4-8304-79AA-97F2502E193F", "42"), uuid_a},
    {"two domains of one name", line(uuid_a, "42") + line(uuid_b, "42"), std::nullopt},
    {"a short line elsewhere", line(uuid_a, "42") + "short line\n", std::nullopt},
    {"an invalid UUID elsewhere", line(uuid_a, "42") + line("x" + uuid_b.substr(1), "other"), std::nullopt},
    {"no blank after the UUID", uuid_a + "_42\n", std::nullopt},
    {"a carriage return", line(uuid_a, "42") + "\r", std::nullopt},
    {"no match", line(uuid_b, "420"), std::nullopt},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(vm::uuid_from_listing(row.output, "42"), row.uuid) << row.what;
  }
}

TEST(VirshParsers, DomifaddrTable) {
  const std::string header = " Name       MAC address          Protocol     Address\n"
                             "-------------------------------------------------------\n";
  const auto row = [](const std::string &proto, const std::string &address, const std::string &more = "") {
    return " vnet0      52:54:00:12:34:56    " + proto + "         " + address + more + "\n";
  };
  // The heading splits into five items and the dashes into one, so neither passes as a row of
  // four.
  EXPECT_EQ(vm::parse_domifaddr(header + row("ipv4", "192.168.122.45/24")),
            std::vector<std::string>{"192.168.122.45"});
  // Each row fails for its own reason: the protocol, no slash, a prefix above 32, a fifth item, an
  // octet above 255, an empty prefix, and a prefix of four characters. One rule relaxed is enough
  // to make the list non-empty.
  const auto skipped = header + row("ipv6", "fe80::1/64") + row("ipv4", "192.168.122.46") +
                       row("ipv4", "192.168.122.47/33") + row("ipv4", "192.168.122.48/24", " extra") +
                       row("ipv4", "192.168.122.300/24") + row("ipv4", "192.168.122.49/") +
                       row("ipv4", "192.168.122.50/024x");
  EXPECT_TRUE(vm::parse_domifaddr(skipped).empty());
  // The same address on two interfaces once, in virsh's order.
  EXPECT_EQ(vm::parse_domifaddr(header + row("ipv4", "10.0.0.9/8") + row("ipv4", "10.0.0.2/8") + row("ipv4", "10.0.0.9/8")),
            (std::vector<std::string>{"10.0.0.9", "10.0.0.2"}));
  // A NUL after a good row discards that row as well, since the check covers the whole output
  // before any line is read.
  EXPECT_TRUE(vm::parse_domifaddr(row("ipv4", "10.0.0.9/8") + std::string(1, '\0')).empty());
}

// The cases sit on the edges of the rule: 32 and 36 characters are UUID-like, 31 are not, and one
// letter beyond f is enough to let the name go straight to dominfo.
TEST(VirshParsers, WhichNamesGoThroughTheListing) {
  struct row_t {
    std::string name;
    bool listing;
  };
  const std::vector<row_t> rows = {
    {"42", true},
    {"-1 +2\t", true},
    {uuid_a, true},
    {"6695eb01f6a4830479aa97f2502e193f", true},
    {"6695eb01-f6a4-8304-79aa-97f2502e193g", false},  // 36 characters, one not hexadecimal
    {"6695eb01f6a4830479aa97f2502e193", false},       // 31
    {"g1", false},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(vm::name_needs_listing(row.name), row.listing) << row.name;
  }
}

// A fake virsh under the test root that records its calls and answers from
// files of the test: list.txt, dominfo-<domain>.txt, domifaddr-<uuid>.txt.
class VirshQueryTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::make_unique<vt::test::temp_dir_t>();
    root_ = dir_->path();
    // The test root must be set before a query, because virsh_program() resolves its path through
    // it and would otherwise name the system's virsh.
    vm::seams::set_for_test({.libvirt_uri = "test:///fake", .test_root = root_.string(), .domain_type = "qemu"});
    // After the three leading options, $4 is the subcommand and $6 the value after --domain. When
    // the answer file is absent, cat fails and its status becomes the script's, which is how a
    // test makes virsh fail.
    install("case \"$4\" in\n"
            "  list) cat '" + root_.string() + "/list.txt' ;;\n"
            "  dominfo) cat \"" + root_.string() + "/dominfo-$6.txt\" ;;\n"
            "  domifaddr) cat \"" + root_.string() + "/domifaddr-$6.txt\" ;;\n"
            "  *) exit 1 ;;\n"
            "esac");
  }
  // The seams outlive the fixture, so they are put back for the tests that follow in this process.
  void TearDown() override { vm::seams::set_for_test({}); }

  // Recording comes first in the script, so a call is noted even when the body then fails or
  // hangs. Installing again replaces the script for the rest of the test.
  void install(const std::string &body) {
    vm::testing::write_executable(root_ / "usr/bin/virsh", vm::testing::record_call(calls()) + "\n" + body);
  }
  void answer(const std::string &file, const std::string &text) { std::ofstream(root_ / file) << text; }
  std::filesystem::path calls() const { return root_ / "calls"; }
  std::vector<std::string> recorded_calls() const { return vm::testing::recorded_calls(calls()); }
  // Builds the expected record of one call, including the leading options, so comparing it also
  // checks that each run is read-only and uses the URI of the seams.
  static std::string call(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"--readonly", "--connect", "test:///fake"};
    all.insert(all.end(), args.begin(), args.end());
    return vm::testing::bracketed(all);
  }
  domain_query_t query(const std::string &name, bool addresses, std::int64_t timeout_ms = 5000) {
    return vm::query_domain(name, addresses, {}, timeout_ms, vm::virsh_program());
  }

  std::unique_ptr<vt::test::temp_dir_t> dir_;
  std::filesystem::path root_;
};

TEST_F(VirshQueryTest, ANumericNameIsFoundThroughTheListingAndAskedByItsUuid) {
  // The listing has the UUID in upper case while the answer files are named in lower case, so the
  // later runs succeed only if the converted UUID is passed on.
  answer("list.txt", uuid_b + " other\n" + "6695EB01-F6A4-8304-79AA-97F2502E193F 42\n");
  answer("dominfo-" + uuid_a + ".txt", dominfo("42", uuid_a, "running"));
  answer("domifaddr-" + uuid_a + ".txt", recorded("domifaddr.txt"));
  const auto result = query("42", true);
  EXPECT_EQ(result.state, 2);
  EXPECT_EQ(result.uuid, uuid_a);
  EXPECT_EQ(result.addresses, std::vector<std::string>{"192.168.122.3"});
  // The exact list fixes the order too: the name "42" never reaches dominfo, which could take it
  // for an id.
  EXPECT_EQ(recorded_calls(), (std::vector<std::string>{call({"list", "--all", "--uuid", "--name"}),
                                                          call({"dominfo", "--domain", uuid_a}),
                                                          call({"domifaddr", "--domain", uuid_a, "--source", "lease"})}));
}

TEST_F(VirshQueryTest, ARunningDomainWithoutAddressesAskedRunsOnlyDominfo) {
  answer("dominfo-g1.txt", dominfo("g1", uuid_a, "running"));
  EXPECT_EQ(query("g1", false).state, 2);
  // With no addresses asked for, and a name that needs no listing, one run is enough.
  EXPECT_EQ(recorded_calls(), std::vector<std::string>{call({"dominfo", "--domain", "g1"})});
}

TEST_F(VirshQueryTest, DoubtfulAnswersAreNoAnswer) {
  // The listing is refused for its second match, so dominfo is not run for either UUID.
  answer("list.txt", uuid_a + " 7\n" + uuid_b + " 7\n");  // one name on two domains
  EXPECT_EQ(query("7", false).state, 0);
  // The file answers for g2 but names g3: well-formed output alone is not enough, the name has to
  // agree.
  answer("dominfo-g2.txt", dominfo("g3", uuid_a, "running"));  // another name
  EXPECT_EQ(query("g2", false).state, 0);
  EXPECT_EQ(query("missing", false).state, 0);  // virsh fails
  // A stopped domain answers without addresses and without asking for them.
  answer("dominfo-g4.txt", dominfo("g4", uuid_a, "shut off"));
  const auto stopped = query("g4", true);
  EXPECT_EQ(stopped.state, 1);
  EXPECT_TRUE(stopped.addresses.empty());
  // The last call is still dominfo, which shows that no lease run followed although addresses were
  // asked for.
  EXPECT_EQ(recorded_calls().back(), call({"dominfo", "--domain", "g4"}));
}

TEST_F(VirshQueryTest, RefusedRequestsRunNothing) {
  // The last name is built with a length, since a plain literal would end at the NUL and become
  // the valid name "a".
  for (const auto &name : {std::string(), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(query(name, false).state, 0);
  }
  // One refusal each for the time-out of zero, the relative path, and the time-out too large to
  // add to the clock.
  EXPECT_EQ(vm::query_domain("g1", false, {}, 0, vm::virsh_program()).state, 0);
  EXPECT_EQ(vm::query_domain("g1", false, {}, 1000, "usr/bin/virsh").state, 0);
  EXPECT_EQ(vm::query_domain("g1", false, {}, std::numeric_limits<std::int64_t>::max(), vm::virsh_program()).state, 0);
  // All the refused requests share one record file, so a single check at the end covers them.
  EXPECT_TRUE(recorded_calls().empty());
}

TEST_F(VirshQueryTest, AHangingVirshIsCutAtTheDeadline) {
  // With exec, sleep takes the shell's place, so ending the process ends the sleep and no child is
  // left holding the output open.
  install("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query("g1", true, 400).state, 0);
  // 300 ms for the run, then the kill: far below the program's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(VirshLive, TheRealVirshOnLibvirtsTestDriver) {
  // Skips rather than fails on machines without virsh, since this test needs the real program.
  if (::access("/usr/bin/virsh", X_OK) != 0) {
    GTEST_SKIP() << "virsh is not installed";
  }
  // The empty test root and the literal path select the installed virsh, while the URI keeps it on
  // libvirt's built-in test driver, away from real domains.
  vm::seams::set_for_test({.libvirt_uri = "test:///default", .test_root = "", .domain_type = "qemu"});
  const auto result = vm::query_domain("test", true, {}, 10000, "/usr/bin/virsh");
  // Restored right after the query, before the results are checked, so the setting lasts no longer
  // than the run that needs it.
  vm::seams::set_for_test({});
  EXPECT_EQ(result.state, 2);
  EXPECT_EQ(result.name, "test");
  EXPECT_EQ(result.uuid, uuid_a);
  EXPECT_EQ(result.addresses, std::vector<std::string>{"192.168.122.3"});
}

} // namespace
