// The virtual devices over the recording uinput layer: identities, the
// scripted sessions, Unicode typing with its pauses, bad input, devices
// that cannot be made, key repeat and destruction.
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/testing/recording_uinput.h"
#include "src/platform/linux/input/testing/sessions.h"
#include "src/testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace platf::uinput {
namespace {

using namespace std::chrono_literals;
using testing::recording_backend_t;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSubsetOf;
using ::testing::UnorderedElementsAreArray;

// Runs the virtual devices without a real uinput node and checks what they write, log and leave
// behind. Most tests build a recorded_host_t, which sets up a platform input and one client
// context over a recording backend; they act on either and then look at the events recorded since
// the last take(). The creation tests build their inputs by hand, because they need a backend that
// refuses a device or a path that is no uinput node. Log captures start before the calls whose
// warnings are counted.
struct recorded_host_t {
  // By default no key repeats and pauses return at once, so the record depends only on the calls a
  // test makes.
  explicit recorded_host_t(std::chrono::milliseconds repeat = 0ms,
                           std::function<void(std::chrono::microseconds)> sleep = [](auto) {}) {
    options_t options;
    options.backend = backend;
    options.key_repeat_period = repeat;
    options.sleep = std::move(sleep);
    input = make_input(std::move(options));
    client = input->allocate_client_input_context();
  }

  // The events each device got since the last call.
  testing::events_by_device_t take() {
    testing::events_by_device_t fresh;
    // The position is kept for each device object and starts at 0 when the map makes the entry, so
    // the first call returns everything since creation. The result is keyed by name and expects
    // one device per name, as with a single client context. A device with nothing new still gets
    // an empty list.
    for (const auto &device : backend->devices()) {
      const auto events = device->events();
      auto &seen = seen_[device.get()];
      fresh[device->desc().name].assign(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end());
      seen = events.size();
    }
    return fresh;
  }

  std::shared_ptr<recording_backend_t> backend = std::make_shared<recording_backend_t>();
  std::unique_ptr<input_raw_t> input;
  // Declared after `input` so that it is destroyed first: a client context goes before the
  // platform input that allocated it.
  std::unique_ptr<client_input_raw_t> client;

private:
  std::map<const void *, std::size_t> seen_;
};

// The warnings logged, or those that begin with `prefix`.
std::vector<std::string> warnings(const vt::test::log_capture_t &log, const std::string &prefix = {}) {
  std::vector<std::string> lines;
  for (const auto &entry : log.entries()) {
    // Every message starts with the empty default prefix, so without an argument only the severity
    // filters.
    if (entry.severity == 3 && entry.message.starts_with(prefix)) {
      lines.push_back(entry.message);
    }
  }
  return lines;
}

TEST(UinputDevices, ShowTheirNamesIdsAndCapabilities) {
  recorded_host_t host;
  // The lookups below go by name and would not notice an extra device; the equal count does.
  ASSERT_EQ(host.backend->devices().size(), testing::identities().size());
  for (const auto &identity : testing::identities()) {
    const auto &want = identity.desc;
    SCOPED_TRACE(want.name);
    const auto device = host.backend->device(want.name);
    ASSERT_TRUE(device);
    const auto &got = device->desc();
    EXPECT_EQ(got.bustype, want.bustype);
    EXPECT_EQ(got.vendor, want.vendor);
    EXPECT_EQ(got.product, want.product);
    EXPECT_EQ(got.version, want.version);
    // The keyboard may offer more keys than the identity lists, so here the listed ones need only
    // be among them. Other devices must match exactly, since a surplus button can change how the
    // system classifies them.
    if (identity.keys_at_least) {
      EXPECT_THAT(want.keys, IsSubsetOf(got.keys));
      // Keys only, no buttons: the system must not take it for a pointer or a pad.
      EXPECT_TRUE(std::none_of(got.keys.begin(), got.keys.end(),
                               [](auto code) { return code == 0 || (code >= BTN_MISC && code < KEY_OK); }));
      // The subset match doesn't notice a key listed twice, so duplicates are ruled out by
      // comparing with the size of a set.
      EXPECT_EQ(std::set<std::uint16_t>(got.keys.begin(), got.keys.end()).size(), got.keys.size());
    } else {
      EXPECT_THAT(got.keys, UnorderedElementsAreArray(want.keys));
    }
    EXPECT_THAT(got.relative, UnorderedElementsAreArray(want.relative));
    EXPECT_THAT(got.absolute, UnorderedElementsAreArray(want.absolute));
    EXPECT_THAT(got.properties, UnorderedElementsAreArray(want.properties));
  }
}

class UinputSession : public ::testing::TestWithParam<testing::session_t> {};

TEST_P(UinputSession, WritesTheExpectedFrames) {
  recorded_host_t host;
  testing::devices_t devices {*host.input, *host.client};
  testing::run_session(GetParam(), devices, [&] { return host.take(); });
}

// The session's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Recorded, UinputSession, ::testing::ValuesIn(testing::sessions()),
                         [](const auto &info) { return info.param.name; });

