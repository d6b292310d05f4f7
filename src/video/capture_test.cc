// The capture thread on test displays: its image pool on a clock moved by
// hand, the output-name bookkeeping, sessions sharing one captured image, the
// statuses that end it, display switches, and a reinitialisation that finds
// every session gone.
#include "src/video/testing/capture_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <new>
#include <system_error>

namespace {

using namespace vt::test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// ---- image pool ---------------------------------------------------------------------

struct pool_harness_t {
  // Checks the pool and the output list by direct calls, and the capture thread through the same
  // shared reference that sessions use. The pool tests set the time themselves, so the 3-second
  // window passes without waiting. The thread tests put a fake platform in place first, take a
  // reference to start the thread, join sessions and poll with wait_until for what the thread
  // does. Dropping the reference joins the thread, so what follows can be checked at once.
  clock_type::time_point now{};
  int allocs = 0;
  bool alloc_fails = false;
  // The clock reads the harness's own member through this, so the harness has to stay where it was
  // built.
  video::image_pool_t pool{[this] { return now; }};

  // allocs counts successful allocations alone, so an unchanged count after a take shows that an
  // image was reused or none was given.
  std::shared_ptr<platf::img_t> take() {
    return pool.take([this]() -> std::shared_ptr<platf::img_t> {
      if (alloc_fails) {
        return nullptr;
      }
      ++allocs;
      return std::make_shared<fake_img_t>(4, 2);
    });
  }
};

TEST(ImagePool, GrowsWithDemandAndTrimsTheLeastRecentAfterThreeSeconds) {
  pool_harness_t h;
  // Two sessions hold images when a third is asked for: the pool grows to three.
  auto first = h.take(), second = h.take(), third = h.take();
  EXPECT_EQ(h.pool.allocated(), 3u);
  EXPECT_EQ(h.allocs, 3);
  // A raw pointer identifies the image without adding to its use count, which would make the pool
  // treat it as held.
  const platf::img_t *last = third.get();
  first.reset();
  second.reset();
  third.reset();

  // Within 3 seconds of the hand-out that saw three in use, nothing goes.
  h.now += 1s;
  // One image is in use now, but the entry for three in use is 1 s old, so the peak stays 3 and
  // equals the number allocated.
  auto again = h.take();
  EXPECT_EQ(again.get(), last) << "the free image handed out last is taken first";
  EXPECT_EQ(h.pool.allocated(), 3u);
  EXPECT_EQ(h.allocs, 3);
  again.reset();

  // 3 seconds on, the next hand-out empties the two surplus slots.
  h.now += 2s;
  // The entry for three is now exactly 3 s old, which no longer counts as inside the window. The
  // peak falls to 1 and 3 - 1 = 2 images are freed from the back.
  auto after = h.take();
  EXPECT_EQ(after.get(), last) << "the image handed out last stands first";
  EXPECT_EQ(h.pool.allocated(), 1u);
}

TEST(ImagePool, TrimmingSparesHeldImagesAndTheBoundIsTwelve) {
  pool_harness_t h;
  std::vector<std::shared_ptr<platf::img_t>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(h.take());
    ASSERT_TRUE(held.back());
  }
  // With no free image and no empty slot, take returns before it calls the allocator, so allocs
  // stays at 12.
  EXPECT_FALSE(h.take()) << "all twelve in use";
  EXPECT_EQ(h.allocs, 12);

  // Keep the oldest (the back of the pool) held; free the rest and wait out the window.
  auto oldest = held.front();
  held.clear();
  h.now += 5s;
  // Two images are in use, the oldest and this one, and the older entries have expired: 12 - 2 =
  // 10 are surplus. The walk from the back has to step over the held one to find ten free ones.
  auto next = h.take();
  EXPECT_EQ(h.pool.allocated(), 2u) << "the held image and the one handed out stay";
  EXPECT_EQ(oldest.use_count(), 2) << "still pooled";

