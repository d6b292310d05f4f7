// The GPU-start preflight and the VM start with the GPU: the script's reply
// read by the host's rules, the script run through a fake python3 under the
// test root, the host's own refusals (a pending launch, the encoder probe
// mutex held elsewhere, ...), and the VM-start unit through a fake sudo.
#include "src/config/config.h"
#include "src/streaming/rtsp.h"
#include "src/streaming/session.h"
#include "src/video/probe.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/preflight.h"
#include "src/vm/seams.h"
#include "src/vm/testing/fake_programs.h"
#include "src/vm/vm_manager.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using json = nlohmann::json;
using vm::host_mode_e;
using vm::testing::bracketed;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *gpu = "0000:03:00.0";
constexpr const char *audio = "0000:03:00.1";
constexpr const char *uuid = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
// 36 + 1 + 12 + 1 + 12 = 62 characters, the one instance that fits when both addresses are asked
// about.
const std::string instance = std::string(uuid) + "_" + gpu + "_" + audio;

// A reply that passes every check for VM "g".
json good_reply() {
  return {{"protocol", 1},      {"status", true},      {"code", "ok"},      {"message", "Ready."},
          {"next_action", "Start."}, {"vm_uuid", uuid}, {"unit_instance", instance}, {"vm_name", "g"}};
}

// The reply is taken by value, so a row can change one member, or nest several changes, without
// touching the reply it started from.
json with(json reply, const char *key, json value) {
  reply[key] = std::move(value);
  return reply;
}

// Removes the key altogether, which the reader treats differently from a null: an optional member
// may be absent but not null.
json without(json reply, const char *key) {
  reply.erase(key);
  return reply;
}

// Balanced brackets, so the text is valid JSON at any depth and a row fails for its meaning, not
// its syntax.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The defaults suit the most careful outcome: a row that names only a code expects status false
// and asks with no expected UUID.
struct reply_row_t {
  const char *name;
  std::string output;
  std::string code;  // "preflight_unavailable" for the default record
  bool status = false;
  std::string expected_uuid = "";
};

const std::string unavailable = "preflight_unavailable";

// Replies of the script for VM "g" and what the host makes of each.
std::vector<reply_row_t> reply_rows() {
  // Rows hold text rather than JSON values, so that broken syntax and invalid bytes fit in the
  // same table.
  const auto text = [](const json &j) { return j.dump(); };
  // Only status and code change, so the refusal keeps the message "Ready." and the next action
  // "Start.", which ReadingTable looks for afterwards.
  const auto refusal = with(with(good_reply(), "status", false), "code", "gpu_busy_elsewhere");
  // Most rows differ from the good reply in one point, so a failure names the rule that broke. The
  // deep nesting rows separate two things: 30000 arrays alone are refused because the reply is not
  // an object, while the same arrays in an unknown member are parsed and ignored. The byte 0xff
  // can never occur in UTF-8, so it is put in after dump, and the parser rejects the whole text.
  return {
    {"a good reply", text(good_reply()), "ok", true},
    {"the expected UUID", text(good_reply()), "ok", true, uuid},
    {"another expected UUID", text(good_reply()), unavailable, false, "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0c"},
    {"protocol 1.0", text(with(good_reply(), "protocol", 1.0)), "ok", true},
    {"protocol 1.5", text(with(good_reply(), "protocol", 1.5)), "ok", true},
    {"protocol 2", text(with(good_reply(), "protocol", 2)), unavailable},
    {"protocol 0.5", text(with(good_reply(), "protocol", 0.5)), unavailable},
    {"protocol as text", text(with(good_reply(), "protocol", "1")), unavailable},
    {"protocol true", text(with(good_reply(), "protocol", true)), unavailable},
    {"no protocol", text(without(good_reply(), "protocol")), unavailable},
    {"the script's own refusal", text(refusal), "gpu_busy_elsewhere"},
    {"a refusal for another VM is still the script's", text(with(refusal, "vm_name", "other")),
     "gpu_busy_elsewhere"},
    {"an upper-case UUID", text(with(good_reply(), "vm_uuid", "6F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B")), unavailable},
    {"another VM's name", text(with(good_reply(), "vm_name", "h")), unavailable},
    {"no name", text(without(good_reply(), "vm_name")), unavailable},
    {"another GPU in the instance",
     text(with(good_reply(), "unit_instance", std::string(uuid) + "_0000:04:00.0_" + audio)), unavailable},
    {"another audio function", text(with(good_reply(), "unit_instance", std::string(uuid) + "_" + gpu + "_0000:03:00.2")),
     unavailable},
    {"another UUID in the instance",
     text(with(good_reply(), "unit_instance", "7f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b_" + std::string(gpu) + "_" + audio)),
     unavailable},
    {"shell characters in the instance", text(with(good_reply(), "unit_instance", instance + ";reboot")), unavailable},
    {"a function digit above 7",
     text(with(good_reply(), "unit_instance", std::string(uuid) + "_" + gpu + "_0000:03:00.8")), unavailable},
    {"already assigned, no instance", text(with(without(good_reply(), "unit_instance"), "already_assigned", true)),
     "ok", true},
    {"already assigned, still for this VM only",
     text(with(with(good_reply(), "already_assigned", true), "vm_name", "h")), unavailable},
    {"a restart required passes the reading", text(with(good_reply(), "requires_vm_restart", true)), "ok", true},
    {"status as text", text(with(good_reply(), "status", "true")), unavailable},
    {"a number as code", text(with(good_reply(), "code", 5)), unavailable},
    {"null for an optional member", text(with(good_reply(), "vm_uuid", nullptr)), unavailable},
    {"an array", "[" + text(good_reply()) + "]", unavailable},
    {"not JSON", "GPU ready", unavailable},
    {"two objects", text(good_reply()) + text(good_reply()), unavailable},
    {"deep nesting", nested(30000), unavailable},
    {"deep nesting in a member", text(good_reply()).insert(1, "\"x\":" + nested(30000) + ","), "ok", true},
    {"invalid UTF-8 in a text", text(good_reply()).replace(text(good_reply()).find("Ready."), 6, "Re\xff"),
     unavailable},
    {"extra members are ignored", text(with(good_reply(), "extra", json::array({1, 2}))), "ok", true},
    {"empty", "", unavailable},
  };
}

