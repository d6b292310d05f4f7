// The virtual devices on the kernel's real uinput, read back through evdev:
// identities and capabilities as the kernel reports them, the scripted
// sessions event by event, key repeat, and the devices' removal. Runs in the
// input guest (tests/support/run-in-guest.sh); elsewhere, without a
// writable /dev/uinput, it skips (fails under REQUIRE_SERVICES=1).
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/testing/guest.h"
#include "src/platform/linux/input/testing/sessions.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace platf::uinput {
namespace {

using namespace std::chrono_literals;
using ::testing::IsSubsetOf;

using testing::noted_backend_t;

// One complete set of devices with a reader on each, as the tests use it. The backend is a member
// initializer, so it exists before the constructor body hands it to the options. Members are
// destroyed in reverse order: readers first, then client, input and backend.
struct guest_host_t {
  explicit guest_host_t(std::chrono::milliseconds repeat = 0ms) {
    options_t options;
    options.backend = backend;
    options.key_repeat_period = repeat;
    input = make_input(std::move(options));
    client = input->allocate_client_input_context();
    // Must come after the input and client are made, since the readers are opened from the devices
    // the backend has noted by then.
    readers = testing::open_readers(*backend);
  }

  testing::events_by_device_t take() { return testing::take_all(readers); }

  std::shared_ptr<noted_backend_t> backend = std::make_shared<noted_backend_t>();
  std::unique_ptr<input_raw_t> input;
  std::unique_ptr<client_input_raw_t> client;
  testing::readers_t readers;
};

using evdev_ptr = util::uniq_ptr<libevdev, libevdev_free>;

// `max` is itself checked, as the kernel's *_MAX constants are the last valid codes. The result is
// in ascending order, which is why the lists it is compared with go through sorted().
std::vector<std::uint16_t> reported_codes(const libevdev *dev, unsigned type, unsigned max) {
  std::vector<std::uint16_t> codes;
  for (unsigned code = 0; code <= max; ++code) {
    if (libevdev_has_event_code(dev, type, code)) {
      codes.push_back(static_cast<std::uint16_t>(code));
    }
  }
  return codes;
}

std::vector<std::uint16_t> sorted(std::vector<std::uint16_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GuestDevices, ShowTheKernelTheirNamesIdsAndCapabilities) {
  VT_REQUIRE_UINPUT();
  guest_host_t host;
  for (const auto &identity : testing::identities()) {
    const auto &want = identity.desc;
    SCOPED_TRACE(want.name);
    // What was asked of the backend under this name, with the node it got. The test compares in
    // two stages: the kernel against this request, then the request against the expected identity.
    const auto made = host.backend->made(want.name);
    const int fd = open(made.devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << made.devnode;
    libevdev *raw = nullptr;
    ASSERT_EQ(libevdev_new_from_fd(fd, &raw), 0);
    evdev_ptr dev {raw};
    EXPECT_EQ(libevdev_get_name(dev.get()), want.name);
    EXPECT_EQ(libevdev_get_id_bustype(dev.get()), want.bustype);
    EXPECT_EQ(libevdev_get_id_vendor(dev.get()), want.vendor);
    EXPECT_EQ(libevdev_get_id_product(dev.get()), want.product);
    EXPECT_EQ(libevdev_get_id_version(dev.get()), want.version);

    // The kernel shows exactly what the device asked for ...
    const auto keys = reported_codes(dev.get(), EV_KEY, KEY_MAX);
    EXPECT_EQ(keys, sorted(made.desc.keys));
    EXPECT_EQ(reported_codes(dev.get(), EV_REL, REL_MAX), sorted(made.desc.relative));
    std::vector<std::uint16_t> axes;
    for (const auto &axis : made.desc.absolute) {
      axes.push_back(axis.code);
      const input_absinfo *info = libevdev_get_abs_info(dev.get(), axis.code);
      // Fatal, because the lines below dereference the pointer.
      ASSERT_TRUE(info) << axis.code;
      EXPECT_EQ(info->minimum, axis.minimum) << axis.code;
      EXPECT_EQ(info->maximum, axis.maximum) << axis.code;
      EXPECT_EQ(info->resolution, axis.resolution) << axis.code;
    }
    EXPECT_EQ(reported_codes(dev.get(), EV_ABS, ABS_MAX), sorted(axes));
    std::vector<std::uint16_t> properties;
    for (unsigned p = 0; p <= INPUT_PROP_MAX; ++p) {
      if (libevdev_has_property(dev.get(), p)) {
        properties.push_back(static_cast<std::uint16_t>(p));
      }
    }
    EXPECT_EQ(properties, sorted(made.desc.properties));
    EXPECT_FALSE(libevdev_has_event_type(dev.get(), EV_REP));  // repeats are the keyboard's own

    // ... which is what the device must show.
    if (identity.keys_at_least) {
      // For such a device the expected keys need only be among the reported ones; extra keys are
      // fine.
      EXPECT_THAT(want.keys, IsSubsetOf(keys));
    } else {
      EXPECT_EQ(keys, sorted(want.keys));
    }
    EXPECT_EQ(sorted(made.desc.relative), sorted(want.relative));
    // Compares whole axis records in any order, so fuzz, flat and the starting value are checked
    // here too, which the loop over the kernel's axes leaves out.
    EXPECT_THAT(made.desc.absolute, ::testing::UnorderedElementsAreArray(want.absolute));
    EXPECT_EQ(properties, sorted(want.properties));
    // libevdev_free does not close the descriptor, so it is closed here.
    close(fd);
  }
}

class GuestSession : public ::testing::TestWithParam<testing::session_t> {};

TEST_P(GuestSession, ReadsBackAsTheExpectedEvents) {
  VT_REQUIRE_UINPUT();
  guest_host_t host;
  testing::devices_t devices {*host.input, *host.client};
  // run_session calls this after each step, and each call drains the readers, so a step is checked
  // against its own events alone.
  testing::run_session(GetParam(), devices, [&] { return host.take(); });
}

// The session's name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kernel, GuestSession, ::testing::ValuesIn(testing::sessions()),
                         [](const auto &info) { return info.param.name; });

TEST(GuestKeyboard, RepeatsAHeldKeyAtItsPeriodUntilReleased) {
  VT_REQUIRE_UINPUT();
  guest_host_t host(50ms);
  auto &reader = *host.readers.at("Keyboard passthrough");
  // The flag means release: false presses the key and gives value 1, true below lets it go and
  // gives value 0.
  host.input->keyboard_update(0x41, false, 0);
  std::vector<event_t> events;
  // Value 2 is evdev's autorepeat, beside 1 for press and 0 for release.
  const event_t repeat {EV_KEY, KEY_A, 2};
  // The loop ends at the second repeat; the deadline only keeps a run without repeats from
  // hanging, and the ASSERT_GE below then fails.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::count(events.begin(), events.end(), repeat) < 2 && std::chrono::steady_clock::now() < deadline) {
    reader.wait(100ms);
    const auto more = reader.take();
    events.insert(events.end(), more.begin(), more.end());
  }
  host.input->keyboard_update(0x41, true, 0);
  // Collects the release together with any repeats sent since the last take.
  const auto more = reader.take();
  events.insert(events.end(), more.begin(), more.end());

