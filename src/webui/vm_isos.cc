#include "src/webui/vm_isos.h"

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/linux/process.h"
#include "src/vm/storage.h"
#include "src/webui/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

namespace confighttp {

namespace fs = std::filesystem;
using platf::unique_fd_t;

namespace {

const std::string invalid_name = "Invalid filename (must be a plain .iso/.img name)";

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

[[noreturn]] void throw_file_error(const char *what, const fs::path &path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

const std::string &iso_dir() { return config::vm.vm_iso_dir; }

// ".debian.iso.part" for debian.iso: hidden, and no ISO by its extension.
std::string part_name(const std::string &name) { return "." + name + ".part"; }

// The ISO directory, made with its parents when nothing is there; the
// refusal otherwise.
std::optional<nlohmann::json> ensure_iso_directory() {
  std::error_code ec;
  if (fs::exists(iso_dir(), ec)) {
    return std::nullopt;
  }
  fs::create_directories(iso_dir(), ec);
  if (ec) {
    return vm_failure("ISO directory is not writable: " + iso_dir() + " (" + ec.message() + ")");
  }
  return std::nullopt;
}

// The ISO directory opened for the calls relative to it.
unique_fd_t open_iso_directory() {
  unique_fd_t dir(::open(iso_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    throw_file_error("cannot open directory", iso_dir(), errno);
  }
  return dir;
}

// The entry NAME directly in the ISO directory when the containment test
// admits it: NAME resolved (links followed) lies strictly inside the resolved
// directory. Nothing when it lies elsewhere or cannot be resolved.
std::optional<fs::path> contained_entry(const std::string &name) {
  std::error_code ec;
  const auto dir = fs::weakly_canonical(iso_dir(), ec);
  if (ec || dir.empty()) {
    return std::nullopt;
  }
  auto entry = dir / name;
  const auto resolved = fs::weakly_canonical(entry, ec);
  if (ec || resolved == dir || !path_within(resolved, dir)) {
    return std::nullopt;
  }
  return entry;
}

// The size of the regular file at the path, not following a link there;
// nothing when there is none.
std::optional<std::uint64_t> regular_size(const fs::path &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    throw_file_error("cannot get file status", path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Writes the bytes at the offset. Their space is reserved first where the
// file system can, so that a full disk fails here rather than at a flush
// after the answer. On failure the file is cut back to the size it had, so
// the status query never counts bytes that did not arrive. The system's
// words on failure.
std::optional<std::string> write_at(int fd, std::uint64_t offset, std::string_view data) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    return system_text(errno);
  }
  int error = 0;
  if (!data.empty() && ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(data.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    error = errno;
  }
  for (std::size_t done = 0; error == 0 && done < data.size();) {
    const auto piece = std::min<std::size_t>(data.size() - done, std::size_t{1} << 30);
    const auto n = ::pwrite(fd, data.data() + done, piece, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    } else if (n == 0) {
      error = EIO;
    }
  }
  if (error == 0) {
    return std::nullopt;
  }
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_size > before.st_size) {
    (void) ::ftruncate(fd, before.st_size);
  }
  return system_text(error);
}

// Closes the descriptor; a failing close (a late write error) is reported.
std::optional<std::string> close_checked(unique_fd_t &fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return system_text(errno);
  }
  return std::nullopt;
}

// The part file for a chunk. A fresh upload (offset 0) removes whatever held
// the name and creates the file anew; a later chunk opens the existing part
// file, which must be a regular file. A link is never followed, and opening
// never waits (a FIFO planted there refuses at once).
unique_fd_t open_part_file(int dir, const std::string &part, bool fresh) {
  if (fresh) {
    if (::unlinkat(dir, part.c_str(), 0) != 0 && errno != ENOENT) {
      return {};
    }
    return unique_fd_t(::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  }
  unique_fd_t fd(::openat(dir, part.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
  }
  return fd;
}

// The bytes in a new hidden file beside the target, flushed, then renamed
// over it: the old file stays whole until the new one is complete.
std::optional<std::string> replace_file(const fs::path &target, std::string_view data) {
  std::string temp = (target.parent_path() / ".iso-upload-XXXXXX").string();
  unique_fd_t fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    return system_text(errno);
  }
  auto error = write_at(fd.get(), 0, data);
  if (!error && (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0)) {
    error = system_text(errno);
  }
  if (!error) {
    error = close_checked(fd);
  }
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) {
    error = system_text(errno);
  }
  if (error) {
    ::unlink(temp.c_str());
  }
  return error;
}

// The part file flushed and renamed to the final name (replacing a file of
// that name).
std::optional<std::string> finish_upload(int dir, const std::string &part, const std::string &name) {
  unique_fd_t fd(::openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    return system_text(errno);
  }
  if (auto error = close_checked(fd)) {
    return error;
  }
  if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0) {
    return system_text(errno);
  }
  (void) ::fsync(dir);  // the rename is done; a directory that cannot be flushed changes nothing of it
  return std::nullopt;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

} // namespace

bool valid_iso_filename(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.size() <= 4) {
    return false;
  }
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  const auto extension = lowered(name.substr(name.size() - 4));
  return extension == ".iso" || extension == ".img";
}

multipart_file_t multipart_file(std::string_view content_type, std::string_view body) {
  using outcome_e = multipart_file_t::outcome_e;
  constexpr std::string_view key = "boundary=";
  const auto at = content_type.find(key);
  if (at == std::string_view::npos) {
    return {outcome_e::no_boundary};
  }
  // Quotes and parameters after the boundary stay part of it, as they stand.
  const std::string delimiter = "--" + std::string(content_type.substr(at + key.size()));
  auto p = body.find(delimiter);
  if (p == std::string_view::npos) {
    return {outcome_e::no_file};
  }
  constexpr std::string_view filename_key = "filename=\"";
  std::string_view name;
  for (;;) {
    const auto head_end = body.find("\r\n\r\n", p);
    if (head_end == std::string_view::npos) {
      break;
    }
    const auto head = body.substr(p, head_end - p);
    if (const auto quote = head.find(filename_key); quote != std::string_view::npos) {
      const auto start = quote + filename_key.size();
      if (const auto close = head.find('"', start); close != std::string_view::npos) {
        name = head.substr(start, close - start);
      }
    }
    const auto data_start = head_end + 4;
    const auto next = body.find(delimiter, data_start);
    if (next == std::string_view::npos) {
      break;
    }
    auto data = body.substr(data_start, next - data_start);
    if (data.empty() || name.empty()) {
      p = next;
      continue;
    }
    // The line break before a delimiter belongs to the delimiter.
    if (data.size() >= 2 && data[data.size() - 2] == '\r') {
      data.remove_suffix(2);
    }
    if (data.empty()) {
      break;
    }
    return {outcome_e::file, name, data};
  }
  return {outcome_e::no_file};
}

std::optional<std::uint64_t> upload_offset(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (most - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  if (digits == 0) {
    return std::nullopt;
  }
  return value;
}

void api_vms_isos(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [] {
    auto isos = nlohmann::json::array();
    for (const auto &iso : vm::list_isos(iso_dir())) {
      isos.push_back({{"filename", iso.filename}, {"size_bytes", iso.size_bytes}, {"label", iso.label}});
    }
    return vm_success({{"isos", std::move(isos)}});
  });
}

void api_vms_storage(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [] {
    const auto usage = vm::storage_usage(config::vm.vm_image_dir, iso_dir());
    return vm_success(
      {{"total_bytes", usage.total_bytes}, {"used_bytes", usage.used_bytes}, {"free_bytes", usage.free_bytes}});
  });
}