void expect_outcome(const reply_row_t &row, const vm::preflight_result_t &r) {
  EXPECT_EQ(r.code, row.code);
  EXPECT_EQ(r.status, row.status);
  // The default record must come back whole. An empty unit_instance shows that nothing read from a
  // rejected reply is left in the result.
  if (row.code == unavailable) {
    EXPECT_EQ(r.message, "GPU-start preflight is unavailable.");
    EXPECT_EQ(r.next_action, "Update the installed VM-support components and check host account permissions.");
    EXPECT_EQ(r.unit_instance, "");
  }
}

TEST(PreflightReply, ReadingTable) {
  for (const auto &row : reply_rows()) {
    SCOPED_TRACE(row.name);
    expect_outcome(row, vm::parse_preflight_reply(row.output, "g", row.expected_uuid, gpu, audio));
  }
  // The table compares codes and status only, so the texts of a refusal are checked here.
  const auto refusal = with(with(good_reply(), "status", false), "code", "gpu_busy_elsewhere");
  // A refusal is passed on with the script's own words.
  const auto passed = vm::parse_preflight_reply(refusal.dump(), "g", "", gpu, audio);
  EXPECT_EQ(passed.message, "Ready.");
  EXPECT_EQ(passed.next_action, "Start.");
  // Without an audio address only the GPU part of the instance is checked.
  EXPECT_TRUE(vm::parse_preflight_reply(good_reply().dump(), "g", "", gpu, "").status);
}

TEST(PreflightReply, FormsTable) {
  EXPECT_TRUE(vm::uuid_form_valid(uuid));
  // One digit short: 35 characters.
  EXPECT_FALSE(vm::uuid_form_valid("6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0"));
  // An underscore at position 23, where a dash must be.
  EXPECT_FALSE(vm::uuid_form_valid("6f1e2d3c-4b5a-4978-8a6b_5c4d3e2f1a0b"));
  // A digit at position 8, where the first dash must be.
  EXPECT_FALSE(vm::uuid_form_valid("6f1e2d3c04b5a-4978-8a6b-5c4d3e2f1a0b"));
  EXPECT_TRUE(vm::unit_instance_form_valid(instance));
  // The instance form allows dashes anywhere in its first 36 characters, so this passes although
  // uuid_form_valid would refuse that part.
  EXPECT_TRUE(vm::unit_instance_form_valid(std::string(36, '-') + "_0000:03:00.0_0000:03:00.1"));
  // 63 characters, so the length check fails before any character is looked at.
  EXPECT_FALSE(vm::unit_instance_form_valid(instance + "x"));
  // The length is right, but a semicolon stands where the dot before the function digit must be.
  EXPECT_FALSE(vm::unit_instance_form_valid(std::string(uuid) + "_0000:03:00.0_0000:03:00;1"));
  EXPECT_FALSE(vm::unit_instance_form_valid(std::string(uuid) + "_0000:03:0G.0_0000:03:00.1"));
  EXPECT_FALSE(vm::unit_instance_form_valid(""));
  const auto busy = vm::host_refusal("host_capture_busy");
  EXPECT_EQ(busy.message, "Host capture initialization or launch is in progress.");
  EXPECT_EQ(busy.next_action, "Wait for the capture operation to finish before preparing the VM.");
  EXPECT_EQ(vm::host_refusal("no such code").code, "preflight_unavailable");
}

