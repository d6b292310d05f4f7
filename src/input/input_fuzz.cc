// What a client sends the input core: a session's packets through
// input::passthrough, then the task pool runs what they queued on a clock
// that moves 1 ms per packet, and the session ends.
//
//   byte 0       settings: bit 0 keyboard, 1 mouse, 2 controller,
//                3 high-resolution scrolling, 4 no touch port, 5 a zero-size one
//   then         packets, each a length byte L and L bytes
#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/core/task_pool.h"
#include "src/input/input.h"
#include "src/platform/testing/recording_input.h"
#include "src/platform/touch_port.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace std::literals;

struct harness_t {
  harness_t() {
    task_pool.set_clock_for_test([this] { return now; });
    log = std::make_shared<vt::test::input_recording_t>();
    handle = input::init(std::make_unique<vt::test::recording_input_t>(log));
    input::set_wake_cursor_for_test([] {});
    mail::hub = mail::make_hub();
  }

  void run_due() {
    while (auto task = task_pool.pop(now)) {
      task->run();
    }
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<vt::test::input_recording_t> log;
  std::unique_ptr<platf::deinit_t> handle;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static harness_t harness;
  if (size == 0) {
    return 0;
  }
  const std::uint8_t settings = data[0];
  config::input = {};
  config::input.keyboard = settings & 1;
  config::input.mouse = settings & 2;
  config::input.controller = settings & 4;
  config::input.high_resolution_scrolling = settings & 8;

  auto hub = mail::make_hub();
  auto session = input::alloc(hub);
  if (!(settings & 16)) {
    input::touch_port_t port{1920, 0, 1920, 1080, 3200, 1080, 285.0f, 0.0f, 0.948148f};
    if (settings & 32) {
      port = {};
    }
    hub->event(mail::touch_port)->raise(port);
  }

  std::size_t at = 1;
  while (at < size) {
    const std::size_t length = data[at++];
    const std::size_t take = length < size - at ? length : size - at;
    input::passthrough(session, std::vector<std::uint8_t>(data + at, data + at + take));
    at += take;
    harness.now += 1ms;
    harness.run_due();
  }

  input::reset(session);
  session.reset();
  harness.now += 30s;
  harness.run_due();
  harness.log->clear();
  return 0;
}