  // Clearing drops just the pool's references; oldest and next keep their images.
  h.pool.clear();
  EXPECT_EQ(h.pool.allocated(), 0u);
  h.alloc_fails = true;
  EXPECT_FALSE(h.take()) << "an allocation that fails counts as no image";
  EXPECT_EQ(h.pool.allocated(), 0u);
}

// ---- output names ---------------------------------------------------------------------

TEST(RefreshDisplays, KeepsTheCurrentOutputElseTakesTheConfiguredOne) {
  // An index of -1 with an empty list is the state before the first enumeration; the other cases
  // start with "B" as the current output.
  struct case_t {
    const char *what;
    std::vector<std::string> before;
    int index_before;
    std::vector<std::string> enumerated;
    std::string output_name;
    std::vector<std::string> after;
    int index_after;
    std::string warning, error;
  } cases[] = {
    {"first, none configured", {}, -1, {"A", "B"}, "", {"A", "B"}, 0},
    {"first, configured", {}, -1, {"A", "B"}, "B", {"A", "B"}, 1},
    {"first, configured but absent", {}, -1, {"A", "B"}, "C", {"C"}, 0},
    {"nothing enumerated at all", {}, -1, {}, "", {""}, 0},
    {"nothing enumerated, configured", {}, -1, {}, "X", {"X"}, 0},
    {"current output moved", {"A", "B"}, 1, {"B", "C"}, "", {"B", "C"}, 0},
    {"current output gone", {"A", "B"}, 1, {"A", "C"}, "", {"A", "C"}, 0,
     "Previous active display [B] is no longer present"},
    {"current output gone, configured", {"A", "B"}, 1, {"A", "C"}, "C", {"A", "C"}, 1,
     "Previous active display [B] is no longer present"},
    {"outputs vanished", {"A", "B"}, 1, {}, "", {"A", "B"}, 1, "", "No displays were found after reenumeration!"},
  };
  video_state_guard_t guard;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_platform_t platform;
    platform.set_names(c.enumerated);
    config::video.output_name = c.output_name;
    // Copies, because the call changes both the list and the index in place.
    auto names = c.before;
    int index = c.index_before;
    log_capture_t log;
    // In the moved case the current name "B" is looked up in {"B", "C"}, so the index goes from 1
    // to 0 while the output stays the same.
    video::refresh_displays(platf::mem_type_e::system, names, index);
    EXPECT_EQ(names, c.after);
    EXPECT_EQ(index, c.index_after);
    EXPECT_EQ(lines_starting(log, sev_warning, ""), c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning});
    EXPECT_EQ(lines_starting(log, sev_error, ""), c.error.empty() ? std::vector<std::string>{} : std::vector{c.error});
  }
}

// ---- the thread -------------------------------------------------------------------------

class capture_thread_test : public capture_fixture_t {};

TEST_F(capture_thread_test, sessions_share_one_captured_image_and_late_joiners_start_with_the_next) {
  fake_display_options_t options;
  options.frames = 2;
  // The display goes on pushing without new frames, which the second half of the test needs.
  options.idle_after_frames = true;
  options.frame_interval = 1ms;
  fake_platform_t platform(options);
  auto ref = video::capture_thread_async.ref();
  ASSERT_TRUE(ref);
  auto first = join(*ref), second = join(*ref);

  // The second joins after the first frame's push: it sees frame 2 only,
  // the very image object the first now holds.
  std::shared_ptr<platf::img_t> seen_by_second;
  ASSERT_TRUE(wait_until([&] { return (seen_by_second = second->pop(0ms)) != nullptr; }));
  // The first session has taken nothing so far, yet it gets frame 2: a newer image replaces one
  // still waiting in the event.
  auto seen_by_first = first->pop(0ms);
  ASSERT_TRUE(seen_by_first);
  EXPECT_EQ(seen_by_first.get(), seen_by_second.get());

  // Pushes without a new frame post nothing.
  auto disp = platform.made().at(0).lock();
  ASSERT_TRUE(disp);
  const int pushes = disp->pushes;
  // The test keeps no strong reference while it waits; each try below locks the display for a
  // moment.
  disp.reset();
  ASSERT_TRUE(wait_until([&] {
    const auto d = platform.made().at(0).lock();
    // More than ten further pushes, so that finding both events empty is no accident of timing.
    return d && d->pushes > pushes + 10;
  }));
  EXPECT_FALSE(first->peek());
  EXPECT_FALSE(second->peek());
  // Both events were emptied by the pops, so they add nothing to the count.
  EXPECT_EQ(seen_by_first.use_count(), 3) << "shared, not copied: the pool and the two sessions";
  EXPECT_EQ(platform.factory_calls.load(), 1) << "the first session's configuration made the only display";

  // The last reference stops the queue and joins the thread, and the thread stops both events on
  // its way out, so no polling is needed below.
  ref.reset();
  EXPECT_FALSE(first->running());
  EXPECT_FALSE(second->running());
}

