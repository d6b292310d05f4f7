// The files the VM side keeps on disk besides its registry: the image
// directory with the VMs' disk images and the ISO directory with the
// installation media (config::vm's vm_image_dir and vm_iso_dir).
//
// Free functions without state or locks; they run on the calling thread (the
// web server's). A failing status query (other than "does not exist"), and a
// directory that cannot be opened or read while listing or measuring, throw
// std::filesystem::filesystem_error to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vm {

// Byte counts of the two directories together.
struct storage_usage_t {
  // Capacity and free space (all free blocks, the superuser's reserve
  // included) of the file systems that hold them, each file system once.
  std::uint64_t total_bytes = 0;
  // Sizes of the regular files below them (links to files count with their
  // target's size), each file once even where one directory lies inside the
  // other.
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
};

// One installation medium of the ISO directory.
struct iso_info_t {
  std::string filename;  // the name with its extension
  std::string path;      // the directory joined with the name
  std::uint64_t size_bytes = 0;  // of the target when the entry is a link
  std::string label;     // shown to people; the file name
};

// True when both directories exist afterwards, whatever their type; each
// missing one is made with its parents. The first that cannot be made is
// logged ("Failed to create directory: ") and the second is not tried.
bool create_directory(const std::string &image_dir, const std::string &iso_dir);

// Makes a qcow2 image of `size_bytes` at `path` with qemu-img (found on
// PATH, run without a shell through the command runner). False, and nothing
// changed, when something already exists at the path ("Qcow2 image already
// exists: "); false when qemu-img does not exit 0 in time or leaves no file,
// and then whatever it left at the path is removed. Every run is logged
// ("qemu-img create: " and its output).
bool create_disk_image(const std::string &path, std::uint64_t size_bytes);

// The regular files (or links to them) directly in the directory whose
// extension is exactly ".iso" or ".ISO", in directory order; empty when the
// directory does not exist.
std::vector<iso_info_t> list_isos(const std::string &iso_dir);

// Measures both directories (a missing one adds nothing). Subdirectories are
// walked; links to directories are not followed.
storage_usage_t storage_usage(const std::string &image_dir, const std::string &iso_dir);

// Removes the entry at the path (a link itself, not its target). A path
// where nothing is counts as removed. False, logged ("Failed to delete ISO:
// "), when the removal fails. The caller checks that the path is one of the
// library's.
bool delete_iso(const std::string &path);

} // namespace vm