// ---- the preflight through the script, and the VM start ------------------------

class PreflightTest : public ::testing::Test {
protected:
  // Builds the whole setting under a temporary root: configuration, a VM "g" in libvirt's test
  // driver, and fake python3, sudo and script files. The order matters: the root and the
  // configuration are set before the manager is made, and the VM is defined before the manager
  // lists it. The fake python3 records its arguments first, then drops -I and replaces itself with
  // a shell running the script, so script bodies in these tests are shell code.
  void SetUp() override {
    vm::seams::set_for_test({.libvirt_uri = "test:///default", .test_root = dir_.path().string()});
    config::vm = {};
    config::vm.vm_gpu_pci_id = gpu;
    config::vm.vm_gpu_audio_pci_id = audio;
    vm::init_libvirt();
    conn_.reset(virConnectOpen("test:///default"));
    ASSERT_TRUE(conn_);
    const std::string xml = "<domain type='test'><name>g</name><memory unit='MiB'>64</memory><os><type>hvm</type>"
                            "</os></domain>";
    domain_.reset(virDomainDefineXML(conn_.get(), xml.c_str()));
    ASSERT_TRUE(domain_);
    // python3 -I <script> ...: the fake records its call and runs the script.
    vm::testing::write_executable(dir_ / "usr/bin/python3",
                                  vm::testing::record_call(dir_ / "python3.calls") + "\nshift\nexec /bin/sh \"$@\"");
    answer(good_reply().dump());
    accept_sudo(true);
    manager_ = std::make_unique<vm::VmManager>();
    ASSERT_TRUE(manager_->init((dir_ / "config/vm_state.json").string()));
    // The manager gives out the ids, so the one for "g" is found by name.
    for (const auto &info : manager_->list_vms()) {
      if (info.name == "g") {
        id_ = info.vm_id;
      }
    }
    // If "g" was not found the id is still -1, and the tests would then see refusals for a reason
    // of their own.
    ASSERT_GE(id_, 0);
  }
  // The pending launch and the configuration are global to the process, so they are reset here
  // even when a test stops early or, like the last one, leaves a launch pending.
  void TearDown() override {
    rtsp_stream::cancel_launch_session();
    config::vm = {};
  }

  fs::path script() const { return dir_ / "usr/libexec/vantorel/gpu_preflight.py"; }
  void script_body(const std::string &body) { vm::testing::write_executable(script(), body); }
  // The reply goes through a file and cat, so quotes, invalid bytes and long texts reach the host
  // unchanged by the shell.
  void answer(const std::string &reply) {
    dir_.write("reply", reply);
    script_body("cat '" + (dir_ / "reply").string() + "'");
  }
  // Writes the fake sudo anew. Both forms record the call first, so a refused call is counted as
  // well.
  void accept_sudo(bool accept) {
    vm::testing::write_executable(dir_ / "usr/bin/sudo", vm::testing::record_call(dir_ / "sudo.calls") +
                                                           (accept ? "\nexit 0" : "\necho 'a password is required' >&2\n"
                                                                                  "exit 1"));
  }
  // The tests rely on this being empty as long as the fake has not been run, and on calls standing
  // in the order they were made.
  std::vector<std::string> sudo_calls() const { return vm::testing::recorded_calls(dir_ / "sudo.calls"); }
  std::vector<std::string> python_calls() const { return vm::testing::recorded_calls(dir_ / "python3.calls"); }

  // Members are destroyed in reverse order: the manager first, then the domain before its
  // connection, and the directory with the fakes last.
  vt::test::temp_dir_t dir_;
  vm::connection_ptr conn_;
  vm::domain_ptr domain_;
  std::unique_ptr<vm::VmManager> manager_;
  std::int32_t id_ = -1;
};

