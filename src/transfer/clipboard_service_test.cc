// The clipboard service with a scripted backend: admission (400, 403, 409,
// 503), the sequence and text rules as the client sees them in the reply
// frame, the session and registration tables, forwarding to a guest, and
// shutdown with requests waiting or in progress.
#include "src/transfer/clipboard.h"
#include "src/transfer/testing/clipboard_bytes.h"
#include "src/transfer/testing/fake_clipboard_backend.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace clipboard {
namespace {

using testing::fake_clipboard_state_t;

const std::string key(16, 'K');

// The number goes into the first two bytes, low byte first, so numbers from 0 to 65535 give
// different ids: 300 is 0x12C and gives 0x2C, 0x01.
std::string id_of(int n) {
  std::string id(16, 'i');
  id[0] = static_cast<char>(n);
  id[1] = static_cast<char>(n >> 8);
  return id;
}

std::string request_payload(std::uint64_t sequence, std::string_view text) {
  return testing::sequence_bytes(sequence) + std::string(text);
}

// One reply as the callback got it, and whether it came inside submit().
struct reply_box_t {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::pair<int, std::string>> got;
  bool during_submit = false;

  service::reply_t callback() {
    return [this](int status, std::string body) {
      std::lock_guard lock(mutex);
      got.emplace(status, std::move(body));
      // Notified while the lock is held, so a waiter cannot return and destroy the box before
      // notify_all() is done with it.
      changed.notify_all();
    };
  }
  std::pair<int, std::string> wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return got.has_value(); });
    return *got;
  }
  bool answered() {
    std::lock_guard lock(mutex);
    return got.has_value();
  }
};

// The fixture and the backend share the fake's state, so a test can still read it after stop() has
// destroyed the backend.
struct clipboard_service_test : ::testing::Test {
  std::shared_ptr<fake_clipboard_state_t> fake = std::make_shared<fake_clipboard_state_t>();
  std::shared_ptr<service> svc = std::make_shared<service>(std::make_unique<testing::fake_clipboard_backend>(fake));

  // open_session() leaves the session in state_opened, in which requests are refused. Nothing in
  // the service activates it, so the test does it by hand.
  std::shared_ptr<session> active(int n = 1) {
    auto s = svc->open_session(key, id_of(n));
    EXPECT_TRUE(s);
    if (s) {
      s->state = state_active;
    }
    return s;
  }

  // Submits and waits; `immediate` tells whether the reply came inside submit().
  std::pair<int, std::string> submit(std::string frame, bool *immediate = nullptr) {
    // The callback points into this local box, which is why the function must not return before
    // wait() has seen the answer.
    reply_box_t box;
    svc->submit(std::move(frame), box.callback());
    // Has to be read before wait(), after which it would be true in any case.
    if (immediate) {
      *immediate = box.answered();
    }
    return box.wait();
  }

  // The reply frame's (sequence, status, detail) for an answer of 200.
  std::tuple<std::uint64_t, int, int> read_reply(const session &s, const std::pair<int, std::string> &answer) {
    EXPECT_EQ(answer.first, 200);
    EXPECT_EQ(answer.second.size(), reply_frame_size);
    return open_reply(s, answer.second);
  }

  static std::tuple<std::uint64_t, int, int> open_reply(const session &s, const std::string &frame);
};