TEST_F(capture_thread_test, an_ending_status_or_no_display_ends_the_thread_and_every_session) {
  struct case_t {
    const char *what;
    platf::capture_e status;
    bool factory_fails;
    std::string error;
  } cases[] = {
    {"ok", platf::capture_e::ok, false, ""},
    {"timeout", platf::capture_e::timeout, false, ""},
    {"interrupted", platf::capture_e::interrupted, false, ""},
    {"error", platf::capture_e::error, false, ""},
    {"unknown status", static_cast<platf::capture_e>(99), false, "Unrecognized capture status [99]"},
    {"no display", platf::capture_e::ok, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_display_options_t options;
    options.frames = 3;
    options.end_status = c.status;
    fake_platform_t platform;
    // The display comes once both sessions have joined: the second waits in
    // the queue when none comes, else it is admitted at the first push.
    std::promise<void> both;
    // Shared, because the factory below keeps a copy of it, and a plain future cannot be copied.
    std::shared_future<void> joined = both.get_future().share();
    platform.set_make([&, joined](const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> {
      // Holds the capture thread inside start() until both sessions are in place, so the second
      // one is still in the queue when the factory fails.
      joined.wait();
      return c.factory_fails ? nullptr : std::make_shared<fake_display_t>(options);
    });
    log_capture_t log;
    // Declared after the platform, the options and the promise, so it is destroyed before them and
    // the thread that uses them has been joined by then.
    auto ref = video::capture_thread_async.ref();
    ASSERT_TRUE(ref);
    auto first = join(*ref), second = join(*ref);
    both.set_value();
    ASSERT_TRUE(wait_until([&] { return !first->running() && !second->running(); }));
    // The reference is still held here, so it was the thread itself that stopped its queue.
    EXPECT_FALSE(ref->ctx_queue->running());
    // A second call would mean that one of these statuses had led to a reinitialisation.
    EXPECT_EQ(platform.factory_calls.load(), 1);
    EXPECT_EQ(lines_starting(log, sev_error, "Unrecognized"),
              c.error.empty() ? std::vector<std::string>{} : std::vector{c.error});
  }
}

TEST_F(capture_thread_test, an_exception_ends_the_capture_and_its_sessions_and_the_next_session_captures_again) {
  const struct {
    const char *what;
    bool in_factory;  // else the display's capture loop throws
  } cases[] = {{"capture loop", false}, {"display factory", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_display_options_t options;
    options.frame_interval = 1ms;
    int turns = 0;  // the capture thread's alone
    options.end_now = [&turns]() -> bool {
      // Throws on the third turn, out of the display's capture call and into the handler in run().
      if (++turns == 3) {
        throw std::bad_alloc();
      }
      return false;
    };
    fake_platform_t platform(options);
    if (c.in_factory) {
      platform.set_make([](const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> {
        // Thrown while start() makes the display, before anything is published.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
      });
    }
    log_capture_t log;
    auto ref = video::capture_thread_async.ref();
    ASSERT_TRUE(ref);
    auto session = join(*ref);
    ASSERT_TRUE(wait_until([&] { return !session->running(); }));
    EXPECT_FALSE(ref->ctx_queue->running());
    // Exactly one line: run() handles the exception itself, so the outer handler in captureThread
    // has nothing to log.
    EXPECT_EQ(lines_starting(log, sev_error, "Capture ended on an error: ").size(), 1u);
    // Joins the ended thread, so turns and the factory can be changed below without a race. It
    // also lets the next reference start a new thread instead of sharing the ended one.
    ref.reset();

    // The process goes on: the next session gets a capture thread of its own.
    platform.set_make({});
    // Far enough below 3 that the throw stays out of reach: the count would need 1,000,003 more
    // turns.
    turns = -1000000;
    auto again = video::capture_thread_async.ref();
    ASSERT_TRUE(again);
    auto next = join(*again);
    EXPECT_TRUE(wait_until([&] { return next->pop(0ms) != nullptr; }));
    again.reset();
  }
}

TEST_F(capture_thread_test, a_switch_request_picks_the_output_by_index_clamped_to_the_list) {
  fake_display_options_t options;
  options.frame_interval = 1ms;
  fake_platform_t platform(options);
  platform.set_names({"one", "two", "three"});
  auto ref = video::capture_thread_async.ref();
  ASSERT_TRUE(ref);
  auto session = join(*ref);
  auto switch_display = mail::hub->event(mail::switch_display);
  // The display made at the start is the first request, so the list begins with one name before
  // any switch.
  std::vector<std::string> expected{"one"};
  // Index 1 is in range, 7 is cut to 2 and -3 is raised to 0.
  for (const auto &[index, name] : std::vector<std::pair<int, std::string>>{{1, "two"}, {7, "three"}, {-3, "one"}}) {
    SCOPED_TRACE(index);
    // An image shows that the previous rebuild is over and capture runs again, so the next request
    // reaches a running loop.
    ASSERT_TRUE(wait_until([&] { return session->pop(0ms) != nullptr; })) << "capturing before the switch";
    switch_display->raise(index);
    expected.push_back(name);
    ASSERT_TRUE(wait_until([&] { return platform.requested_names().size() == expected.size(); }));
    EXPECT_EQ(platform.requested_names(), expected);
    // The request is popped before the display is made, so it must be gone once the new name has
    // been asked for.
    EXPECT_FALSE(switch_display->peek()) << "the reinitialisation took the request";
  }
  ASSERT_TRUE(wait_until([&] { return session->pop(0ms) != nullptr; })) << "capturing from the last output";
  ref.reset();
}

TEST_F(capture_thread_test, a_reinitialisation_after_every_session_left_waits_for_the_next_one) {
  fake_display_options_t options;
  options.frame_interval = 1ms;
  fake_platform_t platform(options);
  auto ref = video::capture_thread_async.ref();
  ASSERT_TRUE(ref);
  auto gone = join(*ref);
  ASSERT_TRUE(wait_until([&] { return gone->pop(0ms) != nullptr; }));
  // The context remains in the thread's list until the next clean-up finds its event stopped.
  gone->stop();  // the session left; the test still holds the context
  mail::hub->event(mail::switch_display)->raise(0);

  // Over a stretch of time no display is made for no one.
  ASSERT_TRUE(wait_until([&] { return !mail::hub->event(mail::switch_display)->peek(); }));
  // That something does not happen can be checked only by giving it time to happen.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(platform.factory_calls.load(), 1);
  // The signal is withdrawn after a display has been published, so it stays raised while the
  // thread blocks on the queue.
  EXPECT_TRUE(ref->reinit_signal.peek()) << "the reinitialisation waits";

  auto next = join(*ref, small_stream(30));
  ASSERT_TRUE(wait_until([&] { return next->pop(0ms) != nullptr; }));
  // One display for the session that left and one for the newcomer, whose arrival ended the wait.
  EXPECT_EQ(platform.factory_calls.load(), 2);
  // Withdrawn before capture resumes, so it is already down when the first image arrives.
  EXPECT_FALSE(ref->reinit_signal.peek());
  ref.reset();
  EXPECT_FALSE(next->running());
}

} // namespace
