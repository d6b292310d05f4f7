// vantorel-gpu against fake sysfs trees: standard output, standard error and exit
// code of every command, the writes the fake kernel saw, the mode file and poweroff.
#include "fake_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace gpu_tool_test {
namespace {

// The two functions of one card: the same bus and slot, function 0 for graphics and 1 for audio.
const std::string gpu = "0000:03:00.0";
const std::string audio = "0000:03:00.1";

// Ends each entry with a newline, the last one too. So lines({""}) is a single newline, the output
// for "no driver", while lines({}) is empty and means no output at all.
std::string lines(const std::vector<std::string> &each) {
  std::string text;
  for (const auto &line : each) {
    text += line + "\n";
  }
  return text;
}

// A separate copy of the text in print_usage(), compared byte for byte: a change to either one
// must be made in both. Sharing the text would let a wrong edit pass unnoticed.
const std::string usage = lines({
    "Usage: vantorel-gpu <command> [args]",
    "Commands:",
    "  status <gpu-pci> [audio-pci]  - Show current GPU driver",
    "  check <gpu-pci>               - Check if GPU is visible and healthy",
    "  mode baremetal|passthrough     - Set next-boot GPU mode and initiate shutdown",
    "  mode-file                     - Print current mode from file",
    "  reset <gpu-pci>               - Attempt PCI reset on GPU",
    "  recover <gpu-pci> [audio-pci] - Multi-stage GPU recovery (deprecated: use mode)",
    "",
    "NOTE: bind-vfio and bind-host are DEPRECATED. AMD Navi 31 (RDNA3)",
    "does NOT support runtime driver switching. Use 'mode' command to",
    "set next-boot GPU mode, then shutdown + wait 6min + power on.",
});

// Gives one entry in the form fake_tree_t::writes() returns: the path below the sysfs root, a
// space, then the text. For the reset of the GPU that is "bus/pci/devices/0000:03:00.0/reset 1".
std::string device_write(const std::string &address, const std::string &attribute, const std::string &text) {
  return "bus/pci/devices/" + address + "/" + attribute + " " + text;
}
// The text written to unbind is the device's own address, so the address appears twice in the
// entry: once in the path and once as the text.
std::string unbind_write(const std::string &address) { return device_write(address, "driver/unbind", address); }
std::string reset_write(const std::string &address) { return device_write(address, "reset", "1"); }
std::string remove_write(const std::string &address) { return device_write(address, "remove", "1"); }
// Kept apart from bind_write() because the refuse list names a path alone, while the list of seen
// writes needs path and text.
std::string bind_path(const std::string &driver) { return "bus/pci/drivers/" + driver + "/bind"; }
std::string bind_write(const std::string &address, const std::string &driver) { return bind_path(driver) + " " + address; }
// Also the complete list of writes when a GPU stays off the bus: recovery then ends after this one
// attempt.
const std::string rescan = "bus/pci/rescan 1";

// One run of the tool and everything expected of it. Fields left out are still checked: they stand
// for no output, exit code 0, no writes, no mode file and no poweroff, so a case fails on an
// effect it does not mention. Designated initializers must follow the order of declaration, which
// a new field has to respect.
struct case_t {
  std::string name;
  tree_spec_t tree;
  std::vector<std::string> args;
  std::string out, err;  // "{root}" in err stands for the test root
  int code = 0;
  std::vector<std::string> writes = {};             // what the kernel saw, in order
  std::optional<std::string> mode_file = {};        // afterwards; nullopt: no mode file
  bool powers_off = false;
  std::function<void(const fake_tree_t &)> prepare = {};  // more than tree_spec_t says
  std::function<void(const fake_tree_t &)> verify = {};   // more to check afterwards
  bool needs_root = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in messages instead
// of a dump of the object's bytes.
void PrintTo(const case_t &c, std::ostream *os) { *os << c.name; }

// The commands that leave the mode file alone. An exit code of 0 from check means visible, not
// healthy: check_no_driver prints healthy=false and still expects 0. The two failing resets differ
// in how far the write got. A refused write was opened and reached the hook, so it is listed in
// writes and "Cannot reset" is not printed. A missing reset file fails at the open, so the message
// appears and writes stays empty. The deprecated commands must fail without touching sysfs, even
// with a GPU present.
std::vector<case_t> command_cases() {
  return {
      {.name = "no_command", .args = {}, .err = usage, .code = 1},
      {.name = "status_alone", .args = {"status"}, .err = usage, .code = 1},
      {.name = "check_alone", .args = {"check"}, .err = usage, .code = 1},
      {.name = "mode_alone", .args = {"mode"}, .err = usage, .code = 1},
      {.name = "reset_alone", .args = {"reset"}, .err = usage, .code = 1},
      {.name = "recover_alone", .args = {"recover"}, .err = usage, .code = 1},
      {.name = "empty_command", .args = {""}, .err = usage, .code = 1},
      {.name = "unknown_command", .args = {"frobnicate", gpu}, .err = usage, .code = 1},
      {.name = "command_in_capitals",
       .tree = {.devices = {{gpu, "0x1002", "amdgpu"}}},
       .args = {"STATUS", gpu},
       .err = usage,
       .code = 1},

      {.name = "status_bound",
       .tree = {.devices = {{gpu, "0x1002", "amdgpu"}}},
       .args = {"status", gpu, audio, "ignored"},
       .out = lines({"amdgpu", ""})},  // the audio function is not there: an empty line
      {.name = "status_with_audio",
       .tree = {.devices = {{gpu, "0x1002", "vfio-pci"}, {audio, "0x1002", "snd_hda_intel"}}},
       .args = {"status", gpu, audio},
       .out = lines({"vfio-pci", "snd_hda_intel"})},
      {.name = "status_no_driver",
       .tree = {.devices = {{gpu, "0x1002", ""}}},
       .args = {"status", gpu},
       .out = lines({""})},
      {.name = "status_not_visible",
       .tree = {.devices = {{audio, "0x1002", "snd_hda_intel"}}},
       .args = {"status", gpu, audio},
       .err = lines({"gpu-not-visible"}),
       .code = 1},

      {.name = "check_healthy",
       .tree = {.devices = {{gpu, "0x1002", "amdgpu"}}, .vendor_reset = true},
       .args = {"check", gpu},
       .out = lines({"visible=true", "driver=amdgpu", "vendor_reset=yes", "healthy=true"})},
      {.name = "check_no_driver",
       .tree = {.devices = {{gpu, "0x1002", ""}}},
       .args = {"check", gpu},
       .out = lines({"visible=true", "driver=", "vendor_reset=no", "healthy=false"})},
      {.name = "check_not_visible",
       .args = {"check", gpu},
       .out = lines({"visible=false", "healthy=false", "needs_reboot=true"}),
       .code = 1},

      {.name = "reset_written",
       .tree = {.devices = {{gpu, "0x1002", "amdgpu"}}},
       .args = {"reset", gpu},
       .out = lines({"pci-reset-success"}),
       .writes = {reset_write(gpu)}},
      {.name = "reset_refused_by_kernel",
       .tree = {.devices = {{gpu, "0x1002", "amdgpu"}}, .refuse = {"bus/pci/devices/" + gpu + "/reset"}},
       .args = {"reset", gpu},
       .err = lines({"pci-reset-failed"}),
       .code = 1,
       .writes = {reset_write(gpu)}},
      {.name = "reset_without_reset_file",
       .tree = {.devices = {{.address = gpu, .vendor = "0x1002", .driver = "amdgpu", .attributes = false}}},
       .args = {"reset", gpu},
       .err = lines({"Cannot reset " + gpu, "pci-reset-failed"}),
       .code = 1},
      {.name = "reset_not_visible",
       .args = {"reset", gpu},
       .err = lines({"gpu-not-visible"}),
       .code = 1},

      {.name = "bind_vfio_deprecated",
       .tree = {.devices = {{gpu, "0x1002", "amdgpu"}}},
       .args = {"bind-vfio", gpu, audio},
       .err = lines({"DEPRECATED: bind-vfio is not supported on AMD Navi 31 (RDNA3).",
                     "Use: vantorel-gpu mode passthrough   (then shutdown + wait 6min + boot)"}),
       .code = 1},
      {.name = "bind_host_deprecated",
       .args = {"bind-host"},
       .err = lines({"DEPRECATED: bind-host is not supported on AMD Navi 31 (RDNA3).",
                     "Use: vantorel-gpu mode baremetal     (then shutdown + wait 6min + boot)"}),
       .code = 1},
  };
}

// Setting and printing the next-boot mode. The word is stored without a newline, and a longer old
// file leaves no tail behind because the file is replaced, not overwritten. A missing file prints
// baremetal, but an empty file prints an empty line, so the default stands for "no file" and not
// for "no word". Just the exact option --no-shutdown prevents the poweroff; "--no-shutdown=yes"
// does not. A failed write must end before the poweroff, which those cases check by leaving
// powers_off false.
std::vector<case_t> mode_cases() {
  // Makes a prepare step that puts a link where the mode file belongs, leading to a file with
  // known text. The text is captured by copy because the returned function runs long after this
  // call has ended.
  const auto canary = [](const std::string &content) {
    return [content](const fake_tree_t &tree) {
      // A tree without a mode file in its specification has no state directory yet, and the link
      // needs one to stand in.
      fs::create_directories(tree.state_dir());
      std::ofstream(tree.root() / "canary") << content;
      fs::create_symlink(tree.root() / "canary", tree.state_dir() / "gpu_mode");
    };
  };
  // The matching verify step has two halves. Unchanged text shows that nothing was written through
  // the link; the link still being there shows that it was not replaced by a new file either,
  // since a rename over it would leave the canary intact.
  const auto canary_untouched = [](const std::string &content) {
    return [content](const fake_tree_t &tree) {
      EXPECT_EQ(read_file(tree.root() / "canary"), content);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tree.state_dir() / "gpu_mode")));
    };
  };
  // Shared by the cases where write_mode_file() returns false; the tool gives the same message
  // whatever the reason was.
  const std::string write_failed = lines({"mode-file-write-failed"});
  return {
      {.name = "baremetal_powers_off",  // no /var/lib/vantorel yet: made with its parents
       .args = {"mode", "baremetal"},
       .out = lines({"mode=baremetal", "next-boot=baremetal", "shutdown=initiating", "cooldown-seconds=360"}),
       .mode_file = "baremetal",
       .powers_off = true},
      {.name = "passthrough_no_shutdown",
       .tree = {.mode_file = "baremetal\nsomething longer\n"},
       .args = {"mode", "passthrough", "--no-shutdown"},
       .out = lines({"mode=passthrough", "next-boot=passthrough"}),
       .mode_file = "passthrough"},
      {.name = "other_option_still_powers_off",
       .args = {"mode", "passthrough", "--no-shutdown=yes"},
       .out = lines({"mode=passthrough", "next-boot=passthrough", "shutdown=initiating", "cooldown-seconds=360"}),
       .mode_file = "passthrough",
       .powers_off = true},
      {.name = "mode_word_in_other_case",
       .tree = {.mode_file = "baremetal"},
       .args = {"mode", "Passthrough", "--no-shutdown"},
       .err = lines({"Invalid mode: Passthrough (use 'baremetal' or 'passthrough')"}),
       .code = 1,
       .mode_file = "baremetal"},
      {.name = "mode_word_in_capitals",
       .args = {"mode", "BAREMETAL"},
       .err = lines({"Invalid mode: BAREMETAL (use 'baremetal' or 'passthrough')"}),
       .code = 1},
      {.name = "mode_word_empty",
       .args = {"mode", ""},
       .err = lines({"Invalid mode:  (use 'baremetal' or 'passthrough')"}),
       .code = 1},

      {.name = "file_missing", .args = {"mode", "file"}, .out = lines({"baremetal"})},
      {.name = "file_passthrough",
       .tree = {.mode_file = "passthrough"},
       .args = {"mode", "file", "--no-shutdown"},
       .out = lines({"passthrough"}),
       .mode_file = "passthrough"},
      {.name = "file_first_line_only",
       .tree = {.mode_file = "passthrough\nbaremetal\n"},
       .args = {"mode-file"},
       .out = lines({"passthrough"}),
       .mode_file = "passthrough\nbaremetal\n"},
      {.name = "file_empty",
       .tree = {.mode_file = ""},
       .args = {"mode-file", "extra"},
       .out = lines({""}),
       .mode_file = ""},
      {.name = "file_through_link_not_followed",
       .args = {"mode", "file"},
       .out = lines({"baremetal"}),
       .mode_file = "passthrough",  // read through the link: the canary
       .prepare = canary("passthrough"),
       .verify = canary_untouched("passthrough")},

      {.name = "linked_mode_file_refused",
       .args = {"mode", "passthrough"},
       .err = write_failed,
       .code = 1,
       .mode_file = "canary\n",
       .prepare = canary("canary\n"),
       .verify = canary_untouched("canary\n")},
      {.name = "mode_file_is_directory",
       .args = {"mode", "baremetal", "--no-shutdown"},
       .err = write_failed,
       .code = 1,
       .prepare = [](const fake_tree_t &tree) { fs::create_directories(tree.state_dir() / "gpu_mode"); },
       .verify = [](const fake_tree_t &tree) { EXPECT_TRUE(fs::is_directory(tree.state_dir() / "gpu_mode")); }},
      {.name = "linked_state_dir_refused",
       .args = {"mode", "baremetal", "--no-shutdown"},
       .err = write_failed,
       .code = 1,
       .prepare =
           [](const fake_tree_t &tree) {
             // The target of the link is a real, empty directory, so following the link would
             // work. The refusal therefore comes from the link itself, and a file created through
             // it would show up in verify.
             fs::create_directories(tree.root() / "elsewhere");
             // Only the parents are made here: the last component has to be free for the link.
             fs::create_directories(tree.state_dir().parent_path());
             fs::create_directory_symlink(tree.root() / "elsewhere", tree.state_dir());
           },
       .verify = [](const fake_tree_t &tree) { EXPECT_TRUE(fs::is_empty(tree.root() / "elsewhere")); }},
      {.name = "state_dir_of_another_owner_refused",
       .args = {"mode", "baremetal"},
       .err = write_failed,
       .code = 1,
       .prepare =
           [](const fake_tree_t &tree) {
             // The directory must exist before the run. If the tool made it, it would belong to
             // the user running the tool and the owner check would pass.
             fs::create_directories(tree.state_dir());
             // The test root keeps its owner, so the two differ and write_mode_file() stops before
             // it creates a temporary file. A failed assertion leaves just this function, not the
             // whole test.
             ASSERT_EQ(chown(tree.state_dir().c_str(), 65534, 65534), 0);
           },
       .needs_root = true},
      {.name = "stray_test_root_refused",
       .tree = {.devices = {{gpu, "0x1002", "amdgpu"}}},
       .args = {"mode", "baremetal"},
       .err = lines({"vantorel-gpu: VANTOREL_GPU_TEST_ROOT is set to '{root}', which is not a test tree; "
                     "unset it for a real run"}),
       .code = 1,
       .prepare = [](const fake_tree_t &tree) { fs::remove(tree.root() / "vantorel-gpu-test-root"); }},
  };
}

