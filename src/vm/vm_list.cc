// The VM id registry (its file and the ids given out) and the VM list.
#include "src/vm/vm_manager.h"

#include "src/core/logging.h"
#include "src/crypto/crypto.h"
#include "src/vm/hostdev.h"
#include "src/vm/libvirt_util.h"
#include "src/vm/seams.h"
#include "src/vm/vm_ids.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace vm {

namespace {

std::string registry_dir() {
  return seams::host_path("/var/lib/vantorel");
}

// Writes the whole text and makes it durable before the caller renames it.
bool write_durably(const std::string &path, const std::string &text) {
  // O_TRUNC clears what an interrupted earlier save may have left under this name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = true;
  // write() may take only part of the text, so the loop goes on from `done`. An interrupted call
  // is repeated, and a call that writes nothing counts as a failure.
  for (std::size_t done = 0; ok && done < text.size();) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = n > 0;
    done += ok ? static_cast<std::size_t>(n) : 0;
  }
  ok = ok && ::fsync(fd) == 0;
  // close() stands first so that the descriptor is closed even after a failure; an error from it
  // fails the write too.
  return ::close(fd) == 0 && ok;
}

// A rename is durable only once its directory is synced. This is best effort: a failure is not
// reported, as the new file is already in place.
void sync_directory(const std::string &dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Reads the leading number and ignores what follows: "5900x" gives 5900 and "-1" gives -1. Empty
// text, a leading blank or plus sign, and a number too large for int give nothing.
std::optional<int> decimal(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return value;
}

// The text of an attribute value written with apostrophes, from `from` on.
std::optional<std::string_view> attribute_after(std::string_view xml, std::size_t from, std::string_view opener) {
  // `opener` includes the opening apostrophe: " port='" on " port='5900'" gives 5900. The result
  // is a view into `xml` and must not outlive it.
  const auto start = xml.find(opener, from);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const auto value = start + opener.size();
  const auto quote = xml.find('\'', value);
  if (quote == std::string_view::npos) {
    return std::nullopt;
  }
  return xml.substr(value, quote - value);
}

// The target device of the first file-backed disk: "vda" unless the XML says.
std::string system_disk_target(std::string_view xml) {
  auto disk = xml.find("<disk type='file' device='disk'>");
  if (disk == std::string_view::npos) {
    disk = xml.find("<disk type='file' device='disk'");
  }
  if (disk == std::string_view::npos) {
    return "vda";
  }
  // Without a closing tag the search range runs to the end of the text. A target beyond the range
  // belongs to another device, so the default name is used instead.
  const auto end = std::min(xml.find("</disk>", disk), xml.size());
  const auto target = xml.find("<target dev='", disk);
  if (target == std::string_view::npos || target > end) {
    return "vda";
  }
  const auto value = attribute_after(xml, target, "<target dev='");
  return value ? std::string(*value) : std::string("vda");
}

// The vcpu element's count, for a stopped domain whose information has none.
std::optional<int> vcpu_count(std::string_view xml) {
  // The tag is searched without its ">" because it may carry attributes: "<vcpu
  // placement='static'>4</vcpu>" gives 4.
  const auto element = xml.find("<vcpu");
  if (element == std::string_view::npos) {
    return std::nullopt;
  }
  const auto open_end = xml.find('>', element);
  const auto close = xml.find("</vcpu>", element);
  if (open_end == std::string_view::npos || close == std::string_view::npos || close < open_end) {
    return std::nullopt;
  }
  return decimal(xml.substr(open_end + 1, close - open_end - 1));
}

// Caps large values at INT32_MAX, where a plain cast could turn them negative.
std::int32_t clamp32(unsigned long long value) {
  return static_cast<std::int32_t>(std::min<unsigned long long>(value, INT32_MAX));
}

} // namespace

std::string vm_ids_path() {
  return registry_dir() + "/vm_ids.json";
}

