// The GPU-start preflight script's standard output as the host reads it, for
// VM "g" and GPU 0000:03:00.0 with audio 0000:03:00.1. Whatever the text, a
// reply that says yes names that VM, a UUID of the right form and (unless the
// GPU is with the VM already) an instance for exactly that GPU, which is safe
// in a unit name.
#include "src/vm/preflight.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char *>(data), size);
  const std::string gpu = "0000:03:00.0", audio = "0000:03:00.1";
  const auto r = vm::parse_preflight_reply(output, "g", "", gpu, audio);
  if (r.status) {
    if (!vm::uuid_form_valid(r.vm_uuid)) {
      std::abort();
    }
    if (!r.already_assigned &&
        (!vm::unit_instance_form_valid(r.unit_instance) || r.unit_instance != r.vm_uuid + "_" + gpu + "_" + audio)) {
      std::abort();
    }
  }
  return 0;
}