// An address that is no single path component names no device, however the tree looks.
std::vector<case_t> bad_address_cases() {
  // Entries that "", ".", ".." and "a/b" would reach if taken as paths.
  const auto lookalikes = [](const fake_tree_t &tree) {
    // Each bad address gets a driver link where plain path joining would look: "a/b" reaches
    // devices/a/b/driver, "" and "." reach devices/driver, and ".." reaches bus/pci/driver.
    // Without the address check, the tool would find these directories visible and report amdgpu.
    const fs::path pci = tree.root() / "sys/bus/pci";
    fs::create_directories(pci / "devices/a/b");
    for (const fs::path &dir : {pci / "devices/a/b", pci / "devices", pci}) {
      // Some of these links point to nothing from where they stand. That does not matter:
      // pci_current_driver() reads the text of the link and never opens its target.
      fs::create_symlink("drivers/amdgpu", dir / "driver");
    }
  };
  // Four addresses with five cases each give twenty cases. They are built in a loop so that a new
  // bad address is tried in each position at once.
  std::vector<case_t> cases;
  // The label goes into the test name in place of the address, because GoogleTest accepts just
  // letters, digits and underscores there, and an empty address would add nothing to the name.
  for (const auto &[label, address] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""}, {"dot", "."}, {"dotdot", ".."}, {"slash", "a/b"}}) {
    // A proper GPU is on the bus as well, so "not visible" is an answer about the address and not
    // the result of an empty tree.
    const tree_spec_t tree = {.devices = {{gpu, "0x1002", "amdgpu"}}};
    // The address is refused before its driver is looked up, so standard output stays empty.
    cases.push_back({.name = "status_" + label, .tree = tree, .args = {"status", address},
                     .err = lines({"gpu-not-visible"}), .code = 1, .prepare = lookalikes});
    // Here the GPU is valid and the second address is bad. That is no error: the audio line is
    // empty, as for an absent device, and the exit code stays 0.
    cases.push_back({.name = "status_audio_" + label, .tree = tree, .args = {"status", gpu, address},
                     .out = lines({"amdgpu", ""}), .prepare = lookalikes});
    // check reports on standard output even when it fails, unlike status and reset, whose message
    // goes to standard error.
    cases.push_back({.name = "check_" + label, .tree = tree, .args = {"check", address},
                     .out = lines({"visible=false", "healthy=false", "needs_reboot=true"}), .code = 1,
                     .prepare = lookalikes});
    // No writes are expected, so the refusal has to come before the reset attribute is touched.
    cases.push_back({.name = "reset_" + label, .tree = tree, .args = {"reset", address},
                     .err = lines({"gpu-not-visible"}), .code = 1, .prepare = lookalikes});
    // The real GPU is passed as the audio address. It must not be unbound, reset or removed while
    // the main address is bad: the bus rescan is the one write expected.
    cases.push_back({.name = "recover_" + label, .tree = tree, .args = {"recover", address, gpu},
                     .out = lines({"stage=check result=gpu-not-visible", "stage=rescan attempt=pci-rescan",
                                   "stage=rescan result=still-not-visible", "needs_reboot=true"}),
                     .code = 2, .writes = {rescan}, .prepare = lookalikes});
  }
  return cases;
}

