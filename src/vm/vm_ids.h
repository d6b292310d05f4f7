// The VM id registry file (/var/lib/vantorel/vm_ids.json): one JSON object
// with "map" (VM id in decimal -> libvirt domain name) and "next_id".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vm {

struct vm_ids_t {
  std::map<std::int32_t, std::string> names;
  std::int32_t next_id = 0;                   // greater than every id read
  std::string error;                          // why reading stopped; entries before it stay
};

// Reads the file's text: members in any order, extra members ignored, map
// values that are not text skipped, negative ids skipped; a map member name
// reads as a decimal integer (leading sign and blanks, trailing text ignored).
// The first unreadable part ends the reading with `error` set.
vm_ids_t parse_vm_ids(std::string_view text);

// The file's text: two-space indentation, members of every object in
// lexicographic order of their names ("10" before "2"), no final newline.
std::string vm_ids_text(const std::map<std::int32_t, std::string> &names, std::int32_t next_id);

} // namespace vm