// Turns 32 random bytes into 64 lowercase hex digits. An empty result means failure, so callers
// must check for it before using the token. An empty `random_bytes` function selects the crypto
// generator.
std::string generate_token_hex(const std::function<std::string(std::size_t)> &random_bytes) {
  std::string bytes;
  try {
    bytes = random_bytes ? random_bytes(32) : crypto::random_bytes(32);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::error) << "No token: the random generator failed: " << e.what();
    return {};
  }
  if (bytes.size() != 32) {
    BOOST_LOG(logging::error) << "No token: the random generator gave " << bytes.size() << " of 32 bytes";
    return {};
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  // The bytes are taken as unsigned because a negative char would index outside `digits`. Byte
  // 0xa7 becomes "a7".
  for (const unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}

// ---- id registry ----------------------------------------------------------

void VmManager::load_vm_ids() {
  // Reads the file at most once per manager; afterwards the registry in memory is what counts. A
  // file that can't be opened leaves that registry as it is.
  if (ids_loaded_) {
    return;
  }
  ids_loaded_ = true;  // a failed load counts as done
  const auto path = vm_ids_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto ids = parse_vm_ids(text.str());
  // Entries read before an error are taken over as well, so their ids stay reserved. A name
  // already in memory wins over the file's, and next_id_ can only rise.
  for (const auto &[id, name] : ids.names) {
    domain_names_.try_emplace(id, name);
  }
  next_id_ = std::max(next_id_, ids.next_id);
  if (!ids.error.empty()) {
    BOOST_LOG(logging::warning) << "Failed to parse " << path << ": " << ids.error;
    // Set before the move is tried: if the move fails, the flag stays and save_vm_ids tries again
    // before it writes.
    registry_unreadable_ = true;
    move_unreadable_registry_aside();
  }
}

// Returns true when a save may write to the path: the file was readable, has been moved aside or
// no longer exists.
bool VmManager::move_unreadable_registry_aside() {
  if (!registry_unreadable_) {
    return true;
  }
  const auto path = vm_ids_path(), aside = path + ".corrupt";
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    BOOST_LOG(logging::error) << "Cannot move the unreadable " << path << " aside to " << aside << ": "
                              << ec.message();
    return false;
  }
  if (!ec) {
    BOOST_LOG(logging::error) << "Moved the unreadable " << path << " aside to " << aside
                              << "; no VM id read from it is given out again";
  }
  registry_unreadable_ = false;
  return true;
}

// Writes a temporary file in full, then renames it over the registry, so a crash leaves either the
// old file or the new one, never half of one. The temporary file lies in the same directory
// because a rename can't cross file systems.
bool VmManager::save_vm_ids() {
  const auto path = vm_ids_path(), dir = registry_dir();
  if (!move_unreadable_registry_aside()) {
    BOOST_LOG(logging::error) << "Not overwriting the unreadable " << path << " (check " << dir << " permissions)";
    return false;
  }
  const std::map<std::int32_t, std::string> sorted(domain_names_.begin(), domain_names_.end());
  const auto text = vm_ids_text(sorted, next_id_);

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    BOOST_LOG(logging::error) << "Cannot create " << dir << ": " << ec.message();
    return false;
  }
  const auto temporary = path + ".tmp";
  if (!write_durably(temporary, text)) {
    BOOST_LOG(logging::error) << "Failed to write " << temporary << " (check /var/lib/vantorel permissions)";
    return false;
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    BOOST_LOG(logging::error) << "Failed to persist " << path << ": " << ec.message()
                              << " (check /var/lib/vantorel permissions)";
    return false;
  }
  sync_directory(dir);
  return true;
}

// Returns the id already mapped to the name, or gives out the next one and saves at once. The
// registry is loaded first; otherwise a new id could collide with one in the file.
std::int32_t VmManager::id_for_domain(const std::string &name) {
  load_vm_ids();
  for (const auto &[id, mapped] : domain_names_) {
    if (mapped == name) {
      return id;
    }
  }
  const std::int32_t id = next_id_++;
  domain_names_[id] = name;
  save_vm_ids();  // a failure keeps the id in memory; it was logged
  return id;
}

// ---- the VM list ------------------------------------------------------------

std::vector<vm_info_t> VmManager::list_vms() {
  vt_sync::lock_t lock(state_lock_);
  return collect_vms();  // empty when no connection can be opened
}

