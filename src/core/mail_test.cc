// The mail hub, its posts and the typed mail ids.

#include "src/core/mail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The ids: their texts, and the post type each gives at compile time. Only
// decltype is used for the ids over element types declared elsewhere, so
// nothing here needs video::packet_raw_t or the others complete.

struct id_text_case {
  std::string_view text;
  std::string_view expected;
};

// A hub can also be asked by plain text, as with hub->event<bool>("shutdown") further down, so a
// changed text would part the typed and the textual callers without a compile error.
TEST(MailIds, TextsAreTheWireNames) {
  const id_text_case cases[] = {
    {mail::shutdown.text, "shutdown"},
    {mail::broadcast_shutdown.text, "broadcast_shutdown"},
    {mail::video_packets.text, "video_packets"},
    {mail::audio_packets.text, "audio_packets"},
    {mail::switch_display.text, "switch_display"},
    {mail::touch_port.text, "touch_port"},
    {mail::idr.text, "idr"},
    {mail::invalidate_ref_frames.text, "invalidate_ref_frames"},
    {mail::gamepad_feedback.text, "gamepad_feedback"},
    {mail::hdr.text, "hdr"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.text, c.expected);
  }
}

// The exact return type of a hub request. The asserts below compare with is_same, so a type that
// merely converts to it fails.
template <class T>
using event_post = std::shared_ptr<safe::post_t<safe::event_t<T>>>;
template <class T>
using queue_post = std::shared_ptr<safe::post_t<safe::queue_t<T>>>;

using hub_ref = safe::mail_raw_t &;

static_assert(std::is_same_v<decltype(std::declval<hub_ref>().event(mail::shutdown)), event_post<bool>>);
static_assert(std::is_same_v<decltype(std::declval<hub_ref>().event(mail::broadcast_shutdown)), event_post<bool>>);
static_assert(std::is_same_v<decltype(std::declval<hub_ref>().queue(mail::video_packets)),
                             queue_post<std::unique_ptr<video::packet_raw_t>>>);
static_assert(std::is_same_v<decltype(std::declval<hub_ref>().queue(mail::audio_packets)),
                             queue_post<std::pair<std::weak_ptr<void>, util::buffer_t<std::uint8_t>>>>);
static_assert(std::is_same_v<decltype(std::declval<hub_ref>().event(mail::switch_display)), event_post<int>>);
static_assert(std::is_same_v<decltype(std::declval<hub_ref>().event(mail::touch_port)), event_post<input::touch_port_t>>);
static_assert(std::is_same_v<decltype(std::declval<hub_ref>().event(mail::idr)), event_post<bool>>);
// The pair is spelled out instead of using mail::frame_range_t, so changing that alias fails here.
static_assert(std::is_same_v<decltype(std::declval<hub_ref>().event(mail::invalidate_ref_frames)),
                             event_post<std::pair<std::int64_t, std::int64_t>>>);
static_assert(std::is_same_v<decltype(std::declval<hub_ref>().queue(mail::gamepad_feedback)),
                             queue_post<platf::gamepad_feedback_msg_t>>);
static_assert(std::is_same_v<decltype(std::declval<hub_ref>().event(mail::hdr)),
                             event_post<std::unique_ptr<video::hdr_info_raw_t>>>);

// An id used as the wrong kind, or with another element type, does not compile.
template <class Id>
concept usable_as_event = requires(hub_ref hub, const Id &id) { hub.event(id); };
template <class Id>
concept usable_as_queue = requires(hub_ref hub, const Id &id) { hub.queue(id); };
// Names the element type beside a typed id. The two must agree: bool with idr satisfies the
// concept, int does not.
template <class T, class Id>
concept usable_as_event_of = requires(hub_ref hub, const Id &id) { hub.template event<T>(id); };

static_assert(usable_as_event<decltype(mail::shutdown)>);
static_assert(!usable_as_queue<decltype(mail::shutdown)>);
static_assert(usable_as_queue<decltype(mail::video_packets)>);
static_assert(!usable_as_event<decltype(mail::video_packets)>);
static_assert(usable_as_event_of<bool, decltype(mail::idr)>);
static_assert(!usable_as_event_of<int, decltype(mail::idr)>);

// ---------------------------------------------------------------------------
// The hub.

TEST(MailHub, SameIdWhileAliveGivesTheSamePost) {
  auto hub = mail::make_hub();
  auto a = hub->event(mail::shutdown);
  auto b = hub->event(mail::shutdown);
  // Plain text carries no element type, so the caller has to supply bool here.
  auto c = hub->event<bool>("shutdown");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c) << "a typed id and its text name the same post";
  a->raise(true);
  EXPECT_TRUE(b->peek());
}

// The hub alone does not keep a post, so a raised value lasts only as long as somebody holds the
// post it was raised on.
TEST(MailHub, AfterEveryHolderReleasedANewPostHasNoValue) {
  auto hub = mail::make_hub();
  auto first = hub->event(mail::shutdown);
  first->raise(true);
  // Taken before first lets go, so the post has a holder throughout and keeps its value.
  auto second_holder = hub->event(mail::shutdown);
  first.reset();
  // The temporary holder made here is gone at the end of the statement, which leaves second_holder
  // as the last one.
  EXPECT_TRUE(hub->event(mail::shutdown)->peek()) << "still held by second_holder";
  second_holder.reset();

  // The same id now yields a new post: the earlier true is lost, and the post is running.
  auto fresh = hub->event(mail::shutdown);
  EXPECT_FALSE(fresh->peek());
  EXPECT_TRUE(fresh->running());
}

