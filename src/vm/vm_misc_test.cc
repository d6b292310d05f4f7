// Snapshots on libvirt's test driver, the readiness checks on a fake host
// (a sysfs tree under the test root, fake which, systemctl and virsh first on
// PATH) and the console launch, with this test binary standing in for
// virt-manager: started under that name it records what it was given and
// ends.
#include "src/config/config.h"
#include "src/vm/console.h"
#include "src/vm/domain_xml.h"
#include "src/vm/gpu.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/readiness.h"
#include "src/vm/seams.h"
#include "src/vm/testing/fake_programs.h"
#include "src/vm/testing/fake_sysfs.h"
#include "src/vm/vm_manager.h"

#include "support/temp_dir.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- the stand-in virt-manager ----------------------------------------------------

constexpr const char *record_dir_variable = "VT_FAKE_CONSOLE_RECORDS";

// Runs before main when this binary is started as virt-manager: one record
// file per launch, written aside and renamed into place whole.
// glibc hands the program's arguments to constructors.
[[gnu::constructor]] void act_as_virt_manager(int, char **argv, char **) {
  // In a normal test run the name differs and the constructor returns at once. Under the other
  // name it never returns: it writes its record and leaves through _exit, so neither main nor
  // gtest runs.
  if (std::strcmp(program_invocation_short_name, "virt-manager") != 0) {
    return;
  }
  // The record is gathered in memory and its file opened only at the end, so that file cannot show
  // up in the list of open descriptors.
  std::ostringstream out;
  for (char **arg = argv; *arg; ++arg) {
    out << "arg " << *arg << "\n";
  }
  for (const char *name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char *value = std::getenv(name);
    // A variable that is missing is written as "(unset)", which keeps it apart from one that is
    // set to nothing.
    out << "env " << name << "=" << (value ? value : "(unset)") << "\n";
  }
  // A process leads its session when the session id equals its own pid, which is so after
  // setsid().
  out << "session " << (::getsid(0) == ::getpid() ? "own" : "inherited") << "\n";
  if (DIR *fds = ::opendir("/proc/self/fd")) {
    while (const dirent *entry = ::readdir(fds)) {
      // Skips "." and "..", and the descriptor that opendir itself opened for this loop, which the
      // launcher did not pass on.
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(fds)) {
        continue;
      }
      // readlink does not terminate what it writes. The zeroed buffer and the length of one less
      // keep the last byte zero, so a longer target is cut to 255 characters.
      char target[256] = {};
      const auto link = "/proc/self/fd/" + std::string(entry->d_name);
      (void) ::readlink(link.c_str(), target, sizeof target - 1);
      out << "fd " << entry->d_name << " " << target << "\n";
    }
    ::closedir(fds);
  }
  const char *dir = std::getenv(record_dir_variable);
  if (dir) {
    const auto base = std::string(dir) + "/" + std::to_string(::getpid());
    // The unnamed stream is closed at the end of this statement, before the rename, so a .rec file
    // is complete from the moment it appears. The pid in the name keeps launches that run at once
    // apart.
    std::ofstream(base + ".tmp") << out.str();
    ::rename((base + ".tmp").c_str(), (base + ".rec").c_str());
  }
  ::_exit(0);
}

}  // namespace

