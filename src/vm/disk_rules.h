// Which disk a domain's deletion may remove, and whether a new disk fits.
#pragma once

#include <cstdint>
#include <string>

namespace vm {

// Why a disk of `disk_size_gb` decimal gigabytes (10^9 bytes) does not fit
// in `available` bytes; empty when it fits.
std::string free_space_failure(std::uint64_t available, std::int32_t disk_size_gb);

// The source file of the definition's first disk with device='disk' (the
// system disk); empty when there is none or the XML cannot be read.
std::string system_disk_file(const std::string &domain_xml);

// Removes `disk` only when it is a regular file, not reached through a link,
// whose canonical path lies inside the canonical `image_dir` ("Deleted disk: "
// logged). Anything else stays, with a warning that says why. True when removed.
bool remove_disk_in(const std::string &disk, const std::string &image_dir);

} // namespace vm