// The id alone does not identify a post; the hub it is asked from does too. That lets a session
// raise its own shutdown without raising the one of the process.
TEST(MailHub, SeparateHubsKeepSeparatePosts) {
  auto process_hub = mail::make_hub();
  auto session_hub = mail::make_hub();
  auto p = process_hub->event(mail::shutdown);
  auto s = session_hub->event(mail::shutdown);
  EXPECT_NE(p, s);
  s->raise(true);
  EXPECT_FALSE(p->peek());
  EXPECT_TRUE(s->peek());
  EXPECT_EQ(p->mail(), process_hub);
  EXPECT_EQ(s->mail(), session_hub);
}

TEST(MailHub, DifferentIdsGiveDifferentPosts) {
  auto hub = mail::make_hub();
  auto shutdown = hub->event(mail::shutdown);
  auto idr = hub->event(mail::idr);
  auto broadcast = hub->event(mail::broadcast_shutdown);
  idr->raise(true);
  EXPECT_FALSE(shutdown->peek());
  EXPECT_FALSE(broadcast->peek());
  // The entries are counted while the three posts are still held, since releasing one would remove
  // its entry.
  EXPECT_EQ(hub->size_for_test(), 3u);
}

TEST(MailHub, DestroyingAPostRemovesItsEntry) {
  auto hub = mail::make_hub();
  auto a = hub->event(mail::shutdown);
  auto b = hub->queue(mail::audio_packets);
  auto c = hub->event(mail::invalidate_ref_frames);
  EXPECT_EQ(hub->size_for_test(), 3u);
  // The middle post goes first, so removal is checked in an order other than that of creation: 3
  // entries, then 2, then 0.
  b.reset();
  EXPECT_EQ(hub->size_for_test(), 2u);
  a.reset();
  c.reset();
  EXPECT_EQ(hub->size_for_test(), 0u);
}

// Ownership runs from post to hub, so a thread holding only a post can go on using it after the
// hub's other owners have let go.
TEST(MailHub, APostKeepsItsHubAlive) {
  auto hub = mail::make_hub();
  // A weak pointer observes the hub's lifetime without extending it.
  std::weak_ptr<safe::mail_raw_t> watch = hub;
  auto post = hub->queue(mail::audio_packets);
  hub.reset();
  EXPECT_FALSE(watch.expired());
  // The two arguments become the members of the queued pair: an empty session reference and a
  // buffer of 4 bytes.
  post->raise(std::weak_ptr<void>(), util::buffer_t<std::uint8_t>(4));
  auto packet = post->pop(0ms);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->second.size(), 4u);
  post.reset();
  EXPECT_TRUE(watch.expired()) << "the last post released the hub";
}

// Overflow discards the backlog and keeps the newcomer. The values 0 to 31 fill the 32 places;
// raising 32 finds the queue full, so 32 is the only value left to pop.
TEST(MailHub, QueuesOfTheHubAreBoundedAt32) {
  auto hub = mail::make_hub();
  auto q = hub->queue<int>("numbers");
  EXPECT_EQ(q->max_elements(), 32u);
  for (int i = 0; i < 33; ++i) {
    q->raise(i);
  }
  EXPECT_EQ(q->pop(0ms), 32);
  EXPECT_FALSE(q->pop(0ms));
}

TEST(MailHub, PostsWorkAcrossThreads) {
  auto hub = mail::make_hub();
  // Held by this thread until the end of the test, so the encoder's own request for the id finds
  // this same post.
  auto frames = hub->event(mail::invalidate_ref_frames);
  std::optional<std::pair<std::int64_t, std::int64_t>> got;
  std::thread encoder([&] { got = hub->event(mail::invalidate_ref_frames)->pop(); });
  // Gives the encoder time to be waiting in pop(). The result does not depend on it, since a value
  // raised first stays in the post until popped.
  std::this_thread::sleep_for(10ms);
  frames->raise(5, 9);
  // The encoder writes got without a lock, so it may be read only after the join.
  encoder.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 5);
  EXPECT_EQ(got->second, 9);
}

TEST(MailHub, ProcessHubIsSetByMakeHub) {
  // mail::hub is shared by the whole process, so its previous value, null or not, is put back at
  // the end.
  auto saved = mail::hub;
  mail::hub = mail::make_hub();
  auto shutdown = mail::hub->event(mail::shutdown);
  shutdown->raise(true);
  EXPECT_TRUE(mail::hub->event(mail::shutdown)->pop(0ms));
  // A held post would keep the temporary hub alive beyond the assignment below.
  shutdown.reset();
  mail::hub = saved;
}

// Six threads keep creating, sharing and dropping posts under four ids, so requests for an id
// overlap with the release of its last holder.
TEST(MailHubStress, ConcurrentRequestsAndReleasesLeaveNoEntries) {
  auto hub = mail::make_hub();
  const std::string_view ids[] = {"a", "b", "c", "d"};
  std::atomic<int> raised{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop changes it while the thread runs. The other captures are
    // references to locals that outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        // Threads 0 and 4 both start at "a", as do 1 and 5 at "b", and each moves to the next id
        // on every pass, so they meet on the same posts.
        auto id = ids[(t + i) % 4];
        auto e = hub->event<int>(id);
        // One pass in three raises: 500 of 1500 per thread, 3000 in total.
        if (i % 3 == 0) {
          e->raise(i);
          ++raised;
        } else {
          // May find nothing or take a value another thread raised; both are fine, so the result
          // is ignored.
          e->pop(0ms);
        }
        // e is still held here, so a second request must not create another post, even if other
        // threads have just released theirs.
        auto again = hub->event<int>(id);
        EXPECT_EQ(again, e) << "while held, the id names this post";
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_GT(raised, 0);
  // Every post is gone, and each destruction removed one expired entry.
  EXPECT_EQ(hub->size_for_test(), 0u);
}

}  // namespace