namespace {

// ---- snapshots on the test driver -------------------------------------------------

class SnapshotTest : public ::testing::Test {
protected:
  void SetUp() override {
    vm::seams::set_for_test({.libvirt_uri = "test:///default", .test_root = dir_.path().string()});
    config::vm = {};
    config::vm.vm_image_dir = (dir_ / "images").string();
    vm::publish_configured_gpu({});
    vm::init_libvirt();
    conn_.reset(virConnectOpen("test:///default"));
    ASSERT_TRUE(conn_);
    // The domain name holds the characters that XML reserves, so it is escaped here and must come
    // back from libvirt in its plain form to match domain_ below.
    const std::string xml = "<domain type='test'><name>" + vm::xml_escape(domain_) + "</name><memory unit='MiB'>64</memory>"
                            "<vcpu>1</vcpu><os><type>hvm</type></os></domain>";
    domain_handle_.reset(virDomainDefineXML(conn_.get(), xml.c_str()));
    ASSERT_TRUE(domain_handle_) << vm::libvirt_error_or("no error");
    manager_ = std::make_unique<vm::VmManager>(registry_, proxy_);
    ASSERT_TRUE(manager_->init((dir_ / "config/vm_state.json").string()));
    // The id is given out by the manager, so it can only be learned by listing. If the name is not
    // found, id_ stays -1 and the assertion below stops the test.
    for (const auto &info : manager_->list_vms()) {
      if (info.name == domain_) {
        id_ = info.vm_id;
      }
    }
    ASSERT_GE(id_, 0);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed early, when there may be no domain to remove.
    if (domain_handle_) {
      // libvirt refuses to undefine a domain that still has snapshots unless this flag lets it
      // drop their metadata too.
      virDomainUndefineFlags(domain_handle_.get(), VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA);
    }
    config::vm = {};
  }

  // Besides collecting the names, this checks on each entry that the list gives no description and
  // no baseline mark. Stored descriptions are therefore looked up with description_in_libvirt().
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto &s : manager_->list_snapshots(id_)) {
      EXPECT_EQ(s.description, "");
      EXPECT_FALSE(s.is_baseline);
      out.push_back(s.name);
    }
    // libvirt lists in no fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Asks libvirt through the fixture's own handle and not through the manager, so it shows what
  // was stored rather than what the manager reports. The result is the whole snapshot XML, in
  // which callers search.
  std::string description_in_libvirt(const std::string &name) {
    virDomainSnapshotPtr s = virDomainSnapshotLookupByName(domain_handle_.get(), name.c_str(), 0);
    EXPECT_TRUE(s) << name;
    if (!s) {
      return {};
    }
    char *xml = virDomainSnapshotGetXMLDesc(s, 0);
    // Copied before the free below: the string belongs to the caller and was allocated by libvirt
    // with malloc.
    std::string text = xml ? xml : "";
    std::free(xml);
    virDomainSnapshotFree(s);
    return text;
  }

  vt::test::temp_dir_t dir_;
  vm::connection_ptr conn_;
  vm::domain_ptr domain_handle_;
  const std::string domain_ = "snap<'&>vm";
  // Declared before manager_, which is built from both objects, so that they are destroyed after
  // it.
  vm::GuestRegistry registry_;
  vm::GuestProxyManager proxy_;
  std::unique_ptr<vm::VmManager> manager_;
  std::int32_t id_ = -1;
};

TEST_F(SnapshotTest, MarkupInNamesAndDescriptionsIsStoredAsWritten) {
  EXPECT_TRUE(names().empty());
  const std::string name = "before <update> & Bob's fix";
  const std::string description = "a 'quoted' <b>note</b> & more";
  ASSERT_TRUE(manager_->create_snapshot(id_, name, description)) << manager_->last_error();
  ASSERT_TRUE(manager_->create_snapshot(id_, "second", ""));
  // The name comes back unescaped, exactly as it was given. The expected order is the sorted one,
  // with "before" ahead of "second".
  EXPECT_EQ(names(), (std::vector<std::string>{name, "second"}));
  const auto stored = description_in_libvirt(name);
  // Escaped once: "<b>" is stored as "&lt;b&gt;". Escaping twice would show "&amp;lt;b&amp;gt;"
  // and fail the search.
  EXPECT_NE(stored.find("<description>a &apos;quoted&apos; &lt;b&gt;note&lt;/b&gt; &amp; more</description>"),
            std::string::npos) << stored;
  EXPECT_TRUE(manager_->set_baseline_snapshot(id_, name));
  EXPECT_TRUE(manager_->restore_snapshot(id_, name)) << manager_->last_error();
  EXPECT_TRUE(manager_->delete_snapshot(id_, "second")) << manager_->last_error();
  // Restoring leaves the snapshot in place, so only the deleted one is missing.
  EXPECT_EQ(names(), (std::vector<std::string>{name}));
}