void api_vms_iso_delete(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] {
    // The browser sends the name percent-encoded (a blank as %20); a "/"
    // that decoding brings in fails the name rule.
    const auto name = http_server::percent_decode(request->path_match().at(1), false);
    if (!valid_iso_filename(name)) {
      return vm_failure(invalid_name);
    }
    // The named entry goes, not the file a link there points to: what was
    // listed and confirmed is what is removed.
    const auto entry = contained_entry(name);
    if (!entry) {
      return vm_failure("Invalid ISO path");
    }
    if (!vm::delete_iso(entry->string())) {
      return vm_failure("Failed to delete ISO");
    }
    return vm_success();
  });
}

void api_vms_iso_upload(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] {
    const auto *content_type = request->find_header("content-type");
    const auto file = multipart_file(content_type ? *content_type : std::string(), request->content());
    if (file.outcome == multipart_file_t::outcome_e::no_boundary) {
      return vm_failure("Missing multipart boundary");
    }
    if (file.outcome == multipart_file_t::outcome_e::no_file) {
      return vm_failure("No file uploaded");
    }
    const std::string name(file.filename);
    if (!valid_iso_filename(name)) {
      return vm_failure(invalid_name);
    }
    if (auto refused = ensure_iso_directory()) {
      return *refused;
    }
    const auto target = contained_entry(name);
    if (!target) {
      return vm_failure("Invalid filename");
    }
    if (const auto error = replace_file(*target, file.data)) {
      BOOST_LOG(logging::error) << "ISO upload failed: " << target->string() << ": " << *error;
      return vm_failure("Failed to write file: " + *error, {{"filename", name}, {"size_bytes", 0}});
    }
    return vm_success({{"filename", name}, {"size_bytes", file.data.size()}});
  });
}

