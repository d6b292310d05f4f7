// The two texts the VM manager reads that others write: the VM id registry
// file and libvirt's domain definitions. The input up to the first NUL is the
// registry file, and also domain XML; each later NUL-separated part is a PCI
// address to look for in it.
#include "src/vm/hostdev.h"
#include "src/vm/vm_ids.h"

#include "fuzz/fuzz_kit.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const auto parts = vt::fuzz::split(input, '\0');
  const auto ids = vm::parse_vm_ids(parts.front());
  for (const auto &[id, name] : ids.names) {
    // What was read names ids that the next id lies beyond, and it writes
    // back as what it read.
    if (id < 0 || id >= ids.next_id) {
      std::abort();
    }
  }
  if (ids.error.empty() && vm::parse_vm_ids(vm::vm_ids_text(ids.names, ids.next_id)).names != ids.names) {
    std::abort();
  }
  const std::string xml(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto match = vm::parse_hostdev_addresses(xml, std::string(parts[i]));
    if (match.found && !match.parsed) {
      std::abort();
    }
  }
  if (parts.size() == 1) {
    (void)vm::parse_hostdev_addresses(xml, "0000:03:00.0");
  }
  return 0;
}
