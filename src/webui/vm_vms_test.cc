// The VM routes on the web server in this process over loopback TLS with
// curl, on libvirt's test driver, real qemu-img, and fake virsh, python3
// (the GPU-start preflight) and sudo under the test root; the start worker's
// polls and forcing on a scripted VM and a test clock.
#include "src/webui/webui_fixture.h"

#include "src/vm/command_runner.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/seams.h"
#include "src/vm/testing/fake_programs.h"
#include "src/vm/vm_manager.h"
#include "src/webui/vm_start_workers.h"
#include "src/webui/vm_vms.h"

#include <libvirt/libvirt.h>

#include <fstream>

namespace {

using vm::testing::bracketed;
constexpr const char *gpu = "0000:03:00.0";
constexpr const char *audio = "0000:03:00.1";
constexpr const char *uuid = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
// The systemd instance name the GPU start is expected to use: domain UUID, GPU and audio function
// joined by underscores. The last test looks for it in the recorded sudo call.
const std::string instance = std::string(uuid) + "_" + gpu + "_" + audio;

// Compares whole messages, not parts of them, so an expected line must carry the right VM id and
// the full text.
bool logged(const vt::test::log_capture_t &log, const std::string &message) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(), [&](const auto &e) { return e.message == message; });
}

// ---- the readers ------------------------------------------------------------------

std::string error_of(auto reader) {
  // Passes the exception through vm_failure_of(), so the expected texts in the tables are the ones
  // a client sees, with the "Invalid request: " prefix. A reader that accepts its input yields an
  // empty string, which fails any row that expects an error.
  try {
    reader();
  } catch (const std::exception &e) {
    return confighttp::vm_failure_of(e).at("error");
  }
  return "";
}

// Covers the defaults, the error text for each kind of malformed member, and the lower bounds of
// the sizes. The defaults are read from a body with only a name, so each value checked comes from
// the reader or from the two GPU arguments.
TEST(vm_requests, creation_bodies) {
  const auto defaults = confighttp::read_create_request(R"({"name":"a"})", "g", "ga");
  EXPECT_EQ(defaults.cpu_cores, 4);
  EXPECT_EQ(defaults.ram_mb, 4096);
  EXPECT_EQ(defaults.disk_size_gb, 40);
  EXPECT_EQ(defaults.bridge, "virbr0");
  EXPECT_TRUE(defaults.secure_boot);
  EXPECT_EQ(defaults.gpu_pci_id, "g");
  EXPECT_EQ(defaults.gpu_audio_pci_id, "ga");
  EXPECT_EQ(confighttp::read_create_request("{}", "", "").name, "New VM");
  const struct {
    const char *body, *error;
  } rows[] = {
    {"", "Invalid request: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
         "input; expected '[', '{', or a literal"},
    {"[]", "Invalid request: cannot use value() with array"},
    {R"({"cpu_cores":"4"})", "Invalid request: type must be number, but is string"},
    {R"({"cpu_cores":4.5})", "Invalid request: cpu_cores must be a whole number"},
    {R"({"ram_mb":18446744044073700.615})", "Invalid request: ram_mb must be a whole number"},
    {R"({"ram_mb":99999999999})", "Invalid request: ram_mb is out of range"},
    {R"({"secure_boot":1})", "Invalid request: type must be boolean, but is number"},
    {R"({"name":1} // no comments)", "Invalid request: parse error at line 1, column 12: syntax error while parsing "
                                     "value - invalid literal; last read: '1} /'; expected end of input"},
  };
  // The rows separate three refusals of a number: a text gives the library's type error, a
  // fraction is "not whole" whatever its size, and 99999999999 is whole but beyond 32 bits. The
  // last row shows that comments are not skipped: the parser stops at column 12, the first slash.
  for (const auto &row : rows) {
    EXPECT_EQ(error_of([&] { (void) confighttp::read_create_request(row.body, "", ""); }), row.error) << row.body;
  }
  const struct {
    int cpu, ram, disk;
    const char *problem;
  } sizes[] = {{1, 256, 1, ""},          {0, 4096, 40, "Invalid VM size: cpu_cores"},
               {-1, 4096, 40, "Invalid VM size: cpu_cores"}, {4, 255, 40, "Invalid VM size: ram_mb"},
               {4, 4096, 0, "Invalid VM size: disk_size_gb"}, {4, 4096, -1, "Invalid VM size: disk_size_gb"}};
  // The first row sits exactly on each lower bound and must pass; 255 MiB is one below its bound.
  // Each failing row has a single bad size, so the member named in the message is certain.
  for (const auto &row : sizes) {
    vm::vm_create_request_t r;
    r.cpu_cores = row.cpu, r.ram_mb = row.ram, r.disk_size_gb = row.disk;
    EXPECT_EQ(confighttp::create_size_problem(r), row.problem) << row.cpu << " " << row.ram << " " << row.disk;
  }
}

