// The kernel side of the seam: libevdev builds the uinput device from our
// description; frames go to the uinput descriptor as arrays of input_event,
// one write each. A device with force feedback reads the same descriptor on
// a thread of its own: the kernel passes a program's effect uploads and
// erasures there (answered at once, or the program's call hangs) and the
// plays and stops of its effects, which a rumble mixer turns into motor
// strengths.
#include "src/platform/linux/input/uinput.h"

#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/platform/linux/input/rumble_mixer.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace platf::uinput {
namespace {

using evdev_ptr = util::uniq_ptr<libevdev, libevdev_free>;
using uinput_ptr = util::uniq_ptr<libevdev_uinput, libevdev_uinput_destroy>;

std::string errno_text(int err) {
  return std::strerror(err);
}

// The requests of the system's force feedback on a uinput descriptor, until
// it is told to stop.
class feedback_reader_t {
public:
  feedback_reader_t(int fd, rumble_handler_t on_rumble)
      : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)), mixer_(std::move(on_rumble)) {
    if (stop_ < 0) {
      BOOST_LOG(logging::warning) << "No force feedback for a virtual device: " << errno_text(errno);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~feedback_reader_t() {
    if (!thread_.joinable()) {
      return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);  // cannot fail: the count is 1
    thread_.join();
    close(stop_);
  }
  feedback_reader_t(const feedback_reader_t &) = delete;
  feedback_reader_t &operator=(const feedback_reader_t &) = delete;

private:
  using clock = std::chrono::steady_clock;

  void run() {
    host_threads::name_this_thread("vt-pad-ff");
    bool readable = true;  // until the descriptor fails or ends
    for (;;) {
      pollfd fds[2] {{stop_, POLLIN, 0}, {fd_, static_cast<short>(readable ? POLLIN : 0), 0}};
      int timeout = -1;
      if (const auto next = mixer_.next_change(clock::now())) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
      }
      const int n = poll(fds, readable ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) {
        return;
      }
      if (fds[0].revents) {
        return;
      }
      if (n > 0 && fds[1].revents) {
        readable = take_requests();
      }
      mixer_.advance(clock::now());
    }
  }

  // False once the descriptor has nothing more to give.
  bool take_requests() {
    input_event events[16];
    const ssize_t n = read(fd_, events, sizeof events);
    if (n < 0) {
      return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
      return false;
    }
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) {
      handle(events[i]);
    }
    return true;
  }

  void handle(const input_event &event) {
    const auto now = clock::now();
    if (event.type == EV_UINPUT && event.code == UI_FF_UPLOAD) {
      uinput_ff_upload upload {};
      upload.request_id = static_cast<std::uint32_t>(event.value);
      if (ioctl(fd_, UI_BEGIN_FF_UPLOAD, &upload) < 0) {
        return;
      }
      // The kernel lets through only the effect types the device offers: rumble.
      const auto &e = upload.effect;
      mixer_.upload({e.id, e.u.rumble.strong_magnitude, e.u.rumble.weak_magnitude,
                     std::chrono::milliseconds(e.replay.delay), std::chrono::milliseconds(e.replay.length)},
                    now);
      upload.retval = 0;
      ioctl(fd_, UI_END_FF_UPLOAD, &upload);
    } else if (event.type == EV_UINPUT && event.code == UI_FF_ERASE) {
      uinput_ff_erase erase {};
      erase.request_id = static_cast<std::uint32_t>(event.value);
      if (ioctl(fd_, UI_BEGIN_FF_ERASE, &erase) < 0) {
        return;
      }
      mixer_.erase(static_cast<int>(erase.effect_id), now);
      erase.retval = 0;
      ioctl(fd_, UI_END_FF_ERASE, &erase);
    } else if (event.type == EV_FF && event.code < FF_EFFECT_MIN) {
      mixer_.play(event.code, event.value, now);  // an effect id, and how often it plays (0: stop)
    }
  }

  int fd_;
  int stop_;
  rumble_mixer_t mixer_;
  std::thread thread_;
};

class kernel_device_t final : public device_t {
public:
  kernel_device_t(int fd, uinput_ptr uinput, std::string name, rumble_handler_t on_rumble)
      : fd_(fd), uinput_(std::move(uinput)), name_(std::move(name)) {
    if (const char *node = libevdev_uinput_get_devnode(uinput_.get())) {
      devnode_ = node;
    }
    if (on_rumble) {
      feedback_ = std::make_unique<feedback_reader_t>(fd_, std::move(on_rumble));
    }
  }
  ~kernel_device_t() override {
    feedback_.reset();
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
  std::unique_ptr<feedback_reader_t> feedback_;
};

class kernel_backend_t final : public backend_t {
public:
  explicit kernel_backend_t(std::string path) : path_(std::move(path)) {}

  util::expected_t<std::unique_ptr<device_t>> create(const device_desc_t &desc, rumble_handler_t on_rumble) override {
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
    if (desc.force_feedback.empty()) {
      on_rumble = {};
    }
    return result_t(std::make_unique<kernel_device_t>(fd, uinput_ptr {raw}, desc.name, std::move(on_rumble)));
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
      info.fuzz = axis.fuzz;
      info.flat = axis.flat;
      libevdev_enable_event_code(dev, EV_ABS, axis.code, &info);
    }
    // libevdev gives such a device room for ten effects at a time.
    for (const auto code : desc.force_feedback) {
      libevdev_enable_event_code(dev, EV_FF, code, nullptr);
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