  const event_t syn {EV_SYN, SYN_REPORT, 0};
  std::vector<event_t> want {{EV_KEY, KEY_A, 1}, syn};
  const auto repeats = std::count(events.begin(), events.end(), repeat);
  ASSERT_GE(repeats, 2);
  // The number of repeats depends on timing, so the expected list is built from the count seen.
  // With three repeats it is 1, 2, 2, 2, 0, each followed by its SYN_REPORT: 10 events. The
  // comparison thus checks order and framing, and that nothing follows the release.
  for (long i = 0; i < repeats; ++i) {
    want.insert(want.end(), {repeat, syn});
  }
  want.insert(want.end(), {{EV_KEY, KEY_A, 0}, syn});
  EXPECT_EQ(events, want);
}

TEST(GuestLifetime, DestroyedDevicesLeaveTheSystem) {
  VT_REQUIRE_UINPUT();
  guest_host_t host;
  // The paths are noted while the devices live, to be looked up again after their removal.
  std::vector<std::string> nodes;
  for (const auto &identity : testing::identities()) {
    nodes.push_back(host.backend->made(identity.desc.name).devnode);
  }
  host.client.reset();
  host.input.reset();
  for (auto &[name, reader] : host.readers) {
    bool gone = false;
    // The reader still holds its node open, and learns through it that the device behind it has
    // gone.
    reader->take(&gone);
    EXPECT_TRUE(gone) << name;
  }
  for (const auto &node : nodes) {
    // The node's file may disappear a little after the device, so each path is polled for up to 10
    // seconds before it counts as left behind.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (access(node.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(access(node.c_str(), F_OK), 0) << node << " is still there";
  }
}

} // namespace
} // namespace platf::uinput