// Reads stop bodies against a host called "H" and start bodies with the query and body combined. A
// stop has three outcomes that must stay apart: no identity sent, identity refused, and a body
// that throws.
TEST(vm_requests, stop_and_start_bodies) {
  const struct {
    const char *body;
    std::string expected, error;
    bool refused;
  } stops[] = {
    {"", "", "", false},
    {"{}", "", "", false},
    {R"({"other":1})", "", "", false},
    {R"({"vm_uuid":"u","host_uuid":"H"})", "u", "", false},
    {R"({"vm_uuid":"","host_uuid":"H"})", "", "", true},
    {R"({"vm_uuid":"u","host_uuid":"other"})", "u", "", true},
    {R"({"host_uuid":"H"})", "", "Invalid request: key 'vm_uuid' not found", false},
    {R"({"vm_uuid":"u"})", "", "Invalid request: key 'host_uuid' not found", false},
    {"[]", "", "Invalid request: Expected a JSON object", false},
    {R"({"vm_uuid":1,"host_uuid":"H"})", "", "Invalid request: type must be string, but is number", false},
  };
  for (const auto &row : stops) {
    SCOPED_TRACE(row.body);
    confighttp::stop_identity_t identity;
    EXPECT_EQ(error_of([&] { identity = confighttp::read_stop_identity(row.body, "H"); }), row.error);
    // After a throw, `identity` still holds its defaults, so its members say nothing and are
    // compared only for bodies that were read.
    if (row.error.empty()) {
      EXPECT_EQ(identity.expected_uuid, row.expected);
      EXPECT_EQ(identity.refused, row.refused);
    }
  }
  // With nothing sent, a start means a GPU start. The two lines after it show that "gpu" is
  // matched as a whole parameter name, neither as the end of "nogpu" nor inside another
  // parameter's value.
  EXPECT_TRUE(confighttp::read_start_request("", "").with_gpu);
  EXPECT_FALSE(confighttp::read_start_request("", "a=1&gpu=false").with_gpu);
  EXPECT_TRUE(confighttp::read_start_request("", "nogpu=false&x=gpu=false").with_gpu) << "only the parameter itself";
  EXPECT_TRUE(confighttp::read_start_request(R"({"gpu":true})", "gpu=false").with_gpu) << "the body decides";
  const auto full = confighttp::read_start_request(R"({"vm_uuid":"u","allow_vm_restart":true,"host_uuid":"h"})", "");
  EXPECT_EQ(full.expected_uuid, "u");
  EXPECT_TRUE(full.restart_confirmed);
  EXPECT_EQ(full.host_uuid, "h");
  EXPECT_EQ(error_of([] { (void) confighttp::read_start_request(R"({"gpu":"no"})", ""); }),
            "Invalid request: type must be boolean, but is string");
  EXPECT_EQ(error_of([] { (void) confighttp::read_start_request("1", ""); }), "Invalid request: Expected a JSON object");
}

// Every row is resolved against a real directory tree, because links and ".." mean something only
// on a file system. The expected value is the canonical path, so a link inside the library yields
// its target's name.
TEST(vm_requests, iso_paths_must_lie_in_the_library) {
  vt::test::temp_dir_t tmp;
  const auto isos = tmp / "isos";
  fs::create_directories(isos / "sub");
  // The name starts with the same letters as the library, so a check that compared plain text
  // prefixes would take isos-old for a part of isos.
  fs::create_directories(tmp / "isos-old");
  std::ofstream(isos / "a.iso") << "a";
  std::ofstream(isos / "sub/b.iso") << "b";
  std::ofstream(tmp / "isos-old/x.iso") << "x";
  // One link leads out of the library and the other stays inside. Only the second may be accepted,
  // which shows that the target decides and not where the link lies.
  fs::create_symlink(tmp / "isos-old/x.iso", isos / "out.iso");
  fs::create_symlink(isos / "a.iso", isos / "in.iso");
  const auto dir = isos.string();
  const struct {
    std::string path;
    std::optional<std::string> canonical;
  } rows[] = {
    {"a.iso", dir + "/a.iso"},
    {"sub/../a.iso", dir + "/a.iso"},
    {dir + "/sub/b.iso", dir + "/sub/b.iso"},
    {"in.iso", dir + "/a.iso"},
    {"out.iso", std::nullopt},
    {"../isos-old/x.iso", std::nullopt},
    {(tmp / "isos-old/x.iso").string(), std::nullopt},
    {"/etc/passwd", std::nullopt},
    {"missing.iso", std::nullopt},
    {"sub", std::nullopt},
    {".", std::nullopt},
    {std::string("a.iso\0/../../x", 14), std::nullopt},
  };
  // The NUL row is built with an explicit length of 14. Without it the string would end at the NUL
  // and be plain "a.iso", which is a valid name.
  for (const auto &row : rows) {
    EXPECT_EQ(confighttp::library_iso(dir, row.path), row.canonical) << row.path;
  }
  // A library directory that does not exist can still be resolved as a path, so the refusal here
  // comes from the file test.
  EXPECT_EQ(confighttp::library_iso((tmp / "none").string(), "a.iso"), std::nullopt);
}

// ---- the start worker on a scripted VM and a test clock --------------------------------

