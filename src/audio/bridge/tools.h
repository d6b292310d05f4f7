// The bridge changes the sound server's routing through its command-line tool
// `pactl`, never through the host's own audio control: runners for outside
// programs, the microphone route's backend over them, source queries, the
// default-source switch and the sink-input mover, a thread that moves the
// desktop's playback streams onto the host's virtual stereo sink once that
// sink has become the server's default.
#pragma once

#include "src/audio/bridge/mic_route.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonobus {

// Incremented whenever pending sink-input moves are cancelled: by every new
// mover (which keeps the new value) and by the bridge when its session ends.
extern std::atomic<std::uint64_t> move_generation;

// The program found in the host's PATH, run with the arguments and the host's
// environment, standard input from /dev/null, standard error to /dev/null.
// Its standard output, trimmed, when it exited with status 0 within the
// tools' time limit; nothing when it is missing, could not start, failed, was
// killed or overran (then it is killed). Never throws. The child is waited for
// by its own pid alone, so no other collector can take its status.
std::optional<std::string> run_tool_output(const std::string &program, const std::vector<std::string> &args);
// The same with standard output to /dev/null: true when it exited with 0.
bool run_tool(const std::string &program, const std::vector<std::string> &args);
// How long one run may take before it counts as failed (tests shorten it).
void set_tool_time_limit_for_test(std::chrono::milliseconds limit);

// Without leading and trailing space, tab, line feed and carriage return.
std::string trim(const std::string &text);

// The route's backend over `pactl` from the PATH.
audio::PactlBackend microphone_backend();

// The name when the server has a source of exactly that name.
std::optional<std::string> find_source(const std::string &name);
// The monitor of the configured output device (sonobus_output_device).
std::optional<std::string> output_device_monitor();
std::optional<std::string> get_default_source();

// Makes `target` the server's default source when sonobus_set_default_source
// is set: up to three tries, 500 ms apart. `cancelled` is asked before each
// try and pause; true ends the switch.
void switch_default_source(const std::string &target, const std::function<bool()> &cancelled = {});

struct move_result_t {
  bool listed = false;       // the sinks were listed and the target is among them
  bool inputs_seen = false;  // at least one sink input was listed
  std::int32_t attempted = 0;
  std::int32_t moved = 0;
  bool operator==(const move_result_t &) const = default;
};

// Starts a mover for `target` (nothing for an empty one) and returns at once.
// A mover polls for at most 120 cycles of 250 ms: while the default sink is
// another one it waits; otherwise it moves every playback stream that is not
// on the target or the bridge's own sinks, and ends once a pass after one that
// moved a stream finds them all in place. A newer generation ends it at its
// next cycle or move.
void schedule_move_sink_inputs(const std::string &target);
// One move pass for `target` under `generation`.
move_result_t move_sink_inputs(const std::string &target, std::uint64_t generation);
// Increments the generation and wakes the movers that wait, so that they end.
void cancel_pending_moves();
// Movers still running.
int live_movers();
// Cancels every mover and waits until none runs (host exit).
void end_movers();

// Parsers of pactl's short lists, for the fuzzer: (index, name) of "list short
// sinks" with the first name of a repeated index kept, (input, sink) of "list
// short sink-inputs", and the source names of "list short sources".
std::vector<std::pair<int, std::string>> parse_short_sinks(const std::string &text);
std::vector<std::pair<int, int>> parse_short_sink_inputs(const std::string &text);
std::vector<std::string> parse_short_sources(const std::string &text);

} // namespace sonobus
