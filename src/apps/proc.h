// The application list (apps.json) and the launcher of the running application:
// preparation commands in order, detached commands let go, the main command in
// a process group of its own, and at the end the group asked to exit, killed
// after the grace period, and the undo commands run newest first.
#pragma once

#include "src/core/thread_annotations.h"
#include "src/platform/deinit.h"
#include "src/platform/linux/process.h"
#include "src/streaming/launch_session.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace proc {

struct prep_cmd_t {
  std::string do_cmd;    // run before the application starts; empty: skipped
  std::string undo_cmd;  // run when it stops; may be empty
  bool elevated = false;
};

struct app_t {
  std::vector<prep_cmd_t> prep_cmds;  // the global ones first, then the application's own
  std::vector<std::string> detached;  // started at launch and left running
  std::string name;
  std::string cmd;          // empty: the desktop, no program is started
  std::string working_dir;  // empty: each command runs in its program's directory
  std::string output;       // file for the commands' output; empty or "null": none
  std::string image_path;
  std::string id;  // decimal, unique within the table
  bool elevated = false;
  bool auto_detach = true;
  bool wait_all = true;
  std::chrono::seconds exit_timeout{5};
  // The application's own variables, set over the file's for its commands
  // only, in file order (values substituted).
  std::vector<std::pair<std::string, std::string>> env;
};

// One reading of apps.json: the applications and the environment block that
// launched programs receive (a copy of the host's environment with the file's
// "env" set over it; the host's own environment is left alone).
struct table_t {
  platf::environment_t env;
  std::vector<app_t> apps;
};

class proc_t {
public:
  // Called when an application with a name stopped (the tray's notification),
  // and after every look at the running application (collects exited children
  // that other parts of the host start).
  struct hooks_t {
    std::function<void(const std::string &name)> app_stopped;
    std::function<void()> reap_children;
  };

  proc_t();  // a copy of the host's environment and no applications
  explicit proc_t(table_t table);
  // Still-owned processes of the main command are killed; no undo command runs.
  ~proc_t() = default;
  proc_t(const proc_t &) = delete;
  proc_t &operator=(const proc_t &) = delete;

  // 0 when launched, -1 when the launch failed (what was started is ended and
  // undone again), 404 when no application has that id. Blocks while the
  // previous application stops and while the preparation commands run.
  int execute(int app_id, std::shared_ptr<rtsp_stream::launch_session_t> launch_session);
  // The running application's id, or 0. Ends the application when its process
  // is gone (unless it auto-detached).
  int running();
  // Stops the application and runs its undo commands; harmless when idle.
  void terminate();

  std::vector<app_t> get_apps() const;
  // The image file to serve for that id; the default image for an unknown id.
  std::string get_app_image(int app_id) const;
  // The name of the application launched last.
  std::string get_running_app_name() const;
  // Takes a newly read table. A running application stays tracked: its
  // process group, owed undo commands and launch time carry over.
  void replace_table(table_t table);

  void set_hooks(hooks_t hooks);
  // The length of one step of the grace period (one second in the host).
  void set_grace_tick_for_test(std::chrono::milliseconds tick);

private:
  // What `running` and the name look at: held only for short looks, never
  // while an outside command runs.
  struct watch_t {
    int app_id = 0;  // 0 fresh, the id from the start of a launch on, -1 after terminate
    std::string name;
    bool auto_detach = true;
    bool wait_all = true;
    std::uint64_t number = 0;  // counts launches
    std::chrono::steady_clock::time_point launch_time;
    bool placebo = false;  // counts as running without a process to watch
    platf::child_t process;
    platf::process_group_t process_group;
  };
  // What the launch's own commands need; only the holder of command_mutex_
  // (a launch or a stop, each whole) touches it.
  struct commands_t {
    app_t app;
    platf::unique_fd_t pipe;    // the output file
    std::size_t prep_done = 0;  // the first prep_done commands owe their undo
    platf::environment_t env;   // the environment of this launch's commands
  };