// A VM that runs without its GPU, goes off `graceful_after` polls after a
// graceful stop and `forced_after` polls after a forced one (never when
// negative); each pause of the worker is one tick of the test clock.
struct scripted_vm_t {
  int graceful_after = 0, forced_after = 0;
  // `stopped_at` is the tick at which the VM goes off, or -1 while no stop is going to work.
  int clock = 0, stopped_at = -1;
  vm::vm_state_e state = vm::vm_state_e::running;
  std::vector<std::string> calls;
  bool identity = true;
  vm::preflight_result_t preflight{.status = true, .vm_uuid = uuid, .code = "ok"};
  std::function<void()> on_pause;

  // The lambdas refer to this object, so it must outlive the worker. In return, a test can change
  // `identity`, `state` or `preflight` after calling this and the worker sees the change.
  confighttp::start_calls_t calls_of() {
    confighttp::start_calls_t c;
    c.preflight = [this](std::int32_t, const std::string &) {
      calls.push_back("preflight");
      return preflight;
    };
    c.state = [this](std::int32_t) { return state; };
    c.has_gpu = [](std::int32_t) { return false; };
    c.stop = [this](std::int32_t, bool forced, const std::string &u) {
      calls.push_back(std::string(forced ? "force-stop " : "stop ") + u);
      const int after = forced ? forced_after : graceful_after;
      // A forced stop replaces the time set by the graceful one. With graceful_after 91 and
      // forced_after 15, the force comes at tick 90 and moves the end from 91 to 105.
      stopped_at = after < 0 ? -1 : clock + after;
      // With no delay the VM is off before the first poll, so the worker never pauses and the
      // clock stays at 0.
      if (after == 0) {
        state = vm::vm_state_e::stopped;
      }
      return true;
    };
    c.start = [this](std::int32_t, bool with_gpu, const std::string &u) {
      // The start is recorded and then reported as failed, so a run that gets this far also goes
      // through the worker's error line with last_error().
      calls.push_back(std::string(with_gpu ? "start gpu " : "start console ") + u);
      return false;
    };
    c.last_error = [] { return std::string("refused"); };
    c.identity_current = [this](std::int32_t, const std::string &) { return identity; };
    c.pause = [this](std::stop_token stop) {
      // The tick and the scripted shutdown come before on_pause, so the hook sees the new clock
      // and has the last word on the state.
      ++clock;
      if (stopped_at >= 0 && clock >= stopped_at) {
        state = vm::vm_state_e::stopped;
      }
      if (on_pause) {
        on_pause();
      }
      return !stop.stop_requested();
    };
    return c;
  }
};

// Checks the exact number of pauses as well as the calls, because being off by one would force a
// guest that was about to finish its own shutdown.
TEST(vm_start_worker, polls_and_forcing) {
  const confighttp::start_job_t job{5, true, uuid, true};
  const std::string stop = std::string("stop ") + uuid, force = std::string("force-stop ") + uuid,
                    start = std::string("start gpu ") + uuid;
  const struct {
    const char *what;
    int graceful_after, forced_after;
    std::vector<std::string> calls;
    int clock;
    std::vector<std::string> lines;
  } rows[] = {
    {"off at once", 0, 0, {"preflight", stop, start}, 0, {"VM start failed: refused"}},
    {"off at the 90th poll", 90, 0, {"preflight", stop, start}, 90, {}},
    {"forced after 90 polls", 91, 15, {"preflight", stop, force, start}, 105,
     {"VM 5 did not shut down gracefully; forcing"}},
    {"not even by force", -1, -1, {"preflight", stop, force}, 105,
     {"VM 5 could not be stopped for GPU passthrough start"}},
  };
  // In the second row the VM goes off with the 90th pause and is seen by the extra look after the
  // loop, so no force follows. In the third it would need one tick more, so the force comes at 90
  // and the 15 forced polls end at 105. In the last row neither stop works, and no start may be
  // recorded.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    scripted_vm_t vm{.graceful_after = row.graceful_after, .forced_after = row.forced_after};
    vt::test::log_capture_t log;
    // The empty stop token belongs to no stop source, so it can never be raised and only the
    // script decides how the worker ends.
    confighttp::run_start_worker(job, vm.calls_of(), {});
    EXPECT_EQ(vm.calls, row.calls);
    EXPECT_EQ(vm.clock, row.clock);
    EXPECT_TRUE(logged(log, "VM 5 is running without the GPU; stopping it for passthrough start"));
    for (const auto &line : row.lines) {
      EXPECT_TRUE(logged(log, line)) << line;
    }
  }
}

