// A fake virsh under a test root: it records each call (fake_programs.h) and
// answers from files of the root, so that a test says what libvirt would:
//   list.txt, dominfo-<domain>.txt, domifaddr-<uuid>.txt
// A missing file makes the call fail. While the FIFO "gate" exists, each
// dominfo call first waits for a line on it: the test's open of the gate
// for writing returns once virsh runs, so it can act while the query is in
// flight and then let it finish.
#pragma once

#include "src/vm/seams.h"
#include "src/vm/testing/fake_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vm::testing {

class fake_virsh_t {
public:
  explicit fake_virsh_t(std::filesystem::path root, std::string uri = "test:///fake") : root_(std::move(root)) {
    const auto r = root_.string();
    write_executable(root_ / "usr/bin/virsh",
                     record_call(calls()) + "\n"
                     "case \"$4\" in\n"
                     "  list) exec cat '" + r + "/list.txt' ;;\n"
                     "  dominfo) if [ -p '" + r + "/gate' ]; then read line < '" + r + "/gate'; fi\n"
                     "           exec cat \"" + r + "/dominfo-$6.txt\" ;;\n"
                     "  domifaddr) exec cat \"" + r + "/domifaddr-$6.txt\" ;;\n"
                     "  *) exit 1 ;;\n"
                     "esac");
    vm::seams::set_for_test({.libvirt_uri = std::move(uri), .test_root = r, .domain_type = "qemu"});
  }
  ~fake_virsh_t() { vm::seams::set_for_test({}); }
  fake_virsh_t(const fake_virsh_t &) = delete;
  fake_virsh_t &operator=(const fake_virsh_t &) = delete;

  // A running (or, with `state`, another) domain and the leases of its UUID.
  void domain(const std::string &name, const std::string &uuid, const std::string &state = "running") {
    std::ofstream(root_ / ("dominfo-" + name + ".txt"))
      << "Id:             1\nName:           " << name << "\nUUID:           " << uuid
      << "\nOS Type:        hvm\nState:          " << state << "\n";
  }
  void leases(const std::string &uuid, const std::vector<std::string> &addresses) {
    std::ofstream out(root_ / ("domifaddr-" + uuid + ".txt"));
    out << " Name       MAC address          Protocol     Address\n"
        << "-------------------------------------------------------------------------------\n";
    for (const auto &a : addresses) {
      out << " vnet0      52:54:00:12:34:56    ipv4         " << a << "/8\n";
    }
  }
  void forget(const std::string &name) { std::filesystem::remove(root_ / ("dominfo-" + name + ".txt")); }

  void close_gate_for_dominfo() { ::mkfifo((root_ / "gate").c_str(), 0600); }
  void open_gate() { std::filesystem::remove(root_ / "gate"); }
  // Blocks until a dominfo call waits at the gate; the returned stream lets
  // it go once written to and closed.
  std::ofstream wait_at_gate() { return std::ofstream(root_ / "gate"); }

  std::filesystem::path calls() const { return root_ / "virsh-calls"; }
  std::vector<std::string> recorded() const { return recorded_calls(calls()); }

private:
  std::filesystem::path root_;
};

} // namespace vm::testing