TEST_F(SnapshotTest, EachFailureCarriesItsOwnReason) {
  ASSERT_TRUE(manager_->create_snapshot(id_, "kept", ""));
  // An unrelated failure first: the restore must not answer with its words.
  EXPECT_FALSE(manager_->create_snapshot(99, "x", ""));
  EXPECT_EQ(manager_->last_error(), "Domain not found for VM 99");
  EXPECT_FALSE(manager_->restore_snapshot(id_, "missing"));
  EXPECT_EQ(manager_->last_error(), "Snapshot not found");
  // Puts an unrelated reason in last_error() again, so the check after the delete proves that the
  // delete wrote its own.
  EXPECT_FALSE(manager_->create_snapshot(99, "x", ""));
  // A slash and a percent sequence in the name are no special case: the name is looked up as given
  // and simply not found.
  EXPECT_FALSE(manager_->delete_snapshot(id_, "missing/with%2Fslash"));
  EXPECT_EQ(manager_->last_error(), "Snapshot not found");
  EXPECT_FALSE(manager_->restore_snapshot(98, "kept"));
  EXPECT_EQ(manager_->last_error(), "Domain not found for VM 98");
  // libvirt refuses a second snapshot of the same name, in its own words.
  EXPECT_FALSE(manager_->create_snapshot(id_, "kept", ""));
  // The snapshot's name in the text shows that the reason came from libvirt; the next check rules
  // out the general wording.
  EXPECT_NE(manager_->last_error().find("kept"), std::string::npos) << manager_->last_error();
  EXPECT_NE(manager_->last_error(), "Failed to create snapshot");
  EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
  // For an unknown VM the list is simply empty.
  EXPECT_TRUE(manager_->list_snapshots(99).empty());
}

TEST_F(SnapshotTest, WithoutAConnectionNothingIsAskedOfLibvirt) {
  // This manager is never initialized, so it has no connection, although the fixture holds one and
  // id_ names an existing domain. The reason must be the missing connection and not a missing
  // domain, so the connection is checked first.
  vm::VmManager fresh(registry_, proxy_);
  EXPECT_FALSE(fresh.create_snapshot(id_, "a", ""));
  EXPECT_EQ(fresh.last_error(), "Not connected to libvirt");
  EXPECT_TRUE(fresh.list_snapshots(id_).empty());
  EXPECT_FALSE(fresh.restore_snapshot(id_, "a"));
  EXPECT_EQ(fresh.last_error(), "Not connected to libvirt");
}

// ---- readiness on a fake host ------------------------------------------------------

const std::string present_programs = "qemu-system-x86_64\nswtpm\niptables\nnft\n";