// Each block changes one condition and checks that the worker neither stops nor starts anything
// after it. The recorded calls are compared as a whole list, so an extra stop or start would fail
// the test.
TEST(vm_start_worker, ends_without_acting_on_what_changed) {
  {
    // Not confirmed: the running VM is left alone.
    scripted_vm_t vm;
    vt::test::log_capture_t log;
    // The scripted preflight does not ask for a restart, so the job gets past that check. What
    // holds it back is the second one in stop_for_passthrough(), which looks at the VM's state
    // itself.
    confighttp::run_start_worker({5, true, uuid, false}, vm.calls_of(), {});
    EXPECT_EQ(vm.calls, std::vector<std::string>{"preflight"});
    EXPECT_TRUE(logged(log, "VM 5 is running without the GPU; restart not confirmed"));
  }
  {
    // The domain is replaced while the worker waits.
    scripted_vm_t vm{.graceful_after = 50};
    // The identity is lost at the third tick, long before the scripted shutdown at 50. The worker
    // notices on its next pass and ends with the clock at 3, having neither forced nor started.
    vm.on_pause = [&] { vm.identity = vm.clock < 3; };
    confighttp::run_start_worker({5, true, uuid, true}, vm.calls_of(), {});
    EXPECT_EQ(vm.calls, (std::vector<std::string>{"preflight", std::string("stop ") + uuid}));
    EXPECT_EQ(vm.clock, 3);
  }
  {
    // The VM turns to error while the worker waits.
    scripted_vm_t vm{.graceful_after = 50};
    // Set after the first pause, so the second pass of the loop sees the error. That ends the
    // worker instead of counting as a guest that is slow to shut down, hence no line about
    // forcing.
    vm.on_pause = [&] { vm.state = vm::vm_state_e::error; };
    vt::test::log_capture_t log;
    confighttp::run_start_worker({5, true, uuid, true}, vm.calls_of(), {});
    EXPECT_EQ(vm.clock, 1);
    EXPECT_FALSE(logged(log, "VM 5 did not shut down gracefully; forcing"));
  }
  {
    // The preflight refuses.
    scripted_vm_t vm;
    // A refusal must show up in the log with its code and message, since the worker has no reply
    // left to put them in.
    vm.preflight = vm::make_preflight_error("gpu_busy", "The GPU is busy.", "Wait.");
    vt::test::log_capture_t log;
    confighttp::run_start_worker({5, true, uuid, true}, vm.calls_of(), {});
    EXPECT_EQ(vm.calls, std::vector<std::string>{"preflight"});
    EXPECT_TRUE(logged(log, "GPU preparation blocked before VM shutdown: gpu_busy: The GPU is busy."));
  }
  {
    // Console mode without an identity starts at once.
    scripted_vm_t vm;
    // Any identity question would be answered with no. The start still goes ahead because an empty
    // UUID is never looked up; the recorded call therefore ends in a space with nothing after it.
    vm.identity = false;
    confighttp::run_start_worker({5, false, "", false}, vm.calls_of(), {});
    EXPECT_EQ(vm.calls, std::vector<std::string>{"start console "});
  }
}

// Uses real threads and the real pause, because the point is that a raised token wakes a worker in
// the middle of its wait. The VM calls on the job's path are replaced, and the empty UUID avoids
// the identity lookup, so no domain is needed.
TEST(vm_start_worker, a_stop_request_ends_a_waiting_worker_and_exceptions_are_logged) {
  confighttp::start_workers_t workers;
  std::promise<void> waiting;
  auto calls = confighttp::manager_start_calls(vm::VmManager::instance());
  calls.preflight = [](std::int32_t, const std::string &) { return vm::preflight_result_t{.status = true}; };
  calls.state = [](std::int32_t) { return vm::vm_state_e::running; };
  calls.has_gpu = [](std::int32_t) { return false; };
  calls.stop = [](std::int32_t, bool, const std::string &) { return true; };
  bool started = false;
  calls.start = [&](std::int32_t, bool, const std::string &) { return started = true; };
  auto real_pause = calls.pause;  // the real one-second pause that the token ends
  std::once_flag once;
  calls.pause = [&, real_pause](std::stop_token stop) {
    // The worker may pause more than once, while a promise throws if it is set a second time, so
    // only the first pause signals.
    std::call_once(once, [&] { waiting.set_value(); });
    return real_pause(stop);
  };
  ASSERT_TRUE(workers.launch({5, true, "", true}, calls));
  // Waits until the worker has reached its first pause. Stopping it earlier could end it before it
  // ever waited.
  waiting.get_future().wait();
  workers.stop_all();
  EXPECT_EQ(workers.running(), 0u);
  // Can be read without a lock: stop_all() has joined the thread that would write it.
  EXPECT_FALSE(started);
  EXPECT_FALSE(workers.launch({5, true, "", true}, calls)) << "none once stopping";

  // A second set is needed because the first refuses every launch after stop_all().
  confighttp::start_workers_t more;
  auto throwing = calls;
  throwing.preflight = [](std::int32_t, const std::string &) -> vm::preflight_result_t {
    throw std::runtime_error("no daemon");
  };
  vt::test::log_capture_t log;
  ASSERT_TRUE(more.launch({5, true, "", true}, throwing));
  // The worker calls the preflight before it looks at its token, so raising the token early cannot
  // hide the exception, and the join guarantees that the log line is there.
  more.stop_all();  // joins
  EXPECT_TRUE(logged(log, "VM start worker failed: no daemon"));
}

// ---- the routes on the test driver ------------------------------------------------------

