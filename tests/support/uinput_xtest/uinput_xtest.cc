// Preloaded into the host where the machine has no /dev/uinput: opening
// "/dev/uinput" yields one end of a socket pair, the uinput requests on it
// (UI_ABS_SETUP, UI_DEV_SETUP, UI_DEV_CREATE, UI_DEV_DESTROY) are answered as
// the kernel would, and each virtual device the host makes on it gets a
// reader on the other end that plays the part of the X server's evdev
// driver, replaying the device's frames through XTEST on the host's
// $DISPLAY. Every other path and descriptor goes to the real functions.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/uinput_xtest/x_replay.h"

namespace {

constexpr const char *uinput_path = "/dev/uinput";

template <class F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A descriptor closed once its owner goes.
class unique_fd_t {
public:
  explicit unique_fd_t(int fd = -1) : fd_(fd) {}
  unique_fd_t(const unique_fd_t &) = delete;
  unique_fd_t &operator=(const unique_fd_t &) = delete;
  ~unique_fd_t() {
    if (fd_ >= 0) real<int (*)(int)>("close")(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// One device the host made on our socket pair; the reader thread owns the
// other end and ends on its EOF.
class device_t {
public:
  device_t(int host_fd, int peer_fd, xtest::device_info_t info)
      : host_fd_(host_fd), peer_(peer_fd), reader_([this, info = std::move(info)] { read_frames(info); }) {}
  ~device_t() {
    // What a real destroy does: the device stops reading. The reader drains
    // what was written before, sees EOF and ends; the host closes its end.
    shutdown(host_fd_, SHUT_RDWR);
    reader_.join();
  }
  int host_fd() const { return host_fd_; }

private:
  void read_frames(const xtest::device_info_t &info) {
    xtest::replayer_t replayer(info);
    std::vector<unsigned char> buffer(65536);
    for (;;) {
      const ssize_t n = recv(peer_.get(), buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      replayer.feed(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  int host_fd_;
  unique_fd_t peer_;
  std::thread reader_;
};

// Never destroyed: the host destroys its devices from its own exit handlers,
// which may run after this library's static destructors.
struct registry_t {
  std::mutex mutex;
  // Host end -> our end and what the host described so far, before the
  // device is made.
  struct pending_t {
    int peer = -1;
    xtest::device_info_t info;
  };
  std::map<int, pending_t> pending;
  std::map<int, std::unique_ptr<device_t>> devices;  // by the host's end
};

registry_t &registry() {
  static auto *r = new registry_t;
  return *r;
}

int open_uinput() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) return -1;
  std::lock_guard lock(registry().mutex);
  registry().pending[pair[0]] = {pair[1], {}};
  return pair[0];
}

bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int failed(int err) {
  errno = err;
  return -1;
}

// A uinput request on one of our descriptors, as the kernel answers it.
int uinput_request(int fd, unsigned long request, void *arg) {
  std::unique_ptr<device_t> gone;  // destroyed outside the lock: its reader drains first
  std::lock_guard lock(registry().mutex);
  auto &r = registry();
  if (const auto it = r.devices.find(fd); it != r.devices.end()) {
    if (request != UI_DEV_DESTROY) return failed(EINVAL);  // no sysfs node, no force feedback here
    gone = std::move(it->second);
    r.devices.erase(it);
    return 0;
  }
  const auto it = r.pending.find(fd);
  if (request == UI_ABS_SETUP) {
    const auto *setup = static_cast<const uinput_abs_setup *>(arg);
    if (setup->code < it->second.info.abs.size()) {
      it->second.info.abs[setup->code] = {setup->absinfo.minimum, setup->absinfo.maximum, true};
    }
  } else if (request == UI_DEV_SETUP) {
    const auto *setup = static_cast<const uinput_setup *>(arg);
    it->second.info.name.assign(setup->name, strnlen(setup->name, sizeof setup->name));
  } else if (request == UI_DEV_CREATE) {
    try {
      r.devices[fd] = std::make_unique<device_t>(fd, it->second.peer, it->second.info);
    } catch (const std::exception &) {
      return failed(ENOMEM);  // no exception may leave for the host's C caller
    }
    r.pending.erase(it);
  } else if (request == UI_DEV_DESTROY) {
    return failed(EINVAL);
  }
  return 0;  // the capability bits: every code is taken
}

bool ours(int fd) {
  std::lock_guard lock(registry().mutex);
  return registry().pending.contains(fd) || registry().devices.contains(fd);
}

// The host lets go of a descriptor: its number may soon name another file.
void forget(int fd) {
  std::unique_ptr<device_t> gone;
  std::lock_guard lock(registry().mutex);
  auto &r = registry();
  if (const auto it = r.pending.find(fd); it != r.pending.end()) {
    real<int (*)(int)>("close")(it->second.peer);
    r.pending.erase(it);
  } else if (const auto device = r.devices.find(fd); device != r.devices.end()) {
    gone = std::move(device->second);
    r.devices.erase(device);
  }
}

} // namespace

extern "C" {

// open, openat and their 64-bit and fortified twins all lead here; the mode
// is read only when the flags say one was passed.
#define VT_READ_MODE(flags)                \
  mode_t mode = 0;                         \
  if (takes_mode(flags)) {                 \
    va_list args;                          \
    va_start(args, flags);                 \
    mode = va_arg(args, mode_t);           \
    va_end(args);                          \
  }

#define VT_OPEN_VARIANT(fn, ...)                                       \
  if (std::strcmp(path, uinput_path) == 0) return open_uinput();       \
  static const auto next = real<decltype(&fn)>(#fn);                   \
  return next(__VA_ARGS__);

int open(const char *path, int flags, ...) {
  VT_READ_MODE(flags)
  VT_OPEN_VARIANT(open, path, flags, mode)
}

int open64(const char *path, int flags, ...) {
  VT_READ_MODE(flags)
  VT_OPEN_VARIANT(open64, path, flags, mode)
}

int openat(int dirfd, const char *path, int flags, ...) {
  VT_READ_MODE(flags)
  VT_OPEN_VARIANT(openat, dirfd, path, flags, mode)
}

int openat64(int dirfd, const char *path, int flags, ...) {
  VT_READ_MODE(flags)
  VT_OPEN_VARIANT(openat64, dirfd, path, flags, mode)
}

int __open_2(const char *path, int flags);
int __open_2(const char *path, int flags) {
  VT_OPEN_VARIANT(__open_2, path, flags)
}

int __open64_2(const char *path, int flags);
int __open64_2(const char *path, int flags) {
  VT_OPEN_VARIANT(__open64_2, path, flags)
}

int close(int fd) {
  forget(fd);
  static const auto next = real<int (*)(int)>("close");
  return next(fd);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  if (ours(fd)) {
    return uinput_request(fd, request, arg);
  }
  static const auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
  return next(fd, request, arg);
}

} // extern "C"
