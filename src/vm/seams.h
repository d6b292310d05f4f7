// What a build configured for tests (CMake option VT_TEST_SEAMS) lets its
// tests change on the VM side: which libvirt daemon it talks to, the root in
// front of every fixed system path it reads, writes or runs, and the domain
// type it defines. A build meant to be installed ignores the environment, so
// no variable can choose which sudo or which scripts the host runs.
//
// The variables, read once, on first use:
//   VANTOREL_VM_LIBVIRT_URI   the URI in place of qemu:///system (also for virsh --connect)
//   VANTOREL_VM_TEST_ROOT     put in front of /sys, /proc/cmdline, /proc/cpuinfo, /var/lib/vantorel,
//                             /usr/bin/virsh, /usr/bin/sudo, /usr/bin/python3, /usr/libexec/vantorel
//   VANTOREL_VM_DOMAIN_TYPE   the domain type in place of kvm (qemu where there is no /dev/kvm)
#pragma once

#include <string>
#include <string_view>

namespace vm::seams {

struct values_t {
  std::string libvirt_uri = "qemu:///system";
  std::string test_root;  // empty: the real system
  std::string domain_type = "kvm";
};

// True when this build reads the variables above.
bool enabled();

// The values in effect: the defaults, or in a test build the environment's.
const values_t &values();

// The libvirt URI the VM manager and every virsh run connect to.
const std::string &libvirt_uri();
// The domain type written into new domain definitions.
const std::string &domain_type();
// A fixed absolute system path ("/sys/bus/pci/devices", "/var/lib/vantorel",
// "/usr/bin/virsh"...) as this process must use it: the test root in front
// when there is one.
std::string host_path(std::string_view absolute);

// Replaces the values for the rest of the process, whatever the build; only
// tests call it, before any other thread uses the VM side.
void set_for_test(values_t values);

} // namespace vm::seams