// Recovery goes through check, reset and rebind, then remove and rescan if the rebind failed.
// Unbinding happens just when the driver is vfio-pci. The refuse list steers how far a case gets,
// since each entry is used up by one write. With i915 listed once, the first bind fails and the
// one after the rescan succeeds. With amdgpu listed twice, both fail and the result is exit code 2
// with needs_reboot=true. A failed reset does not stop the later stages. The audio function is
// bound only after the GPU's bind succeeded.
std::vector<case_t> recover_cases() {
  return {
      {.name = "recover_vfio_rebinds_native",
       .tree = {.devices = {{gpu, "0x10de", "vfio-pci"}, {audio, "0x10de", "vfio-pci"}}},
       .args = {"recover", gpu, audio},
       .out = lines({"stage=check result=visible driver=vfio-pci", "stage=unbind attempt=unbind-vfio",
                     "stage=reset attempt=pci-reset", "stage=reset result=success", "stage=rebind attempt=nvidia",
                     "stage=rebind result=success", "recovered=true"}),
       .writes = {unbind_write(gpu), unbind_write(audio), reset_write(gpu), bind_write(gpu, "nvidia"), bind_write(audio, "snd_hda_intel")}},
      {.name = "recover_amdgpu_auto_bound_after_rescan",  // bound already: the bind is refused
       .tree = {.devices = {{gpu, "0x1002", "amdgpu"}}, .rescan_binds = {{gpu, "amdgpu"}}},
       .args = {"recover", gpu},
       .out = lines({"stage=check result=visible driver=amdgpu", "stage=reset attempt=pci-reset",
                     "stage=reset result=success", "stage=rebind attempt=amdgpu", "stage=rebind result=failed",
                     "stage=remove-rescan attempt=full", "stage=remove-rescan result=auto-bound driver=amdgpu",
                     "recovered=true"}),
       .writes = {reset_write(gpu), bind_write(gpu, "amdgpu"), remove_write(gpu), rescan}},
      {.name = "recover_binds_after_rescan",
       .tree = {.devices = {{gpu, "0x8086", "vfio-pci"}, {audio, "0x8086", "vfio-pci"}},
                .refuse = {bind_path("i915")}},
       .args = {"recover", gpu, audio},
       .out = lines({"stage=check result=visible driver=vfio-pci", "stage=unbind attempt=unbind-vfio",
                     "stage=reset attempt=pci-reset", "stage=reset result=success", "stage=rebind attempt=i915",
                     "stage=rebind result=failed", "stage=remove-rescan attempt=full",
                     "stage=remove-rescan result=success", "recovered=true"}),
       .writes = {unbind_write(gpu), unbind_write(audio), reset_write(gpu), bind_write(gpu, "i915"), remove_write(gpu), remove_write(audio), rescan,
                  bind_write(gpu, "i915"), bind_write(audio, "snd_hda_intel")}},
      {.name = "recover_refused_binds_need_reboot",
       .tree = {.devices = {{gpu, "0x1002", "vfio-pci"}, {audio, "0x1002", "vfio-pci"}},
                .refuse = {"bus/pci/devices/" + gpu + "/reset", bind_path("amdgpu"), bind_path("amdgpu")}},
       .args = {"recover", gpu, audio},
       .out = lines({"stage=check result=visible driver=vfio-pci", "stage=unbind attempt=unbind-vfio",
                     "stage=reset attempt=pci-reset", "stage=reset result=failed", "stage=rebind attempt=amdgpu",
                     "stage=rebind result=failed", "stage=remove-rescan attempt=full", "recovered=false",
                     "needs_reboot=true"}),
       .code = 2,
       .writes = {unbind_write(gpu), unbind_write(audio), reset_write(gpu), bind_write(gpu, "amdgpu"), remove_write(gpu), remove_write(audio), rescan,
                  bind_write(gpu, "amdgpu")}},
      {.name = "recover_rediscovers_gpu",  // unknown vendor: amdgpu; the audio function stays away
       .tree = {.hidden = {{gpu, "0x1234", ""}}},
       .args = {"recover", gpu, audio},
       .out = lines({"stage=check result=gpu-not-visible", "stage=rescan attempt=pci-rescan",
                     "stage=rescan result=gpu-rediscovered", "stage=check result=visible driver=",
                     "stage=reset attempt=pci-reset", "stage=reset result=success", "stage=rebind attempt=amdgpu",
                     "stage=rebind result=success", "recovered=true"}),
       .writes = {rescan, reset_write(gpu), bind_write(gpu, "amdgpu")}},
      {.name = "recover_gpu_never_returns",
       .args = {"recover", gpu},
       .out = lines({"stage=check result=gpu-not-visible", "stage=rescan attempt=pci-rescan",
                     "stage=rescan result=still-not-visible", "needs_reboot=true"}),
       .code = 2,
       .writes = {rescan}},
      // Every sysfs file missing: each step says so on standard error and recovery goes
      // on; the GPU keeps its vfio-pci link, which counts as a bound driver.
      {.name = "recover_without_sysfs_files",
       .tree = {.devices = {{.address = gpu, .vendor = "", .driver = "vfio-pci", .attributes = false}},
                .drivers = {},
                .rescan_file = false},
       .args = {"recover", gpu},
       .out = lines({"stage=check result=visible driver=vfio-pci", "stage=unbind attempt=unbind-vfio",
                     "stage=reset attempt=pci-reset", "stage=reset result=failed", "stage=rebind attempt=amdgpu",
                     "stage=rebind result=failed", "stage=remove-rescan attempt=full",
                     "stage=remove-rescan result=auto-bound driver=vfio-pci", "recovered=true"}),
       .err = lines({"Cannot unbind " + gpu + " (permission denied?)", "Cannot reset " + gpu,
                     "Cannot bind " + gpu + " to amdgpu", "Cannot remove " + gpu, "Cannot rescan PCI bus"})},
  };
}

