/*
 * Works out the strength of both motors from two maps, the uploaded effects and the ones playing.
 * Each call that changes a map ends in report(), which drops finished plays, adds up the active
 * ones and calls on_change_ if the sum differs from the last one. No timer runs here: the owner
 * asks next_change() when to come back and then calls advance().
 */
#include "src/platform/linux/input/rumble_mixer.h"

#include <algorithm>

namespace platf::uinput {

void rumble_mixer_t::upload(const rumble_effect_t &effect, time_point now) {
  effects_[effect.id] = effect;
  report(now);
}

void rumble_mixer_t::erase(int id, time_point now) {
  effects_.erase(id);
  playing_.erase(id);
  report(now);
}

void rumble_mixer_t::play(int id, int count, time_point now) {
  // An id without an effect is never put into playing_, because report() and next_change() look
  // effects up with at(), which throws on a missing one.
  if (count <= 0 || !effects_.contains(id)) {
    playing_.erase(id);
  } else {
    playing_[id] = {now, count};
  }
  report(now);
}

void rumble_mixer_t::advance(time_point now) {
  report(now);
}

std::optional<bool> rumble_mixer_t::active(const rumble_effect_t &effect, const playing_t &playing,
                                           time_point now) const {
  const auto offset = now - playing.from;
  if (effect.length.count() <= 0) {
    return offset >= effect.delay;  // until the program stops it
  }
  // With a delay of 100 ms, a length of 200 ms and a count of 2, an offset of 450 ms lies 150 ms
  // into round 1, so the effect plays; from 600 ms on it is over.
  const auto period = effect.delay + effect.length;
  const auto round = offset / period;
  if (round >= playing.count) {
    return std::nullopt;
  }
  return offset - round * period >= effect.delay;
}

std::optional<rumble_mixer_t::time_point> rumble_mixer_t::next_change(time_point now) const {
  std::optional<time_point> next;
  const auto sooner = [&](time_point t) {
    if (!next || t < *next) {
      next = t;
    }
  };
  for (const auto &[id, playing] : playing_) {
    const auto &effect = effects_.at(id);
    const auto offset = now - playing.from;
    if (effect.length.count() <= 0) {
      if (offset < effect.delay) {
        sooner(playing.from + effect.delay);
      }
      continue;
    }
    const auto period = effect.delay + effect.length;
    const auto round = offset / period;
    if (round >= playing.count) {
      sooner(now);  // over: dropped at the next advance
      continue;
    }
    const auto start = playing.from + round * period;
    sooner(offset - round * period < effect.delay ? start + effect.delay : start + period);
  }
  return next;
}

void rumble_mixer_t::report(time_point now) {
  std::uint32_t strong = 0;
  std::uint32_t weak = 0;
  for (auto it = playing_.begin(); it != playing_.end();) {
    const auto &effect = effects_.at(it->first);
    const auto on = active(effect, it->second, now);
    if (!on) {
      it = playing_.erase(it);
      continue;
    }
    if (*on) {
      strong += effect.strong;
      weak += effect.weak;
    }
    ++it;
  }
  // The sums are 32 bits wide and capped before they are narrowed: 0xC000 + 0x8000 gives 0xFFFF,
  // where 16 bits would wrap to 0x4000.
  const auto capped = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF)); };
  if (capped(strong) == strong_ && capped(weak) == weak_) {
    return;
  }
  strong_ = capped(strong);
  weak_ = capped(weak);
  if (on_change_) {
    on_change_(strong_, weak_);
  }
}

} // namespace platf::uinput