void api_vms_iso_upload_chunk(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] {
    const auto name = vm_query_value(*request, "filename");
    const auto offset_text = vm_query_value(*request, "offset");
    if (!name || !offset_text) {
      return vm_failure("Missing filename or offset");
    }
    if (!valid_iso_filename(*name)) {
      return vm_failure(invalid_name);
    }
    const auto &chunk = request->content();
    const auto offset = upload_offset(*offset_text);
    // A file offset is signed 64 bits: no chunk may end beyond it.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (!offset || *offset > largest - chunk.size()) {
      return vm_failure("Invalid offset");
    }
    if (auto refused = ensure_iso_directory()) {
      return *refused;
    }
    const auto dir = open_iso_directory();
    auto part = open_part_file(dir.get(), part_name(*name), *offset == 0);
    if (!part) {
      return vm_failure("Cannot open upload temp file (check ISO directory permissions)");
    }
    auto error = write_at(part.get(), *offset, chunk);
    if (!error) {
      error = close_checked(part);
    }
    if (error) {
      return vm_failure("Failed to write upload chunk: " + *error);
    }
    return vm_success({{"received", *offset + chunk.size()}});
  });
}

void api_vms_iso_upload_status(response_ptr response, request_ptr request) {
  serve_vm_request(
    response, request,
    [&] {
      std::uint64_t received = 0;
      if (const auto name = vm_query_value(*request, "filename"); name && valid_iso_filename(*name)) {
        received = regular_size(fs::path(iso_dir()) / part_name(*name)).value_or(0);
      }
      return vm_success({{"received", received}});
    },
    vm_log_e::quiet);
}

void api_vms_iso_upload_complete(response_ptr response, request_ptr request) {
  serve_vm_request(response, request, [&] {
    const auto body = vm_request_json(*request);
    const auto name = body.value("filename", std::string());
    if (!valid_iso_filename(name)) {
      return vm_failure(invalid_name);
    }
    const auto part = part_name(name);
    if (!regular_size(fs::path(iso_dir()) / part)) {
      return vm_failure("No upload in progress for " + name);
    }
    const auto dir = open_iso_directory();
    if (const auto error = finish_upload(dir.get(), part, name)) {
      return vm_failure("Failed to finalize upload: " + *error);
    }
    return vm_success({{"filename", name}, {"size_bytes", regular_size(fs::path(iso_dir()) / name).value_or(0)}});
  });
}

} // namespace confighttp