// The members are public because the rows of the table below change the host from lambdas that get
// a plain ReadinessTest reference, through which protected members could not be reached.
class ReadinessTest : public ::testing::Test {
public:
  // Can be run again within one test: it wipes the directory and rebuilds a host with nothing
  // missing. TearDown must come in between, or old_path_ would be saved with the fake programs
  // already in it.
  void SetUp() override {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    vm::seams::set_for_test({.libvirt_uri = "test:///readiness", .test_root = root().string()});
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    const auto r = root().string();
    // grep -x compares whole lines, so only a program listed on a line of its own is found. For
    // the others grep fails, nothing is printed and the script's status is not zero.
    vm::testing::write_executable(dir_ / "bin/which", "grep -qx \"$1\" '" + r + "/present' && echo \"/usr/bin/$1\"");
    // Prints the file whatever the arguments are, so one text answers for every unit asked about.
    vm::testing::write_executable(dir_ / "bin/systemctl", "cat '" + r + "/systemctl'");
    // virsh answers from a file named after its subcommand line.
    vm::testing::write_executable(dir_ / "bin/virsh", vm::testing::record_call(dir_ / "virsh.calls") +
                                                        "\nshift 2\nf='" + r + "/virsh/'\"$*\"\n"
                                                        "[ -x \"$f\" ] && exec \"$f\"\n[ -f \"$f\" ] && cat \"$f\"\nexit 0");
    write("present", present_programs);
    write("systemctl", "active\n");
    // The fake virsh drops its first two arguments, --connect and the URI, and joins the rest into
    // a file name: "list --all" is answered by the file "virsh/list --all", space included. An
    // executable file is run instead of printed, and an unknown subcommand prints nothing and
    // succeeds.
    write("virsh/list", " Id   Name   State\n");
    write("virsh/list --all", " Id   Name   State\n");
    write("virsh/capabilities", "<domain type='kvm'/>\n");
    write("virsh/net-list --all", " default   active   yes\n");
    write("proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 amd_iommu=on\n");
    fs::create_directories(root() / "sys/bus/pci/drivers/vfio-pci");
    write("usr/share/OVMF/OVMF_CODE_4M.fd", "");
    // Two functions of one PCI slot, .0 and .1: the tests expect them back as a single GPU with
    // its audio device, not as two GPUs.
    sysfs_.add_device("0000:03:00.0", "0x030000");
    sysfs_.add_device("0000:03:00.1", "0x040300");
    sysfs_.bind("0000:03:00.0", "amdgpu");
    fs::create_directories(images());
    // The mode is set outright because that of a new directory depends on the umask, and the check
    // goes by the mode bits.
    fs::permissions(images(), fs::perms(0755));
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // A level below the temporary directory, so the fake programs, their call log and the images
  // stay outside the tree that stands for the host.
  fs::path root() const { return dir_ / "root"; }
  std::string images() const { return (dir_ / "images").string(); }
  void write(const std::string &relative, const std::string &text) const {
    fs::create_directories((root() / relative).parent_path());
    // Opening the file empties it, so a second write to the same path replaces the earlier answer.
    std::ofstream(root() / relative) << text;
  }
  void without(const std::string &program) const {
    std::ifstream in(root() / "present");
    std::string list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length includes the line's newline: for "nft" four characters go. The program must still
    // be in the list, since erase throws when find returns npos.
    list.erase(list.find(program + "\n"), program.size() + 1);
    write("present", list);
  }

  vt::test::temp_dir_t dir_;
  // Built from root(), which reads dir_, so dir_ has to be declared first.
  vm::testing::fake_sysfs_t sysfs_{root()};
  std::string old_path_;
};

TEST_F(ReadinessTest, APreparedHostIsReadyAndVirshIsAskedAboutTheUriInUse) {
  const auto r = vm::check_host_readiness(images());
  EXPECT_EQ(r.error_message, "");
  EXPECT_TRUE(vm::host_ready(r));
  EXPECT_EQ(r.gpu_mode, "baremetal");
  // Two devices were added but one GPU is expected; the second function appears as its
  // audio_pci_id below.
  ASSERT_EQ(r.gpus.size(), 1u);
  EXPECT_EQ(r.gpus[0].audio_pci_id, "0000:03:00.1");
  EXPECT_TRUE(r.image_dir_writable);
  EXPECT_EQ(r.image_dir_path, images());
  for (const auto &call : vm::testing::recorded_calls(dir_ / "virsh.calls")) {
    // The call log writes each argument in brackets, so this prefix means that the connection
    // option and the URI come first in every recorded call.
    EXPECT_EQ(call.rfind("[--connect][test:///readiness]", 0), 0u) << call;
  }
  // Without this check the loop above would also pass if virsh had never been called.
  EXPECT_FALSE(vm::testing::recorded_calls(dir_ / "virsh.calls").empty());
}

TEST_F(ReadinessTest, EachMissingPieceSaysSoInItsOwnWords) {
  struct row_t {
    const char *piece;
    // Runs on a host that has just been rebuilt, so the piece it takes away is the only one
    // missing.
    std::function<void(ReadinessTest &)> take_away;
    // Compared with the whole message, leading space included. It is empty in the rows where other
    // evidence makes up for the lost piece, and there the host must still count as ready.
    std::string sentence;
  } rows[] = {
    {"swtpm", [](auto &t) { t.without("swtpm"); }, " vTPM emulator (swtpm) not found; install the swtpm package."},
    {"iommu",
     [](auto &t) { t.write("proc/cmdline", "root=/dev/sda1\n"); },
     "IOMMU is not enabled. Add 'intel_iommu=on' or 'amd_iommu=on' to kernel command line and reboot."},
    {"unreadable cmdline, but groups",
     [](auto &t) {
       fs::remove(t.root() / "proc/cmdline");
       // A directory in the file's place makes reading fail even for root, whom permissions would
       // not stop. The IOMMU group made next is then enough evidence.
       fs::create_directories(t.root() / "proc/cmdline");
       fs::create_directories(t.root() / "sys/kernel/iommu_groups/7");
     },
     ""},
    {"ovmf", [](auto &t) { fs::remove(t.root() / "usr/share/OVMF/OVMF_CODE_4M.fd"); },
     " UEFI firmware (OVMF) not found; install the ovmf package."},
    {"ovmf in the firmware list",
     [](auto &t) {
       fs::remove(t.root() / "usr/share/OVMF/OVMF_CODE_4M.fd");
       // A firmware description alone is enough, even though the firmware image itself is gone.
       t.write("usr/share/qemu/firmware/60-edk2-ovmf.json", "{}");
     },
     ""},
    {"vfio", [](auto &t) { fs::remove_all(t.root() / "sys/bus/pci/drivers/vfio-pci"); },
     " vfio-pci driver not loaded (run 'modprobe vfio-pci' before passthrough)."},
    {"libvirtd",
     [](auto &t) {
       // Both signs have to go. The row after this one keeps the domain table and shows that an
       // inactive unit alone is not reported.
       t.write("systemctl", "inactive\n");
       t.write("virsh/list", "");
     },
     " libvirtd is not running (start with 'systemctl start libvirtd')."},
    {"inactive unit but a domain table", [](auto &t) { t.write("systemctl", "inactive\n"); }, ""},
    {"permissions", [](auto &t) { t.write("virsh/list --all", "error: failed to connect to the hypervisor\n"); },
     " Insufficient permissions for libvirtd. Add user to 'libvirt' group."},
    {"qemu",
     [](auto &t) {
       // Either the program or a kvm domain type in the capabilities would be enough for QEMU to
       // be found, so both are removed.
       t.without("qemu-system-x86_64");
       t.write("virsh/capabilities", "<capabilities/>\n");
     },
     " QEMU/KVM not found. Install 'qemu-system-x86' and 'qemu-kvm'."},
    {"network", [](auto &t) { t.write("virsh/net-list --all", ""); }, " virbr0/virsh default network not found."},
    {"bridge without virsh",
     [](auto &t) {
       t.write("virsh/net-list --all", "");
       // The bridge's directory in sysfs stands in for the network that virsh no longer lists.
       fs::create_directories(t.root() / "sys/devices/virtual/net/virbr0");
     },
     ""},
    {"firewall",
     [](auto &t) {
       // One of the two tools is enough, so the sentence appears only when both are missing.
       t.without("iptables");
       t.without("nft");
     },
     " Neither iptables nor nftables is available."},
    {"gpu driver", [](auto &t) { t.sysfs_.unbind("0000:03:00.0"); },
     " GPU has no driver bound \u2014 cold reboot required."},
    // Every which-probe is cut by the runner and reads as "not present"
    // (QEMU is still found through virsh's capabilities).
    {"megabytes of output",
     [](auto &t) {
       vm::testing::write_executable(t.dir_ / "bin/which", "head -c 3000000 /dev/zero | tr '\\0' x");
     },
     " vTPM emulator (swtpm) not found; install the swtpm package. Neither iptables nor nftables is available."},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.piece);
    // TearDown puts PATH back before SetUp saves it again, and the rebuilt host keeps a piece
    // missing in one row from adding its sentence to the next.
    TearDown();
    SetUp();
    row.take_away(*this);
    const auto r = vm::check_host_readiness(images());
    EXPECT_EQ(r.error_message, row.sentence);
    EXPECT_EQ(vm::host_ready(r), row.sentence.empty());
  }
}