  std::shared_ptr<const table_t> table() const VT_EXCLUDES(table_mutex_);
  int launch(int app_id, const rtsp_stream::launch_session_t *session) VT_REQUIRES(command_mutex_);
  bool run_prep_cmds() VT_REQUIRES(command_mutex_) VT_EXCLUDES(watch_mutex_);
  void spawn_detached() VT_REQUIRES(command_mutex_);
  bool start_main() VT_REQUIRES(command_mutex_) VT_EXCLUDES(watch_mutex_);
  void set_launch_env(const table_t &table, const app_t &app, const rtsp_stream::launch_session_t *session)
    VT_REQUIRES(command_mutex_);
  // The running id; `ended` names the launch whose process has gone and which is to be stopped.
  int running_locked(std::optional<std::uint64_t> &ended) VT_REQUIRES(watch_mutex_);
  void stop_if_still(std::uint64_t number) VT_EXCLUDES(command_mutex_, watch_mutex_);
  void stop() VT_REQUIRES(command_mutex_) VT_EXCLUDES(watch_mutex_);
  void run_undo_cmds() VT_REQUIRES(command_mutex_);
  std::filesystem::path working_dir_for(const std::string &cmd) const VT_REQUIRES(command_mutex_);

  // Held for a whole launch or stop, outside commands and grace period
  // included; taken before watch_mutex_.
  mutable vt_sync::mutex_t command_mutex_ VT_ACQUIRED_BEFORE(watch_mutex_);
  commands_t commands_ VT_GUARDED_BY(command_mutex_);
  mutable vt_sync::mutex_t watch_mutex_ VT_ACQUIRED_BEFORE(table_mutex_);
  watch_t watch_ VT_GUARDED_BY(watch_mutex_);
  hooks_t hooks_ VT_GUARDED_BY(watch_mutex_);
  std::chrono::milliseconds grace_tick_ VT_GUARDED_BY(watch_mutex_){std::chrono::seconds(1)};

  // Held only briefly, so that reading and replacing the list never waits for a launch.
  mutable vt_sync::mutex_t table_mutex_;
  std::shared_ptr<const table_t> table_ VT_GUARDED_BY(table_mutex_);
  // The per-launch variables: they stay for the next launch until a refresh.
  platf::environment_t launch_vars_ VT_GUARDED_BY(table_mutex_);
};

// The process-wide table.
extern proc_t proc;

// Destroying it stops the running application of proc::proc.
class deinit_t: public platf::deinit_t {
public:
  ~deinit_t() override;
};
std::unique_ptr<platf::deinit_t> init();

// The table read from the file, or nothing after a failure (already logged).
std::optional<table_t> parse(const std::string &file_name, const std::vector<prep_cmd_t> &global_prep_cmds);
// The same with the configured global preparation commands.
std::optional<table_t> parse(const std::string &file_name);
// Reads the file into proc::proc; a failed reading leaves the table as it was.
void refresh(const std::string &file_name);

// The image file that a configured image path stands for.
std::string validate_app_image_path(const std::string &path);
// First the id without the index, second the id with it.
std::pair<std::string, std::string> calculate_app_id(const std::string &name, const std::string &image_path,
                                                     int index);
// SHA-256 of the file's content, lower-case hex, first byte first.
std::optional<std::string> file_digest(const std::string &path);
// Substitutes $(NAME) from `env` (an unset name gives nothing); "$$" is one
// "$". Throws std::out_of_range("Missing closing bracket ')'") for an
// unclosed reference.
std::string parse_env_val(const std::string &value, const platf::environment_t &env);
// The ")" that closes the "(" at begin, or end.
std::string::const_iterator find_match(std::string::const_iterator begin, std::string::const_iterator end);
// The directory of the command's program (looked up in the colon-separated
// directories of `path_var` when its name is not absolute), or an empty path.
std::filesystem::path find_working_directory(const std::string &cmd, const std::string &path_var);
// Asks the group to exit, waits up to `exit_timeout` (in steps of `tick`),
// kills what remains, and lets the main process go.
void terminate_process_group(platf::child_t &process, platf::process_group_t &group,
                             std::chrono::seconds exit_timeout,
                             std::chrono::milliseconds tick = std::chrono::seconds(1));

} // namespace proc
