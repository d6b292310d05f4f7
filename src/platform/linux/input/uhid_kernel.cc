// The kernel side of the uhid seam: each device is one descriptor on
// /dev/uhid, created with UHID_CREATE2. Its reader thread answers the
// kernel's report requests at once: a HID driver asks for feature reports
// while it binds, and waits for the answers.
#include "src/platform/linux/input/uhid.h"

#include "src/core/host_threads.h"
#include "src/core/logging.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace platf::uhid {
namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Writes one event, or as much of it as `size` says; the error number on failure.
int write_event(int fd, const uhid_event &event, std::size_t size = sizeof(uhid_event)) {
  // An interrupted write is tried again from the start. A short write leaves errno unset, so it is
  // reported as EIO.
  for (;;) {
    const ssize_t n = ::write(fd, &event, size);
    if (n == static_cast<ssize_t>(size)) {
      return 0;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 ? errno : EIO;
  }
}

// `to` must be zeroed beforehand, because no terminator is written here. At most room - 1 bytes
// are copied: of a 70-byte text, a 64-byte field gets the first 63 and keeps its final 0.
void copy_text(__u8 *to, std::size_t room, const std::string &text) {
  std::memcpy(to, text.data(), std::min(text.size(), room - 1));  // the rest stays 0
}

// Owns the descriptor and the thread that reads it. Input reports are written from the caller's
// thread, while requests are read and answered on the reader thread, so the handler must cope with
// being called there.
class kernel_device_t final : public device_t {
public:
  kernel_device_t(int fd, std::string name, handler_t &handler)
      : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)), name_(std::move(name)), handler_(handler) {
    // Without the eventfd the reader could not be told to stop, so none is started: the device
    // still sends input reports but answers no requests.
    if (stop_ < 0) {
      BOOST_LOG(logging::warning) << "Virtual device " << name_ << " cannot answer the system: " << errno_text(errno);
      return;
    }
    // Started last, when the members that run() uses are set. The handler may be called from here
    // on, even before create() has returned the device.
    reader_ = std::thread([this] { run(); });
  }

  ~kernel_device_t() override {
    // The reader is stopped and joined before the descriptor is closed, so it never polls a closed
    // one and the handler is not called once the destructor is done.
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);  // cannot fail: the count is 1
      reader_.join();
      close(stop_);
    }
    uhid_event event {};
    event.type = UHID_DESTROY;
    // UHID_DESTROY has no payload, so the type field alone is enough.
    write_event(fd_, event, sizeof event.type);
    close(fd_);
  }

  void input_report(std::span<const std::uint8_t> report) override {
    // A report that would not fit the event's data array is dropped without a log entry.
    if (report.size() > UHID_DATA_MAX) {
      return;
    }
    uhid_event event {};
    event.type = UHID_INPUT2;
    event.u.input2.size = static_cast<__u16>(report.size());
    std::memcpy(event.u.input2.data, report.data(), report.size());
    // Only the used part of the event is written: for a 10-byte report, everything up to the data
    // array plus 10 bytes.
    if (const int err = write_event(fd_, event, offsetof(uhid_event, u.input2.data) + report.size())) {
      // exchange() returns the previous value, so one caller logs even when several threads fail
      // together.
      if (!write_failed_.exchange(true)) {
        BOOST_LOG(logging::warning) << "Writing to virtual device " << name_ << " failed: " << errno_text(err);
      }
    }
  }

