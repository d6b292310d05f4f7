// What a device's two motors do while programs play rumble effects on it:
// the effects uploaded, which of them play and until when, mixed the way
// the kernel's own memory-less force feedback mixes them (strengths added,
// capped at full). A change of the mix is reported once, when it happens.
// Used by one thread at a time; the time is handed in, so tests need no clock.
#pragma once

#include "src/platform/linux/input/uinput.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace platf::uinput {

// One rumble effect as a program uploads it. A length of 0 plays until the
// program stops it; each repetition waits `delay` before it plays.
struct rumble_effect_t {
  int id = 0;
  std::uint16_t strong = 0;
  std::uint16_t weak = 0;
  std::chrono::milliseconds delay {0};
  std::chrono::milliseconds length {0};
};

class rumble_mixer_t {
public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit rumble_mixer_t(rumble_handler_t on_change) : on_change_(std::move(on_change)) {}

  // A new effect, or new values for one already there (a playing one goes
  // on with them).
  void upload(const rumble_effect_t &effect, time_point now);
  // The effect is gone; one that plays stops.
  void erase(int id, time_point now);
  // Plays the effect `count` times from now; a count of 0 stops it.
  void play(int id, int count, time_point now);
  // The mix at `now`: effects that ran out are dropped.
  void advance(time_point now);
  // When the mix next changes by itself (an effect starts or ends).
  std::optional<time_point> next_change(time_point now) const;

private:
  struct playing_t {
    time_point from;
    int count = 1;
  };
  // Whether the effect plays at `now`; nothing once all its repetitions are over.
  std::optional<bool> active(const rumble_effect_t &effect, const playing_t &playing, time_point now) const;
  void report(time_point now);

  rumble_handler_t on_change_;
  std::map<int, rumble_effect_t> effects_;
  std::map<int, playing_t> playing_;
  std::uint16_t strong_ = 0;
  std::uint16_t weak_ = 0;
};

} // namespace platf::uinput
