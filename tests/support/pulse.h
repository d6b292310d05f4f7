// A PulseAudio daemon of a test's own: per-user mode with no default script
// (-n), one 48 kHz stereo null sink "vsink" as its default sink (or none), a private
// runtime directory and home. While it lives, this process's PulseAudio
// clients (PULSE_SERVER) and the tools it runs reach only this daemon, and
// none of them spawns one.
#pragma once

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// Points this process's PulseAudio clients at `server` (PULSE_SERVER) with
// autospawn off, restoring the environment at destruction.
class pulse_env_t {
public:
  explicit pulse_env_t(const std::string &server);
  ~pulse_env_t();
  pulse_env_t(const pulse_env_t &) = delete;
  pulse_env_t &operator=(const pulse_env_t &) = delete;

private:
  temp_dir_t dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class pulse_daemon_t {
public:
  // True when the daemon and its tools (pactl, paplay) are installed.
  static bool installed();

  // Starts the daemon and waits until it answers; throws when it does not.
  // Without `vsink` it starts with no sink at all.
  explicit pulse_daemon_t(bool vsink = true);
  ~pulse_daemon_t();  // stops the daemon by its PID
  pulse_daemon_t(const pulse_daemon_t &) = delete;
  pulse_daemon_t &operator=(const pulse_daemon_t &) = delete;

  // Runs pactl with the arguments; its standard output when it exits with 0.
  std::optional<std::string> pactl(const std::vector<std::string> &args) const;

  // Plays raw 32-bit float little-endian samples at 48 kHz into `sink`.
  std::unique_ptr<child_process_t> play(const std::string &sink, int channels, const std::string &channel_map,
                                        const std::vector<float> &samples);

  // Ends the daemon with SIGKILL, as a crash would.
  void kill();

  // The daemon's log, for failure messages.
  std::string log() const;

private:
  temp_dir_t dir_;
  std::unique_ptr<child_process_t> daemon_;
  std::unique_ptr<pulse_env_t> env_;
  int plays_ = 0;
};

} // namespace vt::test