private:
  void run() {
    host_threads::name_this_thread("vt-pad-hid");
    for (;;) {
      // Waits without a time limit; the eventfd is what wakes the thread for shutdown. It is
      // checked first, so a stop wins over events still queued on the device.
      pollfd fds[2] {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (fds[0].revents) {
        return;
      }
      uhid_event event {};
      const ssize_t n = read(fd_, &event, sizeof event);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        return;  // the node failed: nothing more will come
      }
      handle(event);
    }
  }

  void handle(const uhid_event &event) {
    switch (event.type) {
      case UHID_OUTPUT: {
        // The size field is a number of its own beside a fixed array, so it is capped before the
        // span is built.
        const auto size = std::min<std::size_t>(event.u.output.size, UHID_DATA_MAX);
        handler_.output_report({event.u.output.data, size});
        return;
      }
      case UHID_GET_REPORT: {
        uhid_event reply {};
        reply.type = UHID_GET_REPORT_REPLY;
        // The kernel matches a reply to its waiting request by this id, so it must be copied back
        // unchanged.
        reply.u.get_report_reply.id = event.u.get_report.id;
        std::optional<bytes_t> report;
        if (event.u.get_report.rtype == UHID_FEATURE_REPORT) {
          report = handler_.feature_report(event.u.get_report.rnum);
        }
        // A report of another type, one the handler does not have, and one too long for the reply
        // all end as EIO. A reply goes out in each case, so the requester need not wait for its
        // timeout.
        if (report && report->size() <= UHID_DATA_MAX) {
          reply.u.get_report_reply.size = static_cast<__u16>(report->size());
          std::memcpy(reply.u.get_report_reply.data, report->data(), report->size());
        } else {
          reply.u.get_report_reply.err = EIO;
        }
        write_event(fd_, reply);
        return;
      }
      case UHID_SET_REPORT: {
        // Output reports may also come this way; the device takes no feature reports.
        uhid_event reply {};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = event.u.set_report.id;
        if (event.u.set_report.rtype == UHID_OUTPUT_REPORT) {
          const auto size = std::min<std::size_t>(event.u.set_report.size, UHID_DATA_MAX);
          handler_.output_report({event.u.set_report.data, size});
        } else {
          reply.u.set_report_reply.err = EIO;
        }
        write_event(fd_, reply);
        return;
      }
      default:
        return;  // start, stop, open and close change nothing here
    }
  }

  int fd_;
  int stop_;
  std::string name_;
  handler_t &handler_;
  std::atomic<bool> write_failed_ {false};
  std::thread reader_;
};

class kernel_backend_t final : public backend_t {
public:
  explicit kernel_backend_t(std::string path) : path_(std::move(path)) {}

  util::expected_t<std::unique_ptr<device_t>> create(const device_desc_t &desc, handler_t &handler) override {
    using result_t = util::expected_t<std::unique_ptr<device_t>>;
    // Checked before anything is opened; it keeps the copy into rd_data within its array and the
    // size within 16 bits.
    if (desc.report_descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
      return result_t::failure("the report descriptor is too long");
    }
    const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return result_t::failure("cannot open " + path_ + ": " + errno_text(errno));
    }
    uhid_event event {};
    event.type = UHID_CREATE2;
    auto &create = event.u.create2;
    copy_text(create.name, sizeof create.name, desc.name);
    copy_text(create.phys, sizeof create.phys, desc.phys);
    copy_text(create.uniq, sizeof create.uniq, desc.uniq);
    create.rd_size = static_cast<__u16>(desc.report_descriptor.size());
    create.bus = desc.bus;
    create.vendor = desc.vendor;
    create.product = desc.product;
    create.version = desc.version;
    create.country = desc.country;
    std::memcpy(create.rd_data, desc.report_descriptor.data(), desc.report_descriptor.size());
    // Until the device object exists the descriptor belongs to this function, which closes it on
    // failure; afterwards kernel_device_t closes it. Events the kernel raises before the reader
    // starts wait in the descriptor's queue.
    if (const int err = write_event(fd, event)) {
      close(fd);
      return result_t::failure("cannot create a uhid device on " + path_ + ": " + errno_text(err));
    }
    return result_t(std::make_unique<kernel_device_t>(fd, desc.name, handler));
  }

private:
  std::string path_;
};

} // namespace

std::shared_ptr<backend_t> make_kernel_backend(std::string path) {
  return std::make_shared<kernel_backend_t>(std::move(path));
}

} // namespace platf::uhid