TEST_F(ReadinessTest, ImageDirectoriesAreJudgedByTheirModeBits) {
  // 0555 has no write bit for anyone. Root could still write there, so a check that tried to write
  // would give another answer under root.
  fs::permissions(images(), fs::perms(0555));
  auto r = vm::check_host_readiness(images());
  EXPECT_TRUE(r.image_dir_exists);
  EXPECT_FALSE(r.image_dir_writable);
  EXPECT_EQ(r.error_message, " Image directory is not writable: " + images());
  const auto missing = (dir_ / "nowhere").string();
  // A missing directory gets a sentence of its own and is not reported as one that cannot be
  // written.
  r = vm::check_host_readiness(missing);
  EXPECT_FALSE(r.image_dir_exists);
  EXPECT_EQ(r.error_message, " Image directory does not exist: " + missing);
}

TEST_F(ReadinessTest, WithoutAGpuTheListIsEmptyAndTheModeUnknown) {
  // Both functions are removed so that no part of the card is left behind for the scan to find.
  sysfs_.remove("0000:03:00.0");
  sysfs_.remove("0000:03:00.1");
  const auto r = vm::check_host_readiness(images());
  EXPECT_TRUE(r.gpus.empty());
  EXPECT_EQ(r.gpu_mode, "unknown");
  EXPECT_EQ(r.error_message, " No GPU detected for passthrough.");
  EXPECT_FALSE(vm::host_ready(r));
}

