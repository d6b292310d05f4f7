// A sound server of a test's own that PulseAudio clients talk to: either a
// PulseAudio daemon in per-user mode with no default script (-n), or PipeWire
// with WirePlumber and its pulse server (Debian 12 desktops' sound server) on
// a private session bus. It has one 48 kHz stereo null sink "vsink" as its
// default sink (or no sink of the test's), a private runtime directory and
// home. While it lives, this process's PulseAudio clients (PULSE_SERVER) and
// the tools it runs reach only this server, and none of them spawns one.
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

enum class sound_server_e { pulseaudio, pipewire };

// The server of a test that does not choose: PipeWire when VT_SOUND_SERVER is
// "pipewire" (ctest runs some test programs once per server that way).
sound_server_e default_sound_server();
const char *name_of(sound_server_e server);

class pulse_daemon_t {
public:
  // True when the server and the tools (pactl, paplay) are installed.
  static bool installed(sound_server_e server = default_sound_server());

  // Starts the server and waits until it answers; throws when it does not.
  // Without `vsink` it starts with no sink of the test's (PipeWire's pulse
  // server always offers its "auto_null" sink).
  explicit pulse_daemon_t(bool vsink = true, sound_server_e server = default_sound_server());
  ~pulse_daemon_t();  // stops the server's processes by their PIDs
  pulse_daemon_t(const pulse_daemon_t &) = delete;
  pulse_daemon_t &operator=(const pulse_daemon_t &) = delete;

  sound_server_e server() const { return server_; }

  // Runs pactl with the arguments; its standard output when it exits with 0.
  std::optional<std::string> pactl(const std::vector<std::string> &args) const;

  // Plays raw 32-bit float little-endian samples at 48 kHz into `sink`.
  std::unique_ptr<child_process_t> play(const std::string &sink, int channels, const std::string &channel_map,
                                        const std::vector<float> &samples);

  // Ends the server with SIGKILL, as a crash would.
  void kill();
  // Stops the server and starts a new instance of it in the same runtime
  // directory and home (what it had loaded is gone; `vsink` is made again).
  void restart();

  // The server's log, for failure messages.
  std::string log() const;

private:
  void start();
  void stop_processes();

  sound_server_e server_;
  bool vsink_;
  temp_dir_t dir_;
  // In start order; stopped newest first.
  std::vector<std::unique_ptr<child_process_t>> processes_;
  std::unique_ptr<pulse_env_t> env_;
  int plays_ = 0;
};

} // namespace vt::test
