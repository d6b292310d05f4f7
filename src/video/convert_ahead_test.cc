// The conversion thread of a software session, with the test as the encoder:
// what it hands over, in capture order, when the encoder stalls for several
// frame intervals, how many captures it keeps meanwhile, and its ends.
#include "src/video/convert_ahead.h"

#include "src/platform/display.h"
#include "src/video/testing/capture_fixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Converts nothing: records which image (by its capture time) it was given.
struct recording_session_t : video::encode_session_t {
  int convert_ahead(platf::img_t &img) override {
    std::lock_guard lock(mutex);
    converted.push_back(*img.frame_timestamp);
    return result;
  }
  std::mutex mutex;
  std::vector<steady::time_point> converted;
  int result = 0;
};

struct fixture_t {
  recording_session_t session;
  video::image_event_t images = std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();
  steady::time_point origin = steady::now();

  // A capture stamped `n` ms after the origin, raised once the one before was
  // taken out of the event (as captures come one frame interval apart).
  void capture(int n) {
    ASSERT_TRUE(vt::test::wait_until([this] { return !images->peek(); })) << "capture " << n - 1 << " stays in the event";
    auto img = std::make_shared<platf::img_t>();
    img->frame_timestamp = origin + std::chrono::milliseconds(n);
    images->raise(std::move(img));
  }
  int number(steady::time_point t) const {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count());
  }
};

TEST(ConvertAhead, CapturesDuringAStalledEncoderGoOutInOrderUpToTheKeptNumber) {
  struct case_t {
    int captured_while_stalled;
    std::chrono::milliseconds frame_interval;
    std::chrono::milliseconds captured_ago;  // the capture times' origin before the test's start
    std::vector<int> handed_over;            // after the first capture, in order
  } cases[] = {
    // Intervals of a second: the captures' ages stay well within two of them
    // however slowly this machine runs the test, but for the last case's.
    {1, 1s, 0s, {2}},
    {3, 1s, 0s, {2, 3, 4}},
    {5, 1s, 0s, {4, 5, 6}},  // the oldest let go first
    // Older than two frame intervals, but for the newest: an encoder that
    // stays too slow gets the freshest picture, not the backlog.
    {3, 1s, 10s, {4}},
  };
  static_assert(video::convert_ahead_t::kept_images == 3 && video::convert_ahead_t::kept_age == 2);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.captured_while_stalled << " captures while the encoder stalls, interval "
                                    << c.frame_interval.count() << " ms, captured " << c.captured_ago.count()
                                    << " ms ago");
    fixture_t f;
    f.origin -= c.captured_ago;
    video::convert_ahead_t converter(f.session, f.images, 16ms, c.frame_interval);
    f.capture(1);
    auto first = converter.next(20s);
    ASSERT_TRUE(first && first->frame_timestamp);
    EXPECT_EQ(f.number(*first->frame_timestamp), 1);
    // The encoder holds the converted image meanwhile and takes it in only now.
    for (int n = 2; n < 2 + c.captured_while_stalled; ++n) {
      f.capture(n);
    }
    ASSERT_TRUE(vt::test::wait_until([&] { return !f.images->peek(); }));
    converter.release();
    std::vector<int> handed_over;
    for (std::size_t i = 0; i < c.handed_over.size(); ++i) {
      auto next = converter.next(20s);
      ASSERT_TRUE(next && next->frame_timestamp) << "after " << i << " of them";
      EXPECT_EQ(next->result, 0);
      handed_over.push_back(f.number(*next->frame_timestamp));
      converter.release();
    }
    EXPECT_EQ(handed_over, c.handed_over);
    EXPECT_FALSE(converter.next(0ms)) << "nothing more was captured";
  }
}

TEST(ConvertAhead, TheEndOfTheImagesEndsTheWaitAndAFailedConversionIsHandedOver) {
  {
    fixture_t f;
    video::convert_ahead_t converter(f.session, f.images, 16ms, 16ms);
    f.images->stop();
    // Well within the 20 s: the end, not the wait's bound, ends it.
    const auto start = steady::now();
    EXPECT_FALSE(converter.next(20s));
    EXPECT_LT(steady::now() - start, 10s);
  }
  {
    fixture_t f;
    f.session.result = -1;
    video::convert_ahead_t converter(f.session, f.images, 16ms, 16ms);
    f.capture(1);
    auto failed = converter.next(20s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result, -1);
  }
}

TEST(ConvertAhead, StopsWhileTheEncoderHoldsItsImage) {
  fixture_t f;
  auto converter = std::make_unique<video::convert_ahead_t>(f.session, f.images, 1s, 16ms);
  f.capture(1);
  ASSERT_TRUE(converter->next(20s));
  f.capture(2);
  converter.reset();  // joins the thread, which waits for the encoder
  EXPECT_EQ(f.session.converted.size(), 1u);
}

TEST(ConvertAheadPolicy, DueOnceAWindowAveragesOverThreeQuartersOfTheIntervalOrTwoFramesRunLate) {
  struct run_t {
    int frames;
    int busy_ms;
  };
  struct case_t {
    std::vector<run_t> runs;  // frames in order, at a 16 ms interval
    int due_at;               // the first frame (from 1) found due; 0 for none
  } cases[] = {
    {{{90, 8}}, 0},                    // half the interval: never
    {{{30, 12}}, 0},                   // exactly three quarters is not more
    {{{30, 13}}, 30},                  // over it, decided at the window's end
    {{{1, 20}, {29, 5}, {30, 5}}, 0},  // one late frame is not enough
    {{{5, 5}, {1, 17}, {10, 5}, {1, 17}}, 17},
    {{{30, 5}, {30, 13}}, 60},         // each window decides afresh
    {{{29, 5}, {1, 17}, {1, 17}}, 0},  // the first window's late frame ends with it
  };
  for (const auto &c : cases) {
    video::convert_ahead_policy_t policy(16ms);
    int frame = 0, due_at = 0;
    for (const auto &run : c.runs) {
      for (int i = 0; i < run.frames; ++i) {
        ++frame;
        if (policy.due(std::chrono::milliseconds(run.busy_ms)) && !due_at) {
          due_at = frame;
        }
      }
    }
    EXPECT_EQ(due_at, c.due_at) << "case with " << c.runs.size() << " runs, first " << c.runs[0].frames << " x "
                                << c.runs[0].busy_ms << " ms";
    if (due_at) {
      EXPECT_TRUE(policy.due(0ms)) << "stays due";
    }
  }
}

} // namespace
