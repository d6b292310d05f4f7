// The Authorization value of a web request, as the login reads it: the whole
// input is the value.
#include "src/webui/admission.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view value(reinterpret_cast<const char *>(data), size);
  if (const auto credentials = confighttp::basic_credentials(value)) {
    // A user name never holds the first colon; a password is never empty.
    if (credentials->username.find(':') != std::string::npos || credentials->password.empty()) {
      std::abort();
    }
  }
  return 0;
}
