// The kernel side of the write seam: libevdev builds the uinput device from
// our description; frames go to the uinput descriptor as arrays of
// input_event, one write each.
#include "src/platform/linux/input/uinput.h"

#include "src/core/logging.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platf::uinput {
namespace {

using evdev_ptr = util::uniq_ptr<libevdev, libevdev_free>;
using uinput_ptr = util::uniq_ptr<libevdev_uinput, libevdev_uinput_destroy>;

std::string errno_text(int err) {
  return std::strerror(err);
}

class kernel_device_t final : public device_t {
public:
  kernel_device_t(int fd, uinput_ptr uinput, std::string name)
      : fd_(fd), uinput_(std::move(uinput)), name_(std::move(name)) {
    if (const char *node = libevdev_uinput_get_devnode(uinput_.get())) {
      devnode_ = node;
    }
  }
  ~kernel_device_t() override {
    uinput_.reset();  // the descriptor is ours: libevdev leaves it open
    close(fd_);
  }

  void write(std::span<const event_t> frame) override {
    std::vector<input_event> raw(frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
      raw[i].type = frame[i].type;
      raw[i].code = frame[i].code;
      raw[i].value = frame[i].value;
    }
    const auto *bytes = reinterpret_cast<const char *>(raw.data());
    std::size_t left = raw.size() * sizeof(input_event);
    while (left > 0) {
      const ssize_t n = ::write(fd_, bytes, left);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        report_write_failure(n < 0 ? errno : EIO);
        return;
      }
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  std::string devnode() const override { return devnode_; }

private:
  void report_write_failure(int err) {
    if (!write_failed_.exchange(true)) {
      BOOST_LOG(logging::warning) << "Writing to virtual device " << name_ << " failed: " << errno_text(err);
    }
  }

  int fd_;
  uinput_ptr uinput_;
  std::string name_;
  std::string devnode_;
  std::atomic<bool> write_failed_ {false};
};

class kernel_backend_t final : public backend_t {
public:
  explicit kernel_backend_t(std::string path) : path_(std::move(path)) {}

  util::expected_t<std::unique_ptr<device_t>> create(const device_desc_t &desc) override {
    using result_t = util::expected_t<std::unique_ptr<device_t>>;
    evdev_ptr dev {libevdev_new()};
    if (!dev) {
      return result_t::failure("out of memory");
    }
    describe(dev.get(), desc);

    const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return result_t::failure("cannot open " + path_ + ": " + errno_text(errno));
    }
    libevdev_uinput *raw = nullptr;
    const int rc = libevdev_uinput_create_from_device(dev.get(), fd, &raw);
    if (rc < 0) {
      close(fd);
      return result_t::failure("cannot create a uinput device on " + path_ + ": " + errno_text(-rc));
    }
    return result_t(std::make_unique<kernel_device_t>(fd, uinput_ptr {raw}, desc.name));
  }

private:
  static void describe(libevdev *dev, const device_desc_t &desc) {
    libevdev_set_name(dev, desc.name.c_str());
    libevdev_set_id_bustype(dev, desc.bustype);
    libevdev_set_id_vendor(dev, desc.vendor);
    libevdev_set_id_product(dev, desc.product);
    libevdev_set_id_version(dev, desc.version);
    for (const auto code : desc.keys) {
      libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
    }
    for (const auto code : desc.relative) {
      libevdev_enable_event_code(dev, EV_REL, code, nullptr);
    }
    for (const auto &axis : desc.absolute) {
      input_absinfo info {};
      info.minimum = axis.minimum;
      info.maximum = axis.maximum;
      info.resolution = axis.resolution;
      libevdev_enable_event_code(dev, EV_ABS, axis.code, &info);
    }
    for (const auto prop : desc.properties) {
      libevdev_enable_property(dev, prop);
    }
  }

  std::string path_;
};

} // namespace

std::shared_ptr<backend_t> make_kernel_backend(std::string path) {
  return std::make_shared<kernel_backend_t>(std::move(path));
}

} // namespace platf::uinput