// Holds no state of its own: each case builds a fresh tree in the test body, so cases do not
// depend on the order they run in.
class gpu_tool_t : public testing::TestWithParam<case_t> {};

// The order is fixed: build the tree, let prepare change it, run the tool once, then compare. The
// comparisons use EXPECT, so one failing case shows all its differences together, which helps when
// a wrong exit code comes with a wrong message.
TEST_P(gpu_tool_t, run) {
  const case_t &c = GetParam();
  // Giving a directory to another owner needs privileges, so without root the case is reported as
  // skipped instead of failing in prepare.
  if (c.needs_root && geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a directory to another owner";
  }
  const fake_tree_t tree(c.tree);
  // An empty std::function throws when called, so cases without extra preparation have to be
  // passed over.
  if (c.prepare) {
    c.prepare(tree);
  }
  const run_result_t result = tree.run(c.args);

  std::string err = c.err;
  // The tree's path is not known when the case tables are built, so it is filled in here. The tool
  // prints the variable's value as it was given, not the resolved path, so root() matches exactly.
  if (const auto at = err.find("{root}"); at != std::string::npos) {
    // 6 is the length of "{root}". One replacement is enough, as the message names the path once.
    err.replace(at, 6, tree.root().string());
  }
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, err);
  EXPECT_EQ(result.code, c.code);
  // The lists are compared in order, so a reset sent before the unbind fails the case even if the
  // set of writes is right.
  EXPECT_EQ(tree.writes(), c.writes);
  // Two optionals are compared, which keeps a missing file (nullopt) apart from an empty one ("");
  // file_missing expects the first and file_empty the second.
  EXPECT_EQ(tree.mode_file(), c.mode_file);
  // The recording script adds one line for each call, so this also catches a second poweroff or
  // extra arguments.
  EXPECT_EQ(tree.poweroffs(), c.powers_off ? "poweroff\n" : "");
  EXPECT_FALSE(tree.systemctl_on_path_ran());
  // Many cases never create the state directory, and the iterator would throw on a missing one.
  if (fs::is_directory(tree.state_dir())) {
    for (const auto &entry : fs::directory_iterator(tree.state_dir())) {
      // Searching backwards from position 0 can match just at the start: ".gpu_mode.123" gives 0
      // and fails the check, while "gpu_mode" gives npos and passes. This holds for failed writes
      // too, which must remove their temporary file.
      EXPECT_EQ(entry.path().filename().string().rfind(".gpu_mode.", 0), std::string::npos)
          << "temporary file left behind: " << entry.path();
    }
  }
  // Runs last, on the tree as the tool left it, for facts the fields of case_t cannot express.
  if (c.verify) {
    c.verify(tree);
  }
}