TEST(UinputUnicode, TypesAnAccentedLetterWithItsPauses) {
  // The pauses go into the keyboard's record as markers of their own.
  recorded_host_t *self = nullptr;
  recorded_host_t host(0ms, [&](std::chrono::microseconds pause) {
    // 0xFFFF lies far above the evdev event types, so a marker can't be mistaken for a real event.
    // Its value is the pause in microseconds.
    const event_t marker {0xFFFF, 0, static_cast<std::int32_t>(pause.count())};
    self->backend->device("Keyboard passthrough")->append(std::span(&marker, 1));
  });
  // The sleep callback reads `self` only when a pause comes, so it must be set before anything is
  // typed, and no pause may happen while the host is being built.
  self = &host;
  // The two bytes decode to (0x03 << 6) | 0x29 = 0xE9, hence the hex digits E and 9 typed below.
  host.input->unicode("\xC3\xA9", 2);
  const auto pause = [](int us) { return event_t {0xFFFF, 0, us}; };
  const event_t syn {EV_SYN, SYN_REPORT, 0};
  const auto down = [](std::uint16_t code) { return event_t {EV_KEY, code, 1}; };
  const auto up = [](std::uint16_t code) { return event_t {EV_KEY, code, 0}; };
  std::vector<event_t> typed;
  auto events = host.take();
  for (const auto &e : events["Keyboard passthrough"]) {
    // Frame ends are left out, so that the list shows just the order of keys and pauses.
    if (!(e == syn)) {
      typed.push_back(e);
    }
  }
  EXPECT_THAT(typed, ElementsAre(down(KEY_LEFTCTRL), down(KEY_LEFTSHIFT), pause(2000), down(KEY_U), up(KEY_U),
                                 up(KEY_LEFTSHIFT), up(KEY_LEFTCTRL), pause(2000), down(KEY_E), up(KEY_E), down(KEY_9),
                                 up(KEY_9), down(KEY_SPACE), up(KEY_SPACE), pause(1000)));
}

