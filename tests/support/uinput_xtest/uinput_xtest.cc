// Preloaded into the host where the machine has no /dev/uinput: opening
// "/dev/uinput" yields one end of a socket pair, and each virtual device the
// host makes on it gets a reader on the other end that plays the part of the
// X server's evdev driver, replaying the device's frames through XTEST on the
// host's $DISPLAY. Every other path and descriptor goes to the real
// functions.
#include <dlfcn.h>
#include <fcntl.h>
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

extern "C" {
struct libevdev;
struct libevdev_uinput;
const char *libevdev_get_name(const libevdev *dev);
int libevdev_has_event_code(const libevdev *dev, unsigned int type, unsigned int code);
int libevdev_get_abs_minimum(const libevdev *dev, unsigned int code);
int libevdev_get_abs_maximum(const libevdev *dev, unsigned int code);
}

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
    if (fd_ >= 0) close(fd_);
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
  std::map<int, int> pending;  // host end -> our end, opened but no device yet
  std::set<device_t *> devices;
};

registry_t &registry() {
  static auto *r = new registry_t;
  return *r;
}

int open_uinput() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) return -1;
  std::lock_guard lock(registry().mutex);
  registry().pending[pair[0]] = pair[1];
  return pair[0];
}

bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

xtest::device_info_t describe(const libevdev *dev) {
  xtest::device_info_t info;
  if (const char *name = libevdev_get_name(dev)) info.name = name;
  for (unsigned int axis = 0; axis < info.abs.size(); ++axis) {
    if (libevdev_has_event_code(dev, xtest::ev_abs, axis)) {
      info.abs[axis] = {libevdev_get_abs_minimum(dev, axis), libevdev_get_abs_maximum(dev, axis), true};
    }
  }
  return info;
}

device_t *ours(const libevdev_uinput *uinput) {
  auto *device = reinterpret_cast<device_t *>(const_cast<libevdev_uinput *>(uinput));
  std::lock_guard lock(registry().mutex);
  return registry().devices.contains(device) ? device : nullptr;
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

int libevdev_uinput_create_from_device(const libevdev *dev, int fd, libevdev_uinput **out) {
  int peer = -1;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().pending.find(fd);
    if (it != registry().pending.end()) {
      peer = it->second;
      registry().pending.erase(it);
    }
  }
  if (peer < 0) {
    static const auto next = real<decltype(&libevdev_uinput_create_from_device)>(__func__);
    return next(dev, fd, out);
  }
  try {
    auto device = std::make_unique<device_t>(fd, peer, describe(dev));
    std::lock_guard lock(registry().mutex);
    registry().devices.insert(device.get());
    *out = reinterpret_cast<libevdev_uinput *>(device.release());
    return 0;
  } catch (const std::exception &) {
    return -ENOMEM;  // no exception may leave for the host's C caller
  }
}

void libevdev_uinput_destroy(libevdev_uinput *uinput) {
  if (device_t *device = ours(uinput)) {
    {
      std::lock_guard lock(registry().mutex);
      registry().devices.erase(device);
    }
    delete device;
    return;
  }
  static const auto next = real<decltype(&libevdev_uinput_destroy)>(__func__);
  next(uinput);
}

// Our devices have no node in /dev/input nor in sysfs.
const char *libevdev_uinput_get_devnode(libevdev_uinput *uinput) {
  if (ours(uinput)) return nullptr;
  static const auto next = real<decltype(&libevdev_uinput_get_devnode)>(__func__);
  return next(uinput);
}

const char *libevdev_uinput_get_syspath(libevdev_uinput *uinput) {
  if (ours(uinput)) return nullptr;
  static const auto next = real<decltype(&libevdev_uinput_get_syspath)>(__func__);
  return next(uinput);
}

int libevdev_uinput_get_fd(const libevdev_uinput *uinput) {
  if (device_t *device = ours(uinput)) return device->host_fd();
  static const auto next = real<decltype(&libevdev_uinput_get_fd)>(__func__);
  return next(uinput);
}

int libevdev_uinput_write_event(const libevdev_uinput *uinput, unsigned int type, unsigned int code, int value) {
  if (device_t *device = ours(uinput)) {
    xtest::raw_event_t event {};
    event.type = static_cast<std::uint16_t>(type);
    event.code = static_cast<std::uint16_t>(code);
    event.value = value;
    return write(device->host_fd(), &event, sizeof event) == sizeof event ? 0 : -errno;
  }
  static const auto next = real<decltype(&libevdev_uinput_write_event)>(__func__);
  return next(uinput, type, code, value);
}

} // extern "C"