TEST_F(ReadinessTest, AHungVirshIsCutOff) {
  // With the unit inactive, the answer hangs on the domain table, so the hanging virsh call
  // decides the outcome.
  write("systemctl", "inactive\n");
  // Replaces the plain answer file with a program, which the fake virsh runs in its place. The
  // exec leaves no shell in between, so ending the process ends the sleep itself.
  vm::testing::write_executable(root() / "virsh/list", "exec sleep 600");
  const auto r = vm::check_host_readiness(images());
  // A call that was cut off reads as no answer, the same as an empty table, so the sentence is the
  // one for a stopped service.
  EXPECT_FALSE(r.libvirt_running);
  EXPECT_EQ(r.error_message, " libvirtd is not running (start with 'systemctl start libvirtd').");
}

// ---- the console -------------------------------------------------------------------

class ConsoleTest : public ::testing::Test {
protected:
  void SetUp() override {
    vm::seams::set_for_test({.libvirt_uri = "test:///console", .test_root = dir_.path().string()});
    fs::create_directories(dir_ / "bin");
    fs::create_directories(records());
    // The link in /proc is resolved here, so virt-manager points at the path of this test binary.
    // Started through it, the process has the name that the constructor at the top looks for.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir_ / "bin/virt-manager");
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    ::setenv(record_dir_variable, records().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv(record_dir_variable);
  }
  fs::path records() const { return dir_ / "records"; }

  // Waits until `count` launches have written their records.
  std::vector<std::string> wait_for_records(std::size_t count) {
    // The launch returns without waiting for the program, so records may come late. The limit is
    // wide because a loaded machine only makes the wait longer, not the result wrong.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> texts;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each round reads all the records again, so the texts of the last round are dropped first
      // to avoid counting them twice.
      texts.clear();
      for (const auto &entry : fs::directory_iterator(records())) {
        // Files still ending in .tmp are not finished and are left for a later round. The
        // directory has no fixed order, so callers sort if order matters to them.
        if (entry.path().extension() == ".rec") {
          std::ifstream in(entry.path());
          texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
      }
      // Surplus records are returned too, so a caller that compares the size notices a launch too
      // many.
      if (texts.size() >= count) {
        return texts;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "only " << texts.size() << " of " << count << " launches recorded";
    return texts;
  }

  // The zombies among this process's children.
  static int zombie_children() {
    int zombies = 0;
    // The kernel lists children by the thread that started them, so the file of every thread is
    // read.
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "children");
      for (int pid; in >> pid;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself hold spaces or a ")", so the last
        // one is sought. In "12 (a) b) Z 1" the state letter is two characters after it.
        const auto close = text.rfind(')');
        // A child that ended in the meantime leaves an empty text, in which no parenthesis is
        // found, and it is not counted.
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
          ++zombies;
        }
      }
    }
    return zombies;
  }