class vm_webapi_test : public webui_test {
protected:
  // Builds a private world for each test: libvirt's in-process test driver, a scratch root holding
  // fake programs, and an own image directory. The routes then run their real code without
  // touching the machine's VMs.
  void SetUp() override {
    webui_test::SetUp();
    root_ = scratch_ / "root";
    vm::seams::set_for_test({.libvirt_uri = "test:///default", .test_root = root_.string()});
    config::vm = {};
    config::vm.vm_image_dir = (scratch_ / "images").string();
    config::vm.vm_iso_dir = (scratch_ / "images/isos").string();
    config::vm.vm_gpu_pci_id = gpu;
    config::vm.vm_gpu_audio_pci_id = audio;
    vm::init_libvirt();
    // The test driver's state lives while a connection to it is open.
    conn_.reset(virConnectOpen("test:///default"));
    ASSERT_TRUE(conn_);
    // Answers net-info, its third argument, with an active network, and succeeds silently for
    // everything else.
    vm::testing::write_executable(root_ / "usr/bin/virsh", "[ \"$3\" = net-info ] && echo 'Active:         yes'\nexit 0");
    fs::create_directories(root_ / "sys/devices/virtual/net/virbr0");
    // Drops its first argument and runs the rest with the shell, which lets the preflight "script"
    // written by answer_preflight() be a few shell lines under a .py name.
    vm::testing::write_executable(root_ / "usr/bin/python3", "shift\nexec /bin/sh \"$@\"");
    // Records its arguments and succeeds without running them, so the VM-start unit is asked for
    // but never actually started.
    vm::testing::write_executable(root_ / "usr/bin/sudo", vm::testing::record_call(scratch_ / "sudo.calls") +
                                                            "\nexit 0");
    answer_preflight(false);
    ASSERT_TRUE(vm::VmManager::instance().init((scratch_ / "config/vm_state.json").string()));
    configure_login();
    host_ = http::unique_id();
  }
  void TearDown() override {
    // Workers are joined first, so none is still running while the fixture is torn down and the
    // configuration is emptied.
    confighttp::stop_vm_start_workers();
    confighttp::set_start_calls_for_test({});
    webui_test::TearDown();
    config::vm = {};
  }

  // The preflight script's reply for the domain "g": ready, or ready once
  // the running VM is shut down (the handler's and the worker's first
  // preflights ask for the restart, the start's own no longer does).
  void answer_preflight(bool restart_first) {
    const json reply{{"protocol", 1}, {"status", true}, {"code", "ok"}, {"message", "Ready."},
                     {"next_action", "Start."}, {"vm_uuid", uuid}, {"unit_instance", instance}, {"vm_name", "g"}};
    auto first = reply;
    first["requires_vm_restart"] = restart_first;
    // The count file has one line per preflight run. Removing it makes the next run the first
    // again, which is why a test calls this function again before a second start.
    fs::remove(scratch_ / "count");
    std::ofstream(scratch_ / "reply") << reply.dump();
    std::ofstream(scratch_ / "first") << first.dump();
    const auto count = (scratch_ / "count").string();
    // Each run adds a line and then counts them: runs one and two print `first`, and the third and
    // later ones print `reply`. With `restart_first` this plays a VM that needs a restart until
    // the worker has shut it down.
    vm::testing::write_executable(root_ / "usr/libexec/vantorel/gpu_preflight.py",
                                  "echo x >> '" + count + "'\n[ $(wc -l < '" + count + "') -le 2 ] && exec cat '" +
                                    (scratch_ / "first").string() + "'\nexec cat '" + (scratch_ / "reply").string() +
                                    "'");
  }

  // A running domain "g" of the test driver with a known UUID; its VM id.
  std::int32_t running_domain() {
    const std::string xml = std::string("<domain type='test'><name>g</name><uuid>") + uuid +
                            "</uuid><memory unit='MiB'>64</memory><os><type>hvm</type></os></domain>";
    // Defined and then started, not created as a transient domain, so it stays known to libvirt
    // after it is stopped and can be started again.
    vm::domain_ptr domain(virDomainDefineXML(conn_.get(), xml.c_str()));
    EXPECT_TRUE(domain);
    EXPECT_EQ(virDomainCreate(domain.get()), 0);
    return id_of("g");
  }
  std::int32_t id_of(const std::string &name) {
    for (const auto &info : vm::VmManager::instance().list_vms()) {
      if (info.name == name) {
        return info.vm_id;
      }
    }
    return -1;
  }
  bool active(const std::string &name) {
    vm::domain_ptr domain(virDomainLookupByName(conn_.get(), name.c_str()));
    // virDomainIsActive() returns -1 on an error, so only 1 counts as running. An unknown name
    // gives false as well.
    return domain && virDomainIsActive(domain.get()) == 1;
  }
  bool defined(const std::string &name) { return vm::domain_ptr(virDomainLookupByName(conn_.get(), name.c_str())) != nullptr; }

  // Refusals by the API also come with HTTP 200 and a false "status", so this helper suits both
  // outcomes. Requests that the server itself turns away are sent with call() directly.
  json post(const std::string &path, const std::string &body) {
    const auto reply = call({"POST", path, {"Content-Type: application/json"}, body, login()});
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return reply.parsed();
  }
  json del(const std::string &path) {
    const auto reply = call({"DELETE", path, {}, std::nullopt, login()});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.parsed();
  }
  std::vector<std::string> sudo_calls() { return vm::testing::recorded_calls(scratch_ / "sudo.calls"); }

