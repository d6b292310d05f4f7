// The kernel side of the seam: the uinput descriptor is told our
// description call by call (UI_SET_*BIT, UI_ABS_SETUP, UI_DEV_SETUP) and
// makes the device; frames go to it as arrays of input_event, one write
// each. A device with a rumble handler reads the same descriptor on a thread
// of its own: the kernel passes a program's effect uploads and erasures
// there (answered at once, or the program's call hangs) and the plays and
// stops of its effects, which a rumble mixer turns into motor strengths.
// Without a handler its owner reads and answers them.
#include "src/platform/linux/input/uinput.h"

#include "src/core/host_threads.h"
#include "src/core/logging.h"
#include "src/platform/linux/input/rumble_mixer.h"

#include <fcntl.h>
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
#include <filesystem>
#include <thread>

namespace platf::uinput {
namespace {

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

// Names may come from a client: only printable ASCII reaches the log as it is.
std::string printable(const std::string &name) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

// The evdev node that the kernel made for the uinput device `sysname`
// (inputN); empty when it has none.
std::string event_node_of(const std::string &sysname) {
  const std::string dir = "/sys/devices/virtual/input/" + sysname;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("event")) {
      return "/dev/input/" + name;
    }
  }
  return {};
}

class kernel_device_t final : public device_t {
public:
  kernel_device_t(int fd, std::string name, rumble_handler_t on_rumble) : fd_(fd), name_(std::move(name)) {
    char sysname[64] {};
    if (ioctl(fd_, UI_GET_SYSNAME(sizeof sysname - 1), sysname) >= 0) {
      devnode_ = event_node_of(sysname);
    }
    if (on_rumble) {
      feedback_ = std::make_unique<feedback_reader_t>(fd_, std::move(on_rumble));
    }
  }
  ~kernel_device_t() override {
    feedback_.reset();
    ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
  }

  bool write(std::span<const event_t> frame) override {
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
        return false;
      }
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string devnode() const override { return devnode_; }

  std::size_t read_feedback(std::span<event_t> out) override {
    // Never waits, whatever the descriptor's mode.
    pollfd ready {fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN)) {
      return 0;
    }
    std::vector<input_event> raw(out.size());
    ssize_t n;
    do {
      n = read(fd_, raw.data(), raw.size() * sizeof(input_event));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      return 0;
    }
    const auto whole = static_cast<std::size_t>(n) / sizeof(input_event);
    for (std::size_t i = 0; i < whole; ++i) {
      out[i] = {raw[i].type, raw[i].code, raw[i].value};
    }
    return whole;
  }

  bool begin_upload(std::uint32_t request_id, uinput_ff_upload &upload) override {
    upload = {};
    upload.request_id = request_id;
    return ioctl(fd_, UI_BEGIN_FF_UPLOAD, &upload) >= 0;
  }
  bool begin_erase(std::uint32_t request_id, uinput_ff_erase &erase) override {
    erase = {};
    erase.request_id = request_id;
    return ioctl(fd_, UI_BEGIN_FF_ERASE, &erase) >= 0;
  }
  void end_upload(const uinput_ff_upload &upload) override {
    auto copy = upload;
    ioctl(fd_, UI_END_FF_UPLOAD, &copy);
  }
  void end_erase(const uinput_ff_erase &erase) override {
    auto copy = erase;
    ioctl(fd_, UI_END_FF_ERASE, &copy);
  }

private:
  void report_write_failure(int err) {
    if (!write_failed_.exchange(true)) {
      BOOST_LOG(logging::warning) << "Writing to virtual device " << printable(name_) << " failed: " << errno_text(err);
    }
  }

  int fd_;
  std::string name_;
  std::string devnode_;
  std::atomic<bool> write_failed_ {false};
  std::unique_ptr<feedback_reader_t> feedback_;
};

// Describes the device to the uinput descriptor, call by call; the name of
// the first call the kernel refused, empty when all went through.
std::string describe(int fd, const device_desc_t &desc) {
  const auto set = [fd](unsigned long request, unsigned long value) { return ioctl(fd, request, value) >= 0; };
  if (!set(UI_SET_EVBIT, EV_SYN)) return "UI_SET_EVBIT";
  if (!desc.absolute.empty() && !set(UI_SET_EVBIT, EV_ABS)) return "UI_SET_EVBIT";
  if (!desc.keys.empty() && !set(UI_SET_EVBIT, EV_KEY)) return "UI_SET_EVBIT";
  if (!desc.relative.empty() && !set(UI_SET_EVBIT, EV_REL)) return "UI_SET_EVBIT";
  for (const auto code : desc.keys) {
    if (!set(UI_SET_KEYBIT, code)) return "UI_SET_KEYBIT";
  }
  for (const auto code : desc.relative) {
    if (!set(UI_SET_RELBIT, code)) return "UI_SET_RELBIT";
  }
  for (const auto &axis : desc.absolute) {
    uinput_abs_setup setup {};
    setup.code = axis.code;
    setup.absinfo.value = axis.value;
    setup.absinfo.minimum = axis.minimum;
    setup.absinfo.maximum = axis.maximum;
    setup.absinfo.fuzz = axis.fuzz;
    setup.absinfo.flat = axis.flat;
    setup.absinfo.resolution = axis.resolution;
    if (!set(UI_SET_ABSBIT, axis.code)) return "UI_SET_ABSBIT";
    if (ioctl(fd, UI_ABS_SETUP, &setup) < 0) return "UI_ABS_SETUP";
  }
  if (!desc.force_feedback.empty() && !set(UI_SET_EVBIT, EV_FF)) return "UI_SET_EVBIT";
  for (const auto code : desc.force_feedback) {
    if (!set(UI_SET_FFBIT, code)) return "UI_SET_FFBIT";
  }
  for (const auto prop : desc.properties) {
    if (!set(UI_SET_PROPBIT, prop)) return "UI_SET_PROPBIT";
  }
  uinput_setup setup {};
  setup.id.bustype = desc.bustype;
  setup.id.vendor = desc.vendor;
  setup.id.product = desc.product;
  setup.id.version = desc.version;
  desc.name.copy(setup.name, sizeof setup.name - 1);
  setup.ff_effects_max = desc.force_feedback.empty() ? 0 : desc.ff_effects_max;
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0) return "UI_DEV_SETUP";
  if (ioctl(fd, UI_DEV_CREATE) < 0) return "UI_DEV_CREATE";
  return {};
}

class kernel_backend_t final : public backend_t {
public:
  explicit kernel_backend_t(std::string path) : path_(std::move(path)) {}

  util::expected_t<std::unique_ptr<device_t>> create(const device_desc_t &desc, rumble_handler_t on_rumble) override {
    using result_t = util::expected_t<std::unique_ptr<device_t>>;
    // Non-blocking: the owner of a device without a rumble handler polls it.
    const int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return result_t::failure("cannot open " + path_ + ": " + errno_text(errno));
    }
    if (const auto refused = describe(fd, desc); !refused.empty()) {
      const int err = errno;
      close(fd);
      return result_t::failure("cannot create a uinput device on " + path_ + " (" + refused + "): " + errno_text(err));
    }
    if (desc.force_feedback.empty()) {
      on_rumble = {};
    }
    return result_t(std::make_unique<kernel_device_t>(fd, desc.name, std::move(on_rumble)));
  }

private:
  std::string path_;
};

} // namespace

std::shared_ptr<backend_t> make_kernel_backend(std::string path) {
  return std::make_shared<kernel_backend_t>(std::move(path));
}

} // namespace platf::uinput