// Opens a "KCA1" frame with the session's reply key, as a client does (the
// frame module opens only requests).
std::tuple<std::uint64_t, int, int> clipboard_service_test::open_reply(const session &s, const std::string &frame) {
  // Layout of the frame: magic in bytes 0 to 3, id in 4 to 19, nonce in 20 to 31, tag in 32 to 47,
  // then the ciphertext. A reply has 10 bytes of it, 58 in total.
  EXPECT_EQ(frame.substr(0, 4), "KCA1");
  EXPECT_EQ(frame.substr(4, 16), s.id());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  unsigned char plain[16];
  int n = 0, f = 0;
  const auto *b = reinterpret_cast<const unsigned char *>(frame.data());
  std::string tag = frame.substr(32, 16);
  // The order matters to OpenSSL: nonce length before key and nonce, the 20 bytes of magic and id
  // as authenticated data before the ciphertext, and the tag before the final call, which checks
  // it.
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx, nullptr, nullptr, s.reply_key().data(), b + 20) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &n, b, 20) == 1 &&
                  EVP_DecryptUpdate(ctx, plain, &n, b + 48, static_cast<int>(frame.size() - 48)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain + n, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << "the reply does not open";
  // Status and detail are read from unsigned bytes, so -1 cannot equal a real answer and the
  // caller's comparison fails as well.
  if (!ok || n != 10) {
    return {0, -1, -1};
  }
  return {read_sequence({reinterpret_cast<const char *>(plain), 8}), plain[8], plain[9]};
}

TEST_F(clipboard_service_test, malformed_frames_are_answered_400_at_once_even_while_stopping) {
  const auto s = active();
  const auto good = s->seal(false, request_payload(1, "x"));
  auto reply_magic = good;
  reply_magic[2] = 'A';
  // The shortest request has 48 bytes of header and 8 of sequence, 56 together, so 55 is one too
  // few. The second frame carries the reply magic KCA1, and the third is one byte over the limit.
  for (const auto &frame : {good.substr(0, 55), reply_magic, std::string(max_request_frame_size + 1, 'K')}) {
    bool immediate = false;
    EXPECT_EQ(submit(frame, &immediate), std::make_pair(400, std::string()));
    EXPECT_TRUE(immediate);
  }
  // Framing is checked before the service looks at its own state, so the short frame still gets
  // 400, while the well-formed one gets 503.
  svc->stop();
  bool immediate = false;
  EXPECT_EQ(submit(good.substr(0, 55), &immediate).first, 400);
  EXPECT_TRUE(immediate);
  EXPECT_EQ(submit(good, &immediate).first, 503);
  EXPECT_TRUE(immediate);
}