  // The worker's work is seen when its threads have ended.
  void wait_for_workers() {
    // Waits up to about a minute, 6000 times 10 ms. running() drops finished workers as it counts,
    // so zero means their threads have been joined and not merely that they are done.
    for (int i = 0; i < 6000 && confighttp::start_workers().running() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(confighttp::start_workers().running(), 0u);
  }

  static std::string disk_virtual_size(const fs::path &image) {
    // Asks qemu-img itself, so the size compared is the one stored in the image and not what the
    // API reports.
    const auto run = vm::run_command("/usr/bin/qemu-img", {"info", "--output=json", image.string()}, {}, 10000);
    return run ? json::parse(*run, nullptr, false).value("virtual-size", json()).dump() : "no image";
  }

  vt::test::temp_dir_t scratch_;
  fs::path root_;
  vm::connection_ptr conn_;
  std::string host_;
};

// Follows one VM through its life on the real routes. Besides the replies, it checks libvirt and
// the image file, so a reply that claims success without the effect would fail.
TEST_F(vm_webapi_test, create_list_stop_and_delete) {
  start();
  fs::create_directories(config::vm.vm_iso_dir);
  std::ofstream(fs::path(config::vm.vm_iso_dir) / "setup.iso") << "iso";
  const auto made = post("/api/vms", R"({"name":"win-1","cpu_cores":2,"ram_mb":1024,"disk_size_gb":1,"iso_path":"setup.iso"})");
  // The whole reply is compared, with only its own id filled in, so a missing or an extra member
  // fails as well.
  ASSERT_EQ(made, json({{"name", "win-1"}, {"status", true}, {"vm_id", made.value("vm_id", -1)}})) << made;
  const auto id = made["vm_id"].get<int>();
  const auto image = fs::path(config::vm.vm_image_dir) / "win-1.qcow2";
  // A small disk: the free-space check sees the machine's real file system.
  EXPECT_EQ(disk_virtual_size(image), "1073741824");
  EXPECT_TRUE(defined("win-1"));

  // The list as bytes: compact, members in name order.
  const auto listed = get("/api/vms");
  // Values that depend on the environment are copied from the reply. The others are spelled out,
  // so the comparison pins the names and order of the members and the values fixed by the
  // creation.
  const json entry = json::parse(listed.body)["vms"][0];
  std::string expected = R"({"status":true,"vms":[{"cpu_cores":2,"disk_size_gb":)" + entry["disk_size_gb"].dump() +
                         R"(,"disk_used_gb":)" +
                         entry["disk_used_gb"].dump() + R"(,"gpu_pci_id":")" + entry["gpu_pci_id"].get<std::string>() +
                         R"(","guest_detected":false,"has_baseline":false,"internal_ip":"","name":"win-1",)"
                         R"("proxy_http_port":-1,"proxy_https_port":-1,"ram_mb":1024,"status":"stopped",)"
                         R"("vm_id":)" + std::to_string(id) + R"(,"vnc_address":")" +
                         entry["vnc_address"].get<std::string>() + R"(","vnc_port":)" + entry["vnc_port"].dump() +
                         "}]}";
  // The test driver's own domain "test" is listed too; only ours is checked.
  auto vms = json::parse(listed.body)["vms"];
  vms.erase(std::remove_if(vms.begin(), vms.end(), [](const json &v) { return v["name"] != "win-1"; }), vms.end());
  EXPECT_EQ(json({{"status", true}, {"vms", vms}}).dump(), expected);
  EXPECT_EQ(listed.header("content-type"), "application/json");

  // Stop with the identity of the domain; one identity member alone is refused.
  vm::domain_ptr domain(virDomainLookupByName(conn_.get(), "win-1"));
  // Started through libvirt directly, because only the stop route is under test here.
  ASSERT_EQ(virDomainCreate(domain.get()), 0);
  char domain_uuid[VIR_UUID_STRING_BUFLEN] = {};
  virDomainGetUUIDString(domain.get(), domain_uuid);
  const auto stop_path = "/api/vms/" + std::to_string(id) + "/force-stop";
  EXPECT_EQ(post(stop_path, json({{"vm_uuid", domain_uuid}}).dump()),
            json({{"error", "Invalid request: key 'host_uuid' not found"}, {"status", false}}));
  EXPECT_EQ(post(stop_path, json({{"vm_uuid", domain_uuid}, {"host_uuid", "another"}}).dump()),
            json({{"error", "Host/VM identity missing or changed; no stop performed"}, {"status", false}}));
  // Looked at after both refusals and before the accepted stop; otherwise a refused request that
  // still stopped the VM would go unnoticed.
  EXPECT_TRUE(active("win-1"));
  EXPECT_EQ(post(stop_path, json({{"vm_uuid", domain_uuid}, {"host_uuid", host_}}).dump()),
            json({{"status", true}, {"vm_id", id}, {"vm_uuid", domain_uuid}}));
  EXPECT_FALSE(active("win-1"));

  // Delete with its disk: the test driver refuses the undefinition's flags
  // (NVRAM, snapshots), so the refusal's reply is seen, and both stay.
  const auto deleted = del("/api/vms/" + std::to_string(id) + "?x=1&delete_disk=true");
  EXPECT_EQ(deleted.value("status", true), false);
  EXPECT_EQ(deleted.value("vm_id", -1), id);
  EXPECT_NE(deleted.value("error", ""), "");
  EXPECT_TRUE(defined("win-1"));
  EXPECT_TRUE(fs::exists(image));
}

