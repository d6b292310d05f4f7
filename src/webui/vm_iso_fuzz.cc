// What a browser sends to the ISO library that is read byte by byte: a
// multipart upload (its Content-Type value, a line break, then the body), an
// upload's file name and a chunk's offset. The input's first byte chooses.
#include "src/webui/vm_isos.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// The view lies inside the text it was read from.
bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void multipart(std::string_view input) {
  const auto cut = input.find('\n');
  const auto content_type = input.substr(0, cut);
  const auto body = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const auto file = confighttp::multipart_file(content_type, body);
  if (file.outcome == confighttp::multipart_file_t::outcome_e::file &&
      (file.filename.empty() || file.data.empty() || !inside(file.filename, body) || !inside(file.data, body))) {
    std::abort();
  }
}

void filename(std::string_view name) {
  if (confighttp::valid_iso_filename(name) &&
      (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos || name.size() > 255)) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 3) {
  case 0: multipart(input); break;
  case 1: filename(input); break;
  case 2: (void) confighttp::upload_offset(input); break;
  }
  return 0;
}