TEST_F(PreflightTest, TheScriptIsAskedAboutTheVmAndTheGpu) {
  const auto r = manager_->gpu_start_preflight(id_, uuid);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.unit_instance, instance);
  // The whole argument list is compared, so an added, missing or reordered argument fails the
  // test.
  EXPECT_EQ(python_calls(), (std::vector<std::string>{bracketed({"-I", script().string(), "--vm-name", "g",
                                                                  "--expected-uuid", uuid, "--gpu", gpu, "--audio",
                                                                  audio})}));
  // An empty expected UUID is passed on as an empty argument.
  manager_->gpu_start_preflight(id_, "");
  EXPECT_EQ(python_calls().back(), bracketed({"-I", script().string(), "--vm-name", "g", "--expected-uuid", "",
                                              "--gpu", gpu, "--audio", audio}));
}

// Runs the same table through a real process, which also covers how the output is collected. Each
// row must give the same outcome as when the text is parsed directly.
TEST_F(PreflightTest, RepliesThroughTheScript) {
  for (const auto &row : reply_rows()) {
    SCOPED_TRACE(row.name);
    answer(row.output);
    expect_outcome(row, manager_->gpu_start_preflight(id_, row.expected_uuid));
  }
}

TEST_F(PreflightTest, ScriptsThatGiveNoUsableAnswer) {
  // The first row prints a good reply and then exits with 1, so the exit status alone must make it
  // unusable. The third prints three million spaces, which hold no JSON value. The fourth kills
  // its own shell, so the process ends by a signal.
  const std::pair<const char *, std::string> rows[] = {
    {"status 1", "cat '" + (dir_ / "reply").string() + "'; exit 1"},
    {"nothing printed", "exit 0"},
    {"megabytes", "head -c 3000000 /dev/zero | tr '\\0' ' '"},
    {"killed", "kill -9 $$"},
  };
  for (const auto &[name, body] : rows) {
    SCOPED_TRACE(name);
    script_body(body);
    EXPECT_EQ(manager_->gpu_start_preflight(id_, uuid).code, "preflight_unavailable");
  }
  // The fake python3 is still there; only the script it should run is gone.
  fs::remove(script());  // not installed
  EXPECT_EQ(manager_->gpu_start_preflight(id_, uuid).code, "preflight_unavailable");
}

TEST_F(PreflightTest, AScriptStillRunningAtEightSecondsIsKilled) {
  // exec keeps the process number, so the number written by the shell is that of the sleeping
  // process itself.
  script_body("echo $$ > '" + (dir_ / "pid").string() + "'; exec sleep 60");
  const auto started = std::chrono::steady_clock::now();
  const auto r = manager_->gpu_start_preflight(id_, uuid);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.code, "preflight_unavailable");
  // The lower bound, 100 ms under the limit of 8000 ms, shows that the script was given its time.
  // The upper one is far below the 60 seconds of the sleep, so the call cannot have waited for its
  // end.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 20s);  // a failure bound on a loaded machine
  std::ifstream in(dir_ / "pid");
  int pid = 0;
  // Without a number read, pid would stay 0 and the check below would pass without proving
  // anything, since /proc has no entry 0.
  ASSERT_TRUE(in >> pid);
  // A killed process that has not been waited for keeps its /proc entry, so a missing entry shows
  // both steps.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // killed and reaped
}