// Each row fails at a different stage of create_vm(), from parsing to making the disk. Afterwards
// neither a new image nor a new domain may be left behind.
TEST_F(vm_webapi_test, bad_creations_change_nothing) {
  start();
  const auto image_dir = fs::path(config::vm.vm_image_dir);
  fs::create_directories(image_dir);
  // An image with the name a later row asks for. Creating that VM must fail and leave this content
  // as it is.
  std::ofstream(image_dir / "kept.qcow2") << "mine";
  fs::create_directories(scratch_ / "elsewhere");
  std::ofstream(scratch_ / "elsewhere/x.iso") << "x";
  const struct {
    std::string body, error;
  } rows[] = {
    {"", "Invalid request: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
         "input; expected '[', '{', or a literal"},
    {R"({"name":"a","cpu_cores":"4"})", "Invalid request: type must be number, but is string"},
    {R"({"name":"a","cpu_cores":0})", "Invalid VM size: cpu_cores"},
    {R"({"name":"a","disk_size_gb":-1})", "Invalid VM size: disk_size_gb"},
    {R"({"name":"a","ram_mb":0})", "Invalid VM size: ram_mb"},
    {R"({"cpu_cores":2})", "Name may contain only letters, digits, dots, hyphens and underscores, and must start with a "
                           "letter or digit"},
    {R"({"name":"a","disk_size_gb":1,"iso_path":"../../elsewhere/x.iso"})", "ISO not found in library: ../../elsewhere/x.iso"},
    {R"({"name":"kept","disk_size_gb":1})", "Failed to create disk image"},
  };
  // The row without a name falls back to "New VM", whose space the name check refuses. The rows
  // meant to fail later ask for a 1 GiB disk, so that the size is not what stops them.
  for (const auto &row : rows) {
    EXPECT_EQ(post("/api/vms", row.body), json({{"error", row.error}, {"status", false}})) << row.body;
  }
  EXPECT_EQ(files::read_text((image_dir / "kept.qcow2").c_str()), "mine");
  EXPECT_EQ(std::count_if(fs::directory_iterator(image_dir), fs::directory_iterator(),
                          [](const auto &e) { return e.is_regular_file(); }),
            1)
    << "only the kept file";
  EXPECT_FALSE(defined("a"));
  EXPECT_FALSE(defined("kept"));
}

// Checks that a request is turned away by its headers, login or length before a handler runs. The
// domain is running from the start, so a force-stop that slipped through would show.
TEST_F(vm_webapi_test, admission_comes_before_the_body) {
  const auto id = running_domain();
  start();
  const auto body = json({{"name", "x1"}}).dump();
  const struct {
    const char *what;
    std::vector<std::string> headers;
    int status;
  } rows[] = {
    {"no type", {"Content-Type:"}, 400},
    {"a form's type", {"Content-Type: application/x-www-form-urlencoded"}, 400},
    {"cross-site", {"Content-Type: application/json", "Sec-Fetch-Site: cross-site"}, 403},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(call({"POST", "/api/vms", row.headers, body, login()}).status, row.status);
    EXPECT_EQ(call({"POST", "/api/vms/" + std::to_string(id) + "/force-stop", row.headers, "{}", login()}).status,
              row.status);
  }
  EXPECT_EQ(call({"POST", "/api/vms", {"Content-Type: application/json"}, body, std::nullopt}).status, 401);
  EXPECT_FALSE(defined("x1"));
  EXPECT_TRUE(active("g"));
  // More than 64 KiB is refused unread.
  const auto big = call({"POST", "/api/vms", {"Content-Type: application/json"}, std::string(64 * 1024 + 1, ' '), login()});
  EXPECT_EQ(big.status, 413);
  // Ids beyond 32 bits, and the routes no longer placeholders.
  EXPECT_EQ(post("/api/vms/99999999999/stop", ""), json({{"error", "Invalid request: stoi"}, {"status", false}}));
  EXPECT_EQ(del("/api/vms/99999999999"), json({{"error", "Invalid request: stoi"}, {"status", false}}));
  EXPECT_EQ(post("/api/vms/99999999999/start", ""), json({{"error", "Invalid request: stoi"}, {"status", false}}));
  // Both the id and the body are bad. The answer names the id, since that is checked before the
  // body is parsed.
  EXPECT_EQ(post("/api/vms/4242/start", "not json"), json({{"error", "VM not found: id 4242"}, {"status", false}}));
}