  vt::test::temp_dir_t dir_;
  std::string old_path_;
};

TEST_F(ConsoleTest, TheProgramGetsItsArgumentsDesktopAndNothingElseOfTheHost) {
  const char *home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once HOME is changed.
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", "/home/player", 1);
  ::setenv("DISPLAY", ":7", 1);
  // This process has DISPLAY=:7 at this point, but the record must show :0: the child gets a
  // display chosen for it and not the one of the host process.
  ASSERT_TRUE(vm::launch_detached(vm::console_launch("win<11>'s vm")));
  ::unsetenv("HOME");
  // Launched without HOME, so the path of the X authority file starts at the root: "/.Xauthority".
  ASSERT_TRUE(vm::launch_detached(vm::console_launch("second")));
  if (home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  }
  auto texts = wait_for_records(2);
  ASSERT_EQ(texts.size(), 2u);
  // The records are named by pid and read in no fixed order, so the one that mentions "second" is
  // moved to the back.
  std::sort(texts.begin(), texts.end(), [](const auto &a, const auto &b) {
    return a.find("second") == std::string::npos && b.find("second") != std::string::npos;
  });
  const std::string bus = "env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + std::to_string(::getuid()) + "/bus\n";
  // The standard three and no more. The whole record is compared, so any descriptor of this
  // process that leaked into the child would add a line and fail the test.
  const std::string devnull = "fd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\n";
  EXPECT_EQ(texts[0], "arg virt-manager\narg --connect\narg test:///console\narg --show-domain-console\n"
                      "arg win<11>'s vm\nenv DISPLAY=:0\nenv XAUTHORITY=/home/player/.Xauthority\n" + bus +
                      "session own\n" + devnull);
  EXPECT_NE(texts[1].find("env XAUTHORITY=/.Xauthority\n"), std::string::npos) << texts[1];
}

TEST_F(ConsoleTest, AHundredLaunchesLeaveNoChildWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  // The threads keep the allocator busy while launches happen. If a child made by fork needed the
  // heap before its exec, it could wait forever for a lock that another thread held at the fork.
  std::vector<std::thread> allocators;
  for (int i = 0; i < 3; ++i) {
    allocators.emplace_back([&] {
      // Relaxed order is enough: the flag carries no data with it, and the joins below do the
      // synchronizing.
      while (!stop.load(std::memory_order_relaxed)) {
        std::vector<std::string> garbage(64, std::string(100, 'x'));
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(vm::launch_detached(vm::console_launch("vm-" + std::to_string(i))));
  }
  stop = true;
  for (auto &t : allocators) {
    t.join();
  }
  // Waiting for all the records comes first: by then every program has run, so the count of
  // zombies below covers all hundred.
  EXPECT_EQ(wait_for_records(100).size(), 100u);
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(ConsoleTest, AMissingProgramIsNoFailureOfTheLaunch) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  // The directory put in PATH was never made, so the program cannot be found. The launch still
  // returns true: its result does not tell whether the program started.
  EXPECT_TRUE(vm::launch_detached(vm::console_launch("vm")));
  // Checked straight after the launch: the child that failed to start must not stay behind as a
  // zombie either.
  EXPECT_EQ(zombie_children(), 0);
}

} // namespace