// GoogleTest appends this to the test name, as in "mode/gpu_tool_t.run/file_empty", so names must
// be unique within one suite and have no spaces or dashes.
std::string case_name(const testing::TestParamInfo<case_t> &info) {
  return info.param.name;
}

// The tool as a build for users makes it has no fake-tree seam: the variable
// sends it nowhere (it reads the machine's own /sys, where no bus has this
// address), and a variable that names no test tree does not stop it either.
TEST(gpu_tool_shipped, follows_no_test_root) {
  const std::string address = "0000:fe:1f.7";
  // The device exists in the fake tree and is healthy there, so the two builds must give different
  // answers to the same question.
  const fake_tree_t tree({.devices = {{address, "0x1002", "amdgpu"}}});
  const std::string fake_visible = lines({"visible=true", "driver=amdgpu", "vendor_reset=no", "healthy=true"});
  const std::string not_visible = lines({"visible=false", "healthy=false", "needs_reboot=true"});
  // Without this check the test could pass for the wrong reason: a broken tree would make the
  // device invisible to both builds. ASSERT ends the test here, as the rest would prove nothing.
  ASSERT_EQ(tree.run({"check", address}).out, fake_visible) << "the test build follows the fake tree";

  // The same arguments, environment and tree as above; the program is the one thing that changes.
  const auto shipped = tree.run({"check", address}, GPU_TOOL_SHIPPED_PROGRAM);
  EXPECT_EQ(shipped.out, not_visible);
  // Ignoring the variable is silent: not even a warning is printed.
  EXPECT_EQ(shipped.err, "");
  EXPECT_EQ(shipped.code, 1);

  // Without the marker the variable names an ordinary directory. The test build now refuses to
  // run, while the shipped build must answer as it did before.
  fs::remove(tree.root() / "vantorel-gpu-test-root");
  EXPECT_EQ(tree.run({"check", address}).code, 1);
  const auto stray = tree.run({"check", address}, GPU_TOOL_SHIPPED_PROGRAM);
  EXPECT_EQ(stray.out, not_visible);
  EXPECT_EQ(stray.err, "");
}

INSTANTIATE_TEST_SUITE_P(commands, gpu_tool_t, testing::ValuesIn(command_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(mode, gpu_tool_t, testing::ValuesIn(mode_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(bad_address, gpu_tool_t, testing::ValuesIn(bad_address_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(recover, gpu_tool_t, testing::ValuesIn(recover_cases()), case_name);

} // namespace
} // namespace gpu_tool_test