TEST_F(clipboard_service_test, only_an_active_session_admits_requests) {
  const auto s = svc->open_session(key, id_of(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state.load(), state_opened);
  bool immediate = false;
  EXPECT_EQ(submit(s->seal(false, request_payload(1, "x")), &immediate), std::make_pair(403, std::string()));
  EXPECT_TRUE(immediate);

  s->state = state_active;
  // The 403 above came from submit(), before the frame was opened, so it used up no sequence
  // number.
  const auto answer = submit(s->seal(false, request_payload(2, "h\xc3\xa9llo")));
  EXPECT_EQ(read_reply(*s, answer), std::make_tuple(2u, 0, 1));
  EXPECT_EQ(fake->texts, std::vector<std::string>{"h\xc3\xa9llo"});

  s->state = state_closed;
  EXPECT_EQ(submit(s->seal(false, request_payload(3, "x"))).first, 403);
  // This session is built directly and not by the service, so its id is in neither table.
  const auto stranger = session(key.data(), 16, id_of(9).data(), 16);
  EXPECT_EQ(submit(stranger.seal(false, request_payload(1, "x"))).first, 403);
}

TEST_F(clipboard_service_test, a_frame_that_does_not_open_is_answered_403) {
  const auto s = active();
  auto frame = s->seal(false, request_payload(1, "x"));
  // The last byte belongs to the ciphertext. Framing and id are still right, so the request is
  // admitted and then fails when the worker opens it.
  frame.back() ^= 1;
  EXPECT_EQ(submit(frame), std::make_pair(403, std::string()));
  // The id finds the open session, but the frame was sealed under keys derived from another key.
  const auto wrong_key = session(std::string(16, 'W').data(), 16, id_of(1).data(), 16);
  EXPECT_EQ(submit(wrong_key.seal(false, request_payload(1, "x"))).first, 403);
  EXPECT_TRUE(fake->texts.empty());
}

TEST_F(clipboard_service_test, the_backend_result_becomes_status_and_detail) {
  struct case_t {
    int result;
    int status, detail;
  };
  const auto s = active();
  // Raised for each case, since a repeated number would be answered as stale before the backend is
  // asked.
  std::uint64_t sequence = 0;
  // The low byte is the status and the next one the detail: 768 = 3 * 256 + 0 gives (0, 3), and
  // 259 = 1 * 256 + 3 gives (3, 1).
  for (const auto &c : {case_t{256, 0, 1}, case_t{512, 0, 2}, case_t{768, 0, 3}, case_t{257, 1, 1},
                        case_t{258, 2, 1}, case_t{259, 3, 1}}) {
    fake->result = c.result;
    ++sequence;
    EXPECT_EQ(read_reply(*s, submit(s->seal(false, request_payload(sequence, "t")))),
              std::make_tuple(sequence, c.status, c.detail))
      << c.result;
  }
}

TEST_F(clipboard_service_test, stale_sequences_and_invalid_texts_are_refused_in_the_reply) {
  const auto s = active();
  // Sequence 5 is taken first, so the same frame again and the lower numbers 3 and 0 are stale:
  // status 4. The reply repeats the number of the request it answers.
  const auto first = s->seal(false, request_payload(5, "ok"));
  EXPECT_EQ(read_reply(*s, submit(first)), std::make_tuple(5u, 0, 1));
  EXPECT_EQ(read_reply(*s, submit(first)), std::make_tuple(5u, 4, 1));  // replayed
  EXPECT_EQ(read_reply(*s, submit(s->seal(false, request_payload(3, "x")))), std::make_tuple(3u, 4, 1));
  EXPECT_EQ(read_reply(*s, submit(s->seal(false, request_payload(0, "x")))), std::make_tuple(0u, 4, 1));

  struct case_t {
    const char *what;
    std::string text;
  };
  std::uint64_t sequence = 5;
  // The length is given for the first text because a plain literal would end at the NUL. C0 80 is
  // a two-byte form of NUL, ED A0 80 encodes the surrogate U+D800, and E2 82 lacks the last of
  // three bytes.
  for (const auto &c : {case_t{"NUL", std::string("a\0b", 3)}, case_t{"overlong", "\xc0\x80"},
                        case_t{"surrogate", "\xed\xa0\x80"}, case_t{"truncated", "\xe2\x82"}}) {
    ++sequence;
    const auto frame = s->seal(false, request_payload(sequence, c.text));
    EXPECT_EQ(read_reply(*s, submit(frame)), std::make_tuple(sequence, 5, 1)) << c.what;
    // The refused text used its number up.
    EXPECT_EQ(read_reply(*s, submit(s->seal(false, request_payload(sequence, "fine")))), std::make_tuple(sequence, 4, 1))
      << c.what;
  }
  // The four refused texts took the numbers 6 to 9 and none of them reached the backend. The empty
  // text below takes 10.
  EXPECT_EQ(fake->texts, std::vector<std::string>{"ok"});
  EXPECT_EQ(read_reply(*s, submit(s->seal(false, request_payload(sequence + 1, "")))),
            std::make_tuple(sequence + 1, 0, 1));  // the empty text is a text
}

TEST(clipboard_service, without_a_backend_texts_are_unsupported) {
  service svc(nullptr);
  auto s = svc.open_session(key, id_of(1));
  ASSERT_TRUE(s);
  s->state = state_active;
  reply_box_t box;
  svc.submit(s->seal(false, request_payload(1, "x")), box.callback());
  // Status 2 is the unsupported one. The frame was opened and its number taken all the same, so
  // the client gets a sealed reply and not a bare error code.
  EXPECT_EQ(clipboard_service_test::open_reply(*s, box.wait().second), std::make_tuple(1u, 2, 1));
}

TEST_F(clipboard_service_test, a_second_request_while_one_is_in_progress_is_answered_409) {
  const auto s = active();
  fake->hold_set_text = true;
  reply_box_t first;
  svc->submit(s->seal(false, request_payload(1, "first")), first.callback());
  // Wait until the worker is inside set_text, so that the first request is in progress and no
  // longer just waiting in the slot.
  fake->wait_until([&] { return fake->in_set_text; });
  bool immediate = false;
  EXPECT_EQ(submit(s->seal(false, request_payload(2, "second")), &immediate), std::make_pair(409, std::string()));
  EXPECT_TRUE(immediate);
  fake->release();
  EXPECT_EQ(read_reply(*s, first.wait()), std::make_tuple(1u, 0, 1));
  // Sent right after the first answer, this must not get 409: the worker clears its busy flag
  // before it replies.
  EXPECT_EQ(read_reply(*s, submit(s->seal(false, request_payload(3, "third")))), std::make_tuple(3u, 0, 1));
}

TEST_F(clipboard_service_test, a_session_closed_while_its_text_is_set_is_answered_403) {
  const auto s = active();
  fake->hold_set_text = true;
  reply_box_t box;
  svc->submit(s->seal(false, request_payload(1, "x")), box.callback());
  fake->wait_until([&] { return fake->in_set_text; });
  // Nobody releases the fake here. The changed state makes the cancellation callback return true,
  // and that is what ends set_text.
  s->state = state_closed;
  EXPECT_EQ(box.wait(), std::make_pair(403, std::string()));
  EXPECT_EQ(fake->cancelled_results, 1);
}

TEST_F(clipboard_service_test, sixty_four_open_sessions_at_most_and_a_released_one_makes_room) {
  // The service holds its sessions weakly, so this vector is what keeps the 64 places taken.
  std::vector<std::shared_ptr<session>> sessions;
  for (int n = 0; n < 64; ++n) {
    sessions.push_back(svc->open_session(key, id_of(n)));
    ASSERT_TRUE(sessions.back()) << n;
  }
  EXPECT_FALSE(svc->open_session(key, id_of(64)));
  sessions[10].reset();
  EXPECT_TRUE(svc->open_session(key, id_of(64)));
  // The session returned by the line above was dropped at once, so a place is free. The refusal
  // therefore comes from the id and not from the limit.
  EXPECT_FALSE(svc->open_session(key, id_of(11)));  // still open
  EXPECT_FALSE(svc->open_session(key, std::string(15, 'i')));
  // A wrong id length gives null, but a wrong key length throws from the session's constructor,
  // before the tables are touched.
  EXPECT_THROW(svc->open_session(std::string(15, 'K'), id_of(100)), std::runtime_error);
}

TEST_F(clipboard_service_test, an_id_is_never_both_open_and_pending) {
  const auto s = svc->open_session(key, id_of(1));
  EXPECT_FALSE(svc->register_session(id_of(1), 7, [] { return true; }, {}));
  EXPECT_TRUE(svc->register_session(id_of(2), 7, [] { return true; }, {}));
  EXPECT_FALSE(svc->open_session(key, id_of(2)));
  // Launch 8 and not 7: a second registration by launch 7 would replace its first one instead of
  // meeting it.
  EXPECT_FALSE(svc->register_session(id_of(2), 8, [] { return true; }, {}));  // already pending
  EXPECT_FALSE(svc->register_session(std::string(15, 'i'), 9, [] { return true; }, {}));
  EXPECT_FALSE(svc->register_session(id_of(3), 9, [] { return false; }, {}));
}

// Plays the guest's side of a registration. Both callbacks hold a pointer to this object, so it
// must outlive the requests sent to it. The forwarder runs on the service thread, hence the mutex
// and the atomic flag.
struct guest_t {
  std::mutex mutex;
  std::vector<std::string> frames;
  std::pair<int, std::string> answer{200, std::string(58, 'g')};
  std::atomic<bool> alive{true};
  bool die_while_forwarding = false;

  std::function<std::pair<int, std::string>(const std::string &)> forwarder() {
    return [this](const std::string &frame) {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
      // The guest dies after it has recorded the frame but before its answer is returned, so the
      // service's second check of `alive` has to catch it.
      if (die_while_forwarding) {
        alive = false;
      }
      return answer;
    };
  }
  std::function<bool()> liveness() {
    return [this] { return alive.load(); };
  }
};

TEST_F(clipboard_service_test, a_guest_session_is_forwarded_and_its_answer_passed_on) {
  guest_t guest;
  ASSERT_TRUE(svc->register_session(id_of(5), 1, guest.liveness(), guest.forwarder()));
  // A frame the host cannot open: the guest holds the keys.
  const auto guest_session = session(std::string(16, 'G').data(), 16, id_of(5).data(), 16);
  const auto frame = guest_session.seal(false, request_payload(1, "to the guest"));

  struct case_t {
    const char *what;
    std::pair<int, std::string> answer;
    std::pair<int, std::string> expected;
  };
  // 256 bytes is the largest body that is passed on. A longer one is replaced by an empty 403,
  // whatever status the guest gave.
  const case_t cases[] = {
    {"a reply frame", {200, std::string(58, 'g')}, {200, std::string(58, 'g')}},
    {"a bad gateway", {502, ""}, {502, ""}},
    {"256 bytes", {200, std::string(256, 'g')}, {200, std::string(256, 'g')}},
    {"300 bytes", {200, std::string(300, 'g')}, {403, ""}},
  };
  for (const auto &c : cases) {
    guest.answer = c.answer;
    EXPECT_EQ(submit(frame), c.expected) << c.what;
  }
  // The frame arrives four times, unchanged. The answer that was too long is no exception, since
  // its size is known only after the forwarding.
  EXPECT_EQ(guest.frames, std::vector<std::string>(4, frame));

  guest.die_while_forwarding = true;
  EXPECT_EQ(submit(frame).first, 403);
  EXPECT_EQ(submit(frame).first, 403);  // no longer alive: refused at once
  // Four frames from the table and the one during which the guest died. The last request was
  // refused in submit() and never forwarded.
  EXPECT_EQ(guest.frames.size(), 5u);
}

TEST_F(clipboard_service_test, a_registration_without_forwarder_is_answered_503) {
  ASSERT_TRUE(svc->register_session(id_of(5), 1, [] { return true; }, {}));
  const auto guest_session = session(key.data(), 16, id_of(5).data(), 16);
  // Calling an empty std::function throws, and the worker turns an exception into 503.
  EXPECT_EQ(submit(guest_session.seal(false, request_payload(1, "x"))), std::make_pair(503, std::string()));
}

TEST_F(clipboard_service_test, a_new_registration_of_the_same_launch_replaces_the_old_one) {
  guest_t old_guest, new_guest;
  ASSERT_TRUE(svc->register_session(id_of(5), 1, old_guest.liveness(), old_guest.forwarder()));
  // Both registrations name launch 1, and a launch has one at a time, so the first goes although
  // its guest is still alive.
  ASSERT_TRUE(svc->register_session(id_of(6), 1, new_guest.liveness(), new_guest.forwarder()));
  const auto old_session = session(key.data(), 16, id_of(5).data(), 16);
  EXPECT_EQ(submit(old_session.seal(false, request_payload(1, "x"))).first, 403);
  EXPECT_TRUE(old_guest.frames.empty());
  EXPECT_TRUE(svc->open_session(key, id_of(5)));  // the replaced id is free again
  // A dead registration goes with the next registration.
  new_guest.alive = false;
  // open_session() clears expired sessions but not dead registrations, so the id stays taken until
  // the next register_session() sweeps that table.
  EXPECT_FALSE(svc->open_session(key, id_of(6)));
  EXPECT_TRUE(svc->register_session(id_of(7), 2, [] { return true; }, {}));
  EXPECT_TRUE(svc->open_session(key, id_of(6)));
}

TEST_F(clipboard_service_test, stop_answers_a_waiting_request_403_and_later_ones_503) {
  const auto s = active();
  {
    // The service thread already calls reap() while it is idle, so the flag is set under the
    // fake's lock.
    std::lock_guard lock(fake->mutex);
    fake->hold_reap = true;
  }
  fake->wait_until([&] { return fake->in_reap; });  // the service thread is busy reaping
  reply_box_t waiting;
  svc->submit(s->seal(false, request_payload(1, "never set")), waiting.callback());
  EXPECT_FALSE(waiting.answered());

  // On a thread of its own, because stop() joins the worker, and that is held in reap() until
  // release(). Until the flag is set, the waiting request keeps the service busy and the loop
  // below gets 409.
  auto stopped = std::async(std::launch::async, [&] { svc->stop(); });
  // Once stop has set its flag, a held reference answers 503 at once.
  while (submit(s->seal(false, request_payload(2, "x"))).first != 503) {
    std::this_thread::yield();
  }
  // stop() sets its flag and closes the sessions under one hold of the mutex that submit() takes
  // too, so a 503 seen above means that the session is closed already.
  EXPECT_EQ(s->state.load(), state_closed);
  fake->release();
  stopped.get();
  // The request was admitted before the stop, so the worker still takes it from the slot. It finds
  // the session closed and answers 403 without setting the text.
  EXPECT_EQ(waiting.wait(), std::make_pair(403, std::string()));
  EXPECT_TRUE(fake->texts.empty());
  EXPECT_TRUE(fake->stopped);
  EXPECT_FALSE(svc->open_session(key, id_of(2)));
  EXPECT_FALSE(svc->register_session(id_of(3), 1, [] { return true; }, {}));
}

TEST_F(clipboard_service_test, stop_abandons_a_request_in_progress_with_403) {
  const auto s = active();
  fake->hold_set_text = true;
  reply_box_t box;
  svc->submit(s->seal(false, request_payload(1, "x")), box.callback());
  fake->wait_until([&] { return fake->in_set_text; });
  // The stop flag makes the cancellation callback return true, so the held set_text ends without a
  // release. The join waits for the reply as well.
  svc->stop();
  EXPECT_EQ(box.wait(), std::make_pair(403, std::string()));
  EXPECT_EQ(fake->cancelled_results, 1);
  svc->stop();  // a second stop does nothing
}

TEST_F(clipboard_service_test, a_throwing_reply_callback_does_not_stop_the_service) {
  const auto s = active();
  std::promise<void> called;
  // The callback runs on the service thread, where an exception that got out would end the
  // process. The promise is set before the throw, so the test knows that the callback ran.
  svc->submit(s->seal(false, request_payload(1, "x")), [&](int, std::string) {
    called.set_value();
    throw std::runtime_error("the connection is gone");
  });
  called.get_future().get();
  EXPECT_EQ(read_reply(*s, submit(s->seal(false, request_payload(2, "y")))), std::make_tuple(2u, 0, 1));
}

TEST(clipboard_service, the_process_wide_service_starts_once_and_shuts_down_once) {
  EXPECT_TRUE(supported());
  // instance() never starts the service. This holds only if no earlier test in the process has
  // left one running.
  EXPECT_FALSE(service::instance());
  const auto started = service::ensure_started();
  ASSERT_TRUE(started);
  EXPECT_EQ(service::ensure_started(), started);
  EXPECT_EQ(service::instance(), started);
  // `started` keeps the service object alive past the shutdown, so it can still be asked below and
  // answers 503.
  const auto s = started->open_session(key, id_of(1));
  ASSERT_TRUE(s);
  service::shutdown();
  EXPECT_FALSE(service::instance());
  EXPECT_EQ(s->state.load(), state_closed);
  service::shutdown();  // nothing left to stop
  reply_box_t box;
  started->submit(s->seal(false, request_payload(1, "x")), box.callback());
  EXPECT_EQ(box.wait().first, 503);
  const auto again = service::ensure_started();
  // The old service is still held here, so the new one cannot reuse its address and the comparison
  // means something.
  EXPECT_NE(again, started);
  // Without this the second service and its thread would run on until the static objects are
  // destroyed.
  service::shutdown();
}

} // namespace
} // namespace clipboard