TEST_F(PreflightTest, TheHostsOwnRefusalsRunNoScript) {
  // arrange brings about the one condition of the row and undo takes it away again, so that each
  // row starts from a host that is ready.
  struct row_t {
    const char *name;
    std::function<void()> arrange, undo;
    std::int32_t vm_id;
    const char *code;
  };
  // Returns a function that sets the mode later, when the row is run, not while the table is being
  // built.
  const auto mode = [this](host_mode_e m) { return [this, m] { manager_->set_host_mode_for_test(m); }; };
  const auto ready = mode(host_mode_e::bare_metal_ready);
  rtsp_stream::launch_session_t launch;
  launch.iv.assign(16, 0);
  const auto streaming = stream::session::alloc({}, launch, false);
  const row_t rows[] = {
    {"an id without a VM", [] {}, [] {}, 99, "vm_not_found"},
    {"VMs switched off", [] { config::vm.vm_enabled = false; }, [] { config::vm.vm_enabled = true; }, id_,
     "vm_not_found"},
    {"the GPU needs recovery", mode(host_mode_e::error_recovery_required), ready, id_, "gpu_recovery_required"},
    {"the host streams", mode(host_mode_e::bare_metal_streaming), ready, id_, "host_stream_active"},
    {"a launch is pending", [] { rtsp_stream::raise_launch_session(std::make_shared<rtsp_stream::launch_session_t>()); },
     [] { rtsp_stream::cancel_launch_session(); }, id_, "host_stream_active"},
    {"a client streams", [&] { rtsp_stream::add_session_for_test(streaming); },
     [&] { rtsp_stream::remove_session_for_test(streaming); }, id_, "host_stream_active"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    const auto r = manager_->gpu_start_preflight(row.vm_id, uuid);
    // Undone before the checks, so a failed expectation cannot carry this row's condition into the
    // next one.
    row.undo();
    EXPECT_EQ(r.code, row.code);
    // Compared with the host_refusal table instead of a copy of the words, so a change of wording
    // there needs no change here.
    EXPECT_EQ(r.message, vm::host_refusal(row.code).message);
    EXPECT_FALSE(r.status);
  }
  // One check after the loop covers all rows, because the record of calls is never cleared in
  // between.
  EXPECT_TRUE(python_calls().empty());

  // A host without a GPU.
  config::vm.vm_gpu_pci_id = config::vm.vm_gpu_audio_pci_id = "";
  // A second manager is made after the addresses were cleared, so that it starts up without a GPU.
  // It uses the same state file as the first.
  vm::VmManager no_gpu;
  ASSERT_TRUE(no_gpu.init((dir_ / "config/vm_state.json").string()));
  no_gpu.list_vms();
  EXPECT_EQ(no_gpu.gpu_start_preflight(id_, uuid).code, "gpu_unavailable");
  EXPECT_TRUE(python_calls().empty());
}

// Holds the encoder probe mutex on a thread of its own, as a probe would.
class probe_holder_t {
public:
  // Returns only after the thread has tried to take the probe mutex, so locked() has its final
  // value from then on.
  probe_holder_t() : thread_([this] { hold(); }) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return held_; });
  }
  // The inner block gives up m_ before the join. If it were still held, the thread could not wake
  // from its wait and the join would never return.
  ~probe_holder_t() {
    {
      std::lock_guard lock(m_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Read without m_: the value is written before held_ is set, and the constructor has waited for
  // held_ under the mutex.
  bool locked() const { return locked_; }

private:
  // The guard lives on this thread's stack until release_ is set, so the probe mutex is taken and
  // given up by the same thread.
  void hold() {
    video::probe_guard_t guard;
    std::unique_lock lock(m_);
    locked_ = guard.locked;
    // Means that the attempt is over, not that it succeeded; locked_ tells which.
    held_ = true;
    cv_.notify_all();
    // The wait gives up m_, which lets the constructor go on while the guard stays in place.
    cv_.wait(lock, [this] { return release_; });
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, release_ = false, locked_ = false;
  // Declared last, because the thread starts during construction and uses the mutex, the condition
  // variable and the flags above.
  std::thread thread_;
};

TEST_F(PreflightTest, TheEncoderProbeHeldElsewhereMeansCaptureIsBusy) {
  {
    // The block ends the holder's life before the second half, where the preflight itself must be
    // able to take the mutex.
    probe_holder_t probe;
    ASSERT_TRUE(probe.locked());
    const auto r = manager_->gpu_start_preflight(id_, uuid);
    EXPECT_EQ(r.code, "host_capture_busy");
    // The start with the GPU meets the same refusal, and last_error joins its message and next
    // action with a space.
    EXPECT_FALSE(manager_->start_vm(id_, true, uuid));
    EXPECT_EQ(manager_->last_error(), "Host capture initialization or launch is in progress. Wait for the capture "
                                      "operation to finish before preparing the VM.");
    EXPECT_TRUE(python_calls().empty());
  }
  // While the script runs the preflight holds it: a probe cannot start.
  script_body("touch '" + (dir_ / "running").string() + "'; while [ ! -e '" + (dir_ / "go").string() +
              "' ]; do sleep 0.01; done; cat '" + (dir_ / "reply").string() + "'");
  // Runs on its own thread because the script does not answer until the file "go" exists.
  std::thread preflight([this] { EXPECT_TRUE(manager_->gpu_start_preflight(id_, uuid).status); });
  // The file "running" shows that the script has started, so the preflight is in the middle of its
  // work when the probe is tried.
  while (!fs::exists(dir_ / "running")) {
    std::this_thread::sleep_for(5ms);
  }
  {
    probe_holder_t probe;
    // The holder comes back at once with the mutex refused; it does not wait for the preflight to
    // finish.
    EXPECT_FALSE(probe.locked());
  }
  // Must come before the join: without this file the script would loop until the 8000 ms limit,
  // and the thread's expectation would fail.
  dir_.write("go", "");
  preflight.join();
}

TEST_F(PreflightTest, TheGpuStartSchedulesTheUnitThroughSudo) {
  // sudo refuses (no rule for the account): the mode is the one before.
  accept_sudo(false);
  // A mode other than bare_metal_ready, so the check below can tell a restored mode from one
  // simply set to ready.
  manager_->set_host_mode_for_test(host_mode_e::vm_running);
  EXPECT_FALSE(manager_->start_vm(id_, true, uuid));
  EXPECT_EQ(manager_->last_error(),
            "Unable to schedule the validated GPU helper. Check the VM-start service and sudoers permissions.");
  EXPECT_EQ(manager_->host_mode(), host_mode_e::vm_running);
  manager_->set_host_mode_for_test(host_mode_e::bare_metal_ready);
  // One call only: a refusal by sudo is not tried again.
  ASSERT_EQ(sudo_calls().size(), 1u);

  // sudo accepts: exactly this vector, and the VM owns the GPU.
  fs::remove(dir_ / "sudo.calls");
  accept_sudo(true);
  ASSERT_TRUE(manager_->start_vm(id_, true, uuid)) << manager_->last_error();
  // With -n sudo fails instead of asking for a password, and with --no-block systemctl returns
  // once the job is queued. The unit name carries the instance from the reply without any change.
  EXPECT_EQ(sudo_calls(), (std::vector<std::string>{bracketed(
                            {"-n", "/usr/bin/systemctl", "start", "--no-block",
                             "vantorel-vm-start@" + instance + ".service"})}));
  // The mode was bare_metal_ready before this start, so the change comes from the accepted call.
  EXPECT_EQ(manager_->host_mode(), host_mode_e::vm_running);
}

TEST_F(PreflightTest, AGpuStartThatIsNotToHappenRunsNoCommand) {
  const std::string last = "(unchanged)";
  struct row_t {
    const char *name;
    json reply;
    bool result;
    std::string error;
  };
  // In the first row the start succeeds although nothing is run, because the VM has the GPU
  // already. The second reply is valid and says yes, yet the start is refused: the reader lets
  // requires_vm_restart through, and start_vm acts on it.
  const row_t rows[] = {
    {"already assigned", with(without(good_reply(), "unit_instance"), "already_assigned", true), true, ""},
    {"a confirmed shutdown first", with(good_reply(), "requires_vm_restart", true), false,
     "The VM must finish its confirmed shutdown before GPU preparation."},
    {"the script refuses", with(with(with(good_reply(), "status", false), "message", "The GPU is busy."),
                                "next_action", "Close the other VM."),
     false, "The GPU is busy. Close the other VM."},
    {"an unusable reply", with(good_reply(), "protocol", 2), false,
     "GPU-start preflight is unavailable. Update the installed VM-support components and check host account "
     "permissions."},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    answer(row.reply.dump());
    EXPECT_EQ(manager_->start_vm(id_, true, uuid), row.result);
    // The error text is compared for failed starts only; the empty text in the first row is not a
    // claim about last_error.
    if (!row.result) {
      EXPECT_EQ(manager_->last_error(), row.error);
    }
    // A start that runs no command leaves the mode as it was, whether it succeeded or failed.
    EXPECT_EQ(manager_->host_mode(), host_mode_e::bare_metal_ready);
  }
  EXPECT_TRUE(sudo_calls().empty());

  // A pending launch refuses the GPU start with the outcome's words.
  answer(good_reply().dump());
  // The script would answer with a good reply again, so the refusal can only come from the pending
  // launch. TearDown cancels it.
  rtsp_stream::raise_launch_session(std::make_shared<rtsp_stream::launch_session_t>());
  EXPECT_FALSE(manager_->start_vm(id_, true, uuid));
  EXPECT_EQ(manager_->last_error(),
            "A host stream is active; GPU preparation would interrupt it. Stop the host stream before preparing the VM.");
  EXPECT_TRUE(sudo_calls().empty());
}

} // namespace
