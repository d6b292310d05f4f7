// What a guest and virsh say back: the guest's server information (from the
// network, read by the discovery probe) and virsh's dominfo, listing and
// domifaddr text. The first byte chooses the reader, the rest is the text.
#include "src/vm/discovery.h"
#include "src/vm/virsh.h"

#include "fuzz/fuzz_kit.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vt::fuzz::default_flags(argc, argv, {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)vm::serverinfo_valid(text);
      break;
    case 1: {
      const auto info = vm::parse_dominfo(text);
      vt::fuzz::check(info.state == 0 || (vm::uuid_valid(info.uuid) && !info.name.empty()), "a record without identity");
      break;
    }
    case 2: {
      const auto uuid = vm::uuid_from_listing(text, "g1");
      vt::fuzz::check(!uuid || vm::uuid_valid(*uuid), "a listed UUID that is not one");
      break;
    }
    default: {
      const auto addresses = vm::parse_domifaddr(text);
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        vt::fuzz::check(addresses[i].size() <= 15, "an address longer than dotted IPv4");
        vt::fuzz::check(std::count(addresses.begin(), addresses.end(), addresses[i]) == 1, "an address twice");
      }
    }
  }
  return 0;
}
