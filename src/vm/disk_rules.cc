/*
 * Decides whether a new disk fits, which file a domain definition names as its system disk, and
 * whether a disk file may be deleted. Deletion passes through keep_reason, whose text is both the
 * verdict and the logged explanation. The functions keep no state between calls and report failure
 * through their return values.
 */
#include "src/vm/disk_rules.h"

#include "src/core/logging.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace vm {

namespace {

// `path` is `dir` or lies below it (both canonical).
bool inside(const fs::path &path, const fs::path &dir) {
  // Whole components are compared, not characters: below /vm/images, /vm/images/a.qcow2 passes,
  // while /vm/images2/a.qcow2 fails at images2. The last test asks for at least one component
  // beyond the directory.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) {
      return false;
    }
  }
  return p != path.end();
}

// Why the disk must stay; empty when it may go.
std::string keep_reason(const fs::path &disk, const std::string &image_dir) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link is recognised here, before canonical()
  // resolves it away.
  const auto status = fs::symlink_status(disk, ec);
  if (ec || !fs::exists(status)) {
    return "it does not exist";
  }
  if (fs::is_symlink(status)) {
    return "it is a link";
  }
  if (!fs::is_regular_file(status)) {
    return "it is not a regular file";
  }
  const auto file = fs::canonical(disk, ec);
  if (ec) {
    return "its path cannot be resolved: " + ec.message();
  }
  const auto dir = image_dir.empty() ? fs::path() : fs::canonical(image_dir, ec);
  // An empty directory has to stop here, because inside() would find nothing to compare and accept
  // any file.
  if (dir.empty() || ec) {
    return "the image directory '" + image_dir + "' cannot be resolved";
  }
  if (!inside(file, dir)) {
    return "it lies outside the image directory " + dir.string();
  }
  return {};
}

} // namespace

std::string free_space_failure(std::uint64_t available, std::int32_t disk_size_gb) {
  // Zero and negative sizes need 0 bytes and fit. 64 GB needs 64,000,000,000 bytes, and exactly
  // that much free space is enough.
  const auto needed = static_cast<std::uint64_t>(disk_size_gb > 0 ? disk_size_gb : 0) * 1'000'000'000ULL;
  if (available < needed) {
    return "Not enough free disk space for a " + std::to_string(disk_size_gb) + " GB disk";
  }
  return {};
}

std::string system_disk_file(const std::string &domain_xml) {
  pt::ptree tree;
  try {
    std::istringstream in(domain_xml);
    pt::read_xml(in, tree);
  } catch (const pt::ptree_error &) {
    return {};
  }
  const auto devices = tree.get_child_optional("domain.devices");
  if (!devices) {
    return {};
  }
  for (const auto &[tag, disk] : *devices) {
    if (tag == "disk" && disk.get("<xmlattr>.device", "") == "disk") {
      // The first match ends the search, even if its source has no file attribute and the result
      // is empty.
      return disk.get("source.<xmlattr>.file", "");
    }
  }
  return {};
}

bool remove_disk_in(const std::string &disk, const std::string &image_dir) {
  if (const auto reason = keep_reason(disk, image_dir); !reason.empty()) {
    BOOST_LOG(logging::warning) << "Kept disk " << disk << ": " << reason;
    return false;
  }
  std::error_code ec;
  // A link put in its place meanwhile is removed itself, never its target.
  if (!fs::remove(disk, ec) || ec) {
    BOOST_LOG(logging::warning) << "Could not delete disk " << disk << ": " << (ec ? ec.message() : "already gone");
    return false;
  }
  BOOST_LOG(logging::info) << "Deleted disk: " << disk;
  return true;
}

} // namespace vm