TEST(UinputUnicode, DecodesOnlyWellFormedScalarValues) {
  // The boundary case holds U+D7FF and U+E000, the neighbours of the surrogates, and U+10FFFF, the
  // last code point. Overlong means more bytes than needed: C0 AF would be a slash, which fits in
  // one byte. A broken sequence yields nothing, not even a replacement character, and must not
  // swallow the good character after it, such as the q. The NUL case needs explicit lengths, as a
  // plain literal would end at the first byte.
  const struct {
    std::string bytes;
    std::u32string text;
  } cases[] {
    {"", U""},
    {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
    {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", U"\uD7FF\uE000\U0010FFFF"},  // around the gaps
    {"\xED\xA0\x80\xED\xBF\xBF", U""},                                        // surrogates
    {"\xF4\x90\x80\x80\xF7\xBF\xBF\xBF", U""},                                // above U+10FFFF
    {"\xC0\xAF\xE0\x80\xAF\xF0\x8F\xBF\xBF", U""},                            // overlong
    {"\x80x\xBFy\xF8\x88\x80\x80\x80z\xFE", U"xyz"},                          // no lead bytes
    {"\xE2\x82", U""},                                                        // cut short at the end
    {"\xF0\x9F\x98q", U"q"},                                                  // cut short in the middle
    {std::string("\0b", 2), std::u32string(U"\0b", 2)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_utf8(c.bytes.data(), c.bytes.size()), c.text);
  }
  // A null pointer gives empty text even when the size claims there are bytes.
  EXPECT_EQ(decode_utf8(nullptr, 4), U"");
}

TEST(UinputUnicode, NothingIsTypedForNegativeSizesOrWithoutText) {
  recorded_host_t host;
  // A negative size has to be caught while it is still signed: as an unsigned length, -1 would be
  // huge.
  host.input->unicode("abc", -1);
  host.input->unicode("abc", 0);
  host.input->unicode(nullptr, 3);
  EXPECT_TRUE(host.take()["Keyboard passthrough"].empty());
}

TEST(UinputMouse, UnknownButtonsAreLoggedOncePerNumberAndBounded) {
  recorded_host_t host;
  vt::test::log_capture_t log;
  // The second argument is true for a release. Button 6 is both pressed and released, yet is
  // logged once, because the log goes by number and not by call.
  host.input->button_mouse(0, false);
  host.input->button_mouse(6, false);
  host.input->button_mouse(6, true);
  EXPECT_THAT(warnings(log), ElementsAre("Unknown mouse button: 0", "Unknown mouse button: 6"));
  // These are 1100 numbers, of which only 1 to 5 are known. The other 1095 would flood the log;
  // the warnings stop at 16, the two from above included.
  for (int b = -100; b < 1000; ++b) {
    host.input->button_mouse(b, false);
  }
  EXPECT_EQ(warnings(log).size(), 16u);
  // Five presses of two events each, the key and its SYN_REPORT, make 10; unknown numbers write
  // nothing.
  EXPECT_EQ(host.take()["Mouse passthrough"].size(), 10u);  // buttons 1..5 pressed, each one frame
}

TEST(UinputCreation, ADeviceThatCannotBeMadeIsLeftOutAndSaidOnce) {
  // The two mice stand or fall together: when either is refused, neither may be left alive, even
  // if the other had already been made.
  const struct {
    const char *refused;
    const char *warning;
    std::vector<std::string> absent;  // devices left without a live node
  } cases[] {
    {"Mouse passthrough", "Unable to create virtual mouse: no room", {"Mouse passthrough", "Mouse passthrough (absolute)"}},
    {"Mouse passthrough (absolute)", "Unable to create virtual mouse: no room",
     {"Mouse passthrough", "Mouse passthrough (absolute)"}},
    {"Keyboard passthrough", "Unable to create virtual keyboard: no room", {"Keyboard passthrough"}},
    {"Touch passthrough", "Unable to create virtual touch screen: no room", {"Touch passthrough"}},
    {"Pen passthrough", "Unable to create virtual pen tablet: no room", {"Pen passthrough"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.refused);
    vt::test::log_capture_t log;
    auto backend = std::make_shared<recording_backend_t>();
    backend->refuse(c.refused, "no room");
    options_t options;
    options.backend = backend;
    options.key_repeat_period = 0ms;
    options.sleep = [](auto) {};
    auto input = make_input(std::move(options));
    auto first = input->allocate_client_input_context();
    // The second context tries to make the touch and pen devices again, which shows how a repeated
    // failure is logged.
    auto second = input->allocate_client_input_context();
    ASSERT_TRUE(input && first && second);
    EXPECT_THAT(warnings(log), ElementsAre(c.warning));

    // Every session step runs; the devices that exist still get their events.
    for (auto *client : {first.get(), second.get()}) {
      testing::devices_t devices {*input, *client};
      for (const auto &session : testing::sessions()) {
        for (const auto &step : session.steps) {
          step.act(devices);
        }
      }
    }
    std::set<std::string> live;
    for (const auto &device : backend->devices()) {
      // The backend also lists devices that were destroyed, such as a mouse given up because its
      // twin was refused, so only live ones count.
      if (device->alive()) {
        live.insert(device->desc().name);
        EXPECT_FALSE(device->events().empty()) << device->desc().name;
      }
    }
    for (const auto &name : c.absent) {
      EXPECT_FALSE(live.count(name)) << name;
    }
    // There are five device names. Both clients have a touch and a pen device of the same name,
    // which the set counts once.
    EXPECT_EQ(live.size(), 5u - c.absent.size());
    // Nothing else is said, at warning level; the next session's failure goes to the debug log.
    auto said = warnings(log);
    // These warnings are about input and not about making devices, so they are set aside before
    // the comparison.
    std::erase_if(said, [](const auto &line) { return line.starts_with("Unknown mouse button: "); });
    EXPECT_THAT(said, ElementsAre(c.warning));
    const auto entries = log.entries();
    // Touch and pen devices are made for each client context, so the second context fails anew and
    // leaves one debug entry. Mouse and keyboard are made once with the platform input and fail
    // only once.
    const bool per_session = c.refused == std::string("Touch passthrough") || c.refused == std::string("Pen passthrough");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), vt::test::log_entry_t {1, c.warning}), per_session ? 1 : 0);
  }
}