// Runs a console start from the request to the running domain. The two refusals come first, while
// the domain is off, so the final check shows the effect of the accepted request.
TEST_F(vm_webapi_test, a_console_start_runs_its_worker) {
  const auto id = running_domain();
  vm::domain_ptr domain(virDomainLookupByName(conn_.get(), "g"));
  // Destroying a domain in libvirt only powers it off; its definition stays and can be started
  // again.
  ASSERT_EQ(virDomainDestroy(domain.get()), 0);
  start();
  const auto path = "/api/vms/" + std::to_string(id) + "/start?gpu=false";
  EXPECT_EQ(post(path, json({{"host_uuid", "another"}}).dump()),
            json({{"error", "Host identity changed; refresh the host"}, {"status", false}}));
  // Differs from the domain's UUID in the first digit only, and names no host, so the host check
  // is skipped and the refusal comes from the VM's identity.
  EXPECT_EQ(post(path, json({{"vm_uuid", "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"}}).dump()),
            json({{"error", "VM identity changed; refresh the VM list"}, {"status", false}}));
  EXPECT_EQ(post(path, json({{"vm_uuid", uuid}, {"host_uuid", host_}}).dump()),
            json({{"message", "VM start initiated (console mode)"}, {"status", true}, {"vm_id", id}}));
  wait_for_workers();
  EXPECT_TRUE(active("g"));
  // A console start goes straight through libvirt, so no systemd unit may have been asked for.
  EXPECT_TRUE(sudo_calls().empty());
}

// Asks for the same GPU start twice, without and then with the confirmed restart. The first must
// change nothing; the second must shut the guest down and hand the start over to the systemd unit.
TEST_F(vm_webapi_test, a_gpu_start_of_a_vm_running_without_it_needs_the_confirmed_restart) {
  const auto id = running_domain();
  answer_preflight(true);
  start();
  const auto path = "/api/vms/" + std::to_string(id) + "/start";
  const auto refused = post(path, json({{"vm_uuid", uuid}, {"host_uuid", host_}}).dump());
  EXPECT_EQ(refused.value("code", ""), "vm_restart_required") << refused;
  EXPECT_EQ(refused.value("status", true), false);
  EXPECT_EQ(refused.value("requires_vm_restart", false), true);
  EXPECT_EQ(refused.value("error", ""), "The VM is now running without its GPU and requires an explicitly confirmed restart.");
  EXPECT_EQ(refused.value("next_action", ""), "Refresh VM preparation and confirm the restart after saving guest work.");
  EXPECT_EQ(refused.value("host_uuid", ""), host_);
  EXPECT_EQ(refused.value("vm_uuid", ""), uuid);
  EXPECT_TRUE(active("g"));

  // The test driver cannot shut a guest down gracefully: the graceful stop
  // is taken and ignored, so the worker polls 90 times on a test clock and
  // then forces the stop, which the test driver does.
  answer_preflight(true);  // the count starts again
  std::atomic<int> polls{0};
  std::vector<std::string> stops;
  std::mutex stops_mutex;
  // The hook is applied each time host_start_calls() runs, by the handler as well as for the
  // worker. Only the clock and the stop are replaced; preflight, state and identity remain the VM
  // manager's.
  confighttp::set_start_calls_for_test([&](confighttp::start_calls_t calls) {
    calls.pause = [&](std::stop_token stop) {
      ++polls;
      return !stop.stop_requested();
    };
    // Keeps the original call so that the forced stop really happens. The graceful one claims
    // success without acting, which leaves the domain running and drives the worker through all
    // its polls.
    calls.stop = [&, real = calls.stop](std::int32_t id, bool forced, const std::string &u) {
      std::lock_guard lock(stops_mutex);
      stops.push_back(forced ? "forced " + u : "graceful " + u);
      return forced ? real(id, true, u) : true;
    };
    return calls;
  });
  vt::test::log_capture_t log;
  EXPECT_EQ(post(path, json({{"vm_uuid", uuid}, {"host_uuid", host_}, {"allow_vm_restart", true}}).dump()),
            json({{"message", "VM start initiated (GPU passthrough)"}, {"status", true}, {"vm_id", id}}));
  // Has to come before `stops` is read below without its mutex: the worker that fills it has then
  // been joined.
  wait_for_workers();
  EXPECT_TRUE(logged(log, "VM " + std::to_string(id) + " is running without the GPU; stopping it for passthrough start"));
  std::string said;
  for (const auto &e : log.entries()) {
    said += e.message + "\n";
  }
  EXPECT_FALSE(active("g")) << "shut down; the VM-start unit starts it with the GPU\n" << said;
  // Exactly the graceful polls: the forced stop takes effect at once, so the second wait finds the
  // VM off before its first pause.
  EXPECT_EQ(polls.load(), confighttp::graceful_stop_polls);
  EXPECT_EQ(stops, (std::vector<std::string>{std::string("graceful ") + uuid, std::string("forced ") + uuid}));
  EXPECT_TRUE(logged(log, "VM " + std::to_string(id) + " did not shut down gracefully; forcing"));
  // One call in all, without a password prompt and without waiting for the unit to finish. The
  // instance name carries the UUID and both PCI addresses, so the unit is told which domain and
  // devices it is for.
  EXPECT_EQ(sudo_calls(), (std::vector<std::string>{bracketed(
                            {"-n", "/usr/bin/systemctl", "start", "--no-block", "vantorel-vm-start@" + instance + ".service"})}));
}

} // namespace