// Takes no lock itself; list_vms holds state_lock_ around the call.
std::vector<vm_info_t> VmManager::collect_vms() {
  if (!ensure_connection()) {
    return {};
  }
  load_vm_ids();
  // Running domains first, then the defined ones, in libvirt's order.
  std::vector<std::string> seen;
  if (const int count = virConnectNumOfDomains(conn_.get()); count > 0) {
    std::vector<int> ids(static_cast<std::size_t>(count));
    // Domains can start or stop between the count and the listing, so the loop goes by the number
    // listed. A failure gives -1 and the loop doesn't run.
    const int listed = virConnectListDomains(conn_.get(), ids.data(), count);
    for (int i = 0; i < listed; ++i) {
      // A domain that has stopped since the listing has no such id any more and is skipped.
      const domain_ptr domain(virDomainLookupByID(conn_.get(), ids[static_cast<std::size_t>(i)]));
      if (const char *name = domain ? virDomainGetName(domain.get()) : nullptr) {
        seen.emplace_back(name);
      }
    }
  }
  if (const int count = virConnectNumOfDefinedDomains(conn_.get()); count > 0) {
    // Stopped domains have no libvirt id, so they are listed by name. libvirt allocates each name
    // and the caller must free it.
    std::vector<char *> names(static_cast<std::size_t>(count), nullptr);
    const int listed = virConnectListDefinedDomains(conn_.get(), names.data(), count);
    for (int i = 0; i < listed; ++i) {
      seen.emplace_back(names[static_cast<std::size_t>(i)]);
      std::free(names[static_cast<std::size_t>(i)]);
    }
  }
  std::set<std::string> known;
  for (const auto &[id, name] : domain_names_) {
    known.insert(name);
  }
  for (const auto &name : seen) {
    // Only a name new to the set reaches id_for_domain, which writes the file for each new id. A
    // domain that stopped between the two listings is in `seen` twice but is handled once.
    if (known.insert(name).second) {
      id_for_domain(name);
    }
  }

  // In id order: the consumers rely on no order, a reader of the log does.
  const std::map<std::int32_t, std::string> entries(domain_names_.begin(), domain_names_.end());
  std::vector<vm_info_t> list;
  list.reserve(entries.size());
  // The list covers every registered name, including one that libvirt no longer knows; describe_vm
  // then fills in only its id and name.
  for (const auto &[id, name] : entries) {
    list.push_back(describe_vm(id, name));
  }
  return list;
}

// Each query fills its own fields, and one that fails leaves them at their defaults without ending
// the others, except that missing XML ends the description early.
vm_info_t VmManager::describe_vm(std::int32_t vm_id, const std::string &name) {
  vm_info_t info;
  info.vm_id = vm_id;
  info.name = name;
  const domain_ptr domain(virDomainLookupByName(conn_.get(), name.c_str()));
  if (!domain) {
    return info;
  }
  char uuid[VIR_UUID_STRING_BUFLEN] = {};
  if (virDomainGetUUIDString(domain.get(), uuid) == 0) {
    info.uuid = uuid;
  }
  virDomainInfo state{};
  if (virDomainGetInfo(domain.get(), &state) == 0) {
    info.cpu_cores = clamp32(state.nrVirtCpu);
    // libvirt gives memory in KiB: 8388608 / 1024 = 8192 MB.
    info.ram_mb = clamp32(state.maxMem / 1024);
    info.state = listed_state_from_libvirt(state.state);
  }
  // Whether the stored definition holds the GPU: what the domain gets on
  // its next start, whatever it runs with now.
  if (const auto stored = domain_xml(domain.get(), VIR_DOMAIN_XML_INACTIVE); !stored.empty()) {
    const auto match = parse_hostdev_addresses(stored, gpu_pci_id_);
    // gpu_attached means something only when gpu_state_known is true; a definition that can't be
    // parsed leaves it false.
    info.gpu_state_known = match.parsed;
    info.gpu_attached = match.parsed && match.found;
  }

  const auto xml = domain_xml(domain.get(), 0);
  if (xml.empty()) {
    return info;
  }
  virDomainBlockInfo block{};
  if (virDomainGetBlockInfo(domain.get(), system_disk_target(xml).c_str(), &block, 0) == 0) {
    // The shift turns bytes into whole GiB, rounded down: 42949672960 gives 40, and anything below
    // 1 GiB gives 0.
    info.disk_size_gb = clamp32(block.capacity >> 30);
    info.disk_used_gb = clamp32(block.allocation >> 30);
  }
  // Needs the state and the count set from virDomainGetInfo above; a count of 1 or more is kept.
  if (info.state == vm_state_e::stopped && info.cpu_cores < 1) {
    if (const auto count = vcpu_count(xml)) {
      info.cpu_cores = *count;
    }
  }
  // Starting at the VNC type keeps the port of an earlier graphics element from being taken.
  if (const auto vnc = xml.find("type='vnc'"); vnc != std::string::npos) {
    // With the blank, "port='" is not read out of "autoport='".
    if (const auto port = attribute_after(xml, vnc, " port='")) {
      // libvirt writes port='-1' while an automatic port is not yet assigned, so text that is no
      // number gets the same value.
      info.vnc_port = decimal(*port).value_or(-1);
    }
    if (const auto listen = attribute_after(xml, vnc, " listen='")) {
      info.vnc_address = std::string(*listen);
    }
  }
  return info;
}

} // namespace vm