TEST(UinputCreation, AMissingOrWrongUinputNodeLeavesEveryDeviceOut) {
  // The first path can't be opened at all. The second opens but knows no uinput requests, so the
  // very first one, UI_SET_EVBIT, is refused and named in the message.
  const struct {
    std::string path;
    std::string error;
  } cases[] {
    {"/nonexistent/uinput", "cannot open /nonexistent/uinput: No such file or directory"},
    {"/dev/null", "cannot create a uinput device on /dev/null (UI_SET_EVBIT): Inappropriate ioctl for device"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    vt::test::log_capture_t log;
    options_t options;
    options.backend = make_kernel_backend(c.path);
    auto input = make_input(std::move(options));
    auto client = input->allocate_client_input_context();
    auto next_session = input->allocate_client_input_context();
    testing::devices_t devices {*input, *client};
    // With every device missing, each step must still run through without harm.
    for (const auto &session : testing::sessions()) {
      for (const auto &step : session.steps) {
        step.act(devices);
      }
    }
    // The order is that of creation: mouse and keyboard with the platform input, then touch and
    // pen with the first client. The second client's failures add no warning, or lines would
    // appear twice.
    EXPECT_THAT(warnings(log, "Unable"), ElementsAre("Unable to create virtual mouse: " + c.error,
                                           "Unable to create virtual keyboard: " + c.error,
                                           "Unable to create virtual touch screen: " + c.error,
                                           "Unable to create virtual pen tablet: " + c.error));
  }
}

TEST(UinputTouch, AFingerBeyondTheSixteenSlotsIsLeftOut) {
  recorded_host_t host;
  // Both ends are included, so 100 to 116 makes 17 fingers. As used here, type 1 puts a finger
  // down, 2 lifts it and 3 moves it.
  const auto fingers = [&](std::uint8_t type, std::uint32_t from, std::uint32_t to) {
    for (auto id = from; id <= to; ++id) {
      touch_input_t t;
      t.event_type = type;
      t.pointer_id = id;
      t.x = static_cast<float>(id) / 32.0f;
      host.client->touch_update({}, t);
    }
  };
  // Each call drains the record, so it returns only the contacts begun (an id from 0 up) or ended
  // (-1) since the call before.
  const auto tracking_ids = [&] {
    std::vector<std::int32_t> ids;
    auto events = host.take();
    for (const auto &e : events["Touch passthrough"]) {
      if (e.type == EV_ABS && e.code == ABS_MT_TRACKING_ID) {
        ids.push_back(e.value);
      }
    }
    return ids;
  };
  fingers(1, 100, 116);  // 17 fingers
  EXPECT_EQ(tracking_ids(), (std::vector<std::int32_t> {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  fingers(3, 116, 116);  // the one left out moves and lifts: nothing
  fingers(2, 116, 116);
  EXPECT_TRUE(tracking_ids().empty());
  fingers(2, 105, 105);  // a slot frees up and the next new finger takes it
  fingers(1, 200, 200);
  // The -1 ends the contact of finger 105. The new finger gets 16, the next number after 0 to 15,
  // which shows that the finger left out used up no id.
  EXPECT_EQ(tracking_ids(), (std::vector<std::int32_t> {-1, 16}));
}

TEST(UinputKeyboard, RepeatsEveryHeldKeyUntilItIsReleased) {
  recorded_host_t host(1ms);
  const auto keyboard = host.backend->device("Keyboard passthrough");
  // An EV_KEY value of 1 is a press, 2 a repeat and 0 a release.
  const auto count = [&](std::uint16_t code, std::int32_t value) {
    const auto events = keyboard->events();
    return std::count(events.begin(), events.end(), event_t {EV_KEY, code, value});
  };
  const auto wait_for_repeats = [&](std::uint16_t code, long at_least) {
    // Repeats come from another thread, so the test polls for them; the deadline turns a missing
    // repeat into a failure rather than a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count(code, 2) < at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return count(code, 2) >= at_least;
  };
  host.input->keyboard_update(0x41, false, 0);
  ASSERT_TRUE(wait_for_repeats(KEY_A, 1));
  host.input->keyboard_update(0x42, false, 0);
  // Taken only once B is down, so that any growth shows A repeating alongside B and not just
  // before it.
  const auto a_before_b = count(KEY_A, 2);
  ASSERT_TRUE(wait_for_repeats(KEY_B, 2));
  EXPECT_GT(count(KEY_A, 2), a_before_b);  // both held keys repeat
  host.input->keyboard_update(0x41, true, 0);
  host.input->keyboard_update(0x42, true, 0);
  // Nothing may follow the releases. The size is compared again once the repeat thread has been
  // joined, when no late event can still arrive.
  const auto after_release = keyboard->events().size();
  host.client.reset();
  host.input.reset();  // joins the repeat thread

  // The backend's record outlives the platform input, so it can still be read here.
  const auto events = keyboard->events();
  EXPECT_EQ(events.size(), after_release);
  const event_t syn {EV_SYN, SYN_REPORT, 0};
  std::vector<event_t> keys;
  std::copy_if(events.begin(), events.end(), std::back_inserter(keys), [&](const auto &e) { return !(e == syn); });
  // Press A, repeats of A, press B, repeats of both, the releases.
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(keys.front(), (event_t {EV_KEY, KEY_A, 1}));
  EXPECT_THAT(keys, Contains(event_t {EV_KEY, KEY_B, 1}));
  EXPECT_EQ(keys[keys.size() - 2], (event_t {EV_KEY, KEY_A, 0}));
  EXPECT_EQ(keys.back(), (event_t {EV_KEY, KEY_B, 0}));
  const auto b_down = std::find(keys.begin(), keys.end(), event_t {EV_KEY, KEY_B, 1});
  // The press of B splits the record: before it only A may repeat, after it either key may, in any
  // order. The first event and the last two are left out, being the press of A and the two
  // releases checked above.
  EXPECT_TRUE(std::all_of(keys.begin() + 1, b_down, [](const auto &e) { return e == event_t {EV_KEY, KEY_A, 2}; }));
  EXPECT_TRUE(std::all_of(b_down + 1, keys.end() - 2, [](const auto &e) {
    return e.value == 2 && (e.code == KEY_A || e.code == KEY_B);
  }));
}

TEST(UinputLifetime, DevicesDisappearWithTheirOwnersInOrder) {
  recorded_host_t host;
  // The client context owns the touch and pen devices, the platform input the keyboard and the
  // mice. Each group goes in the reverse of its order of creation. The list of destroyed devices
  // accumulates, so the second check repeats the first two names.
  host.client.reset();
  EXPECT_THAT(host.backend->destroyed(), ElementsAre("Pen passthrough", "Touch passthrough"));
  host.input.reset();
  EXPECT_THAT(host.backend->destroyed(),
              ElementsAre("Pen passthrough", "Touch passthrough", "Keyboard passthrough", "Mouse passthrough (absolute)",
                          "Mouse passthrough"));
}

} // namespace
} // namespace platf::uinput
