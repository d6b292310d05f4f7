/*
 * Loads the application list from a JSON file and runs one application of it at a time, from
 * preparation commands to undo commands. A launch stops the previous application, copies the
 * chosen entry, builds its environment, runs the preparation commands, spawns the detached ones
 * and starts the main program; running() then polls that program and stops the application once it
 * has ended. The command lock is held across whole launches and stops, while the watch lock and
 * the table lock guard short reads and writes of the polled state and of the list. The command
 * lock is taken first and the others inside it; running() releases the watch lock before it tries
 * the command lock. A new list replaces the old one as a whole, and a file that fails to load
 * leaves the old one in place.
 */
#include "src/apps/proc.h"

#include "src/apps/display_device_session.h"
#include "src/core/logging.h"
#include "src/core/paths.h"
#include "src/core/utility.h"

#include <boost/crc.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace proc {

// The instance that refresh() fills and deinit_t ends.
proc_t proc;

namespace {

namespace pt = boost::property_tree;

// A main program that exits with 0 this soon after its launch handed over to
// another program: the application counts as a detached one from then on.
constexpr auto auto_detach_window = std::chrono::seconds(5);

// A path as the log lines print it: in double quotes, "&" escaping '"' and '&'.
std::string quoted(const std::filesystem::path &p) {
  std::ostringstream out;
  out << std::quoted(p.string(), '"', '&');
  return out.str();
}

// Doubles as the mark for "no image of its own": calculate_app_id compares against this path and
// then leaves the image out of the id.
std::string default_image() {
  return paths::data_dir() + "/box.png";
}

// Only a regular file (or a link to one) can be an image: a FIFO or a device
// named like one would block every reader of the list, which digests it.
bool image_file_exists(const std::filesystem::path &p) {
  // With an error code, a path that cannot be examined counts as no image instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char of a non-ASCII name can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Reads the checksum as a signed number and drops the sign, so that the text fits the int that
// execute() receives and turns back into text for its look-up. A checksum of 4294967295 is -1 as a
// signed number and becomes "1".
std::string crc32_id(const std::string &text) {
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  const auto value = static_cast<std::int32_t>(crc.checksum());
  // The smallest 32-bit integer has no positive counterpart and keeps its sign.
  return std::to_string(value == INT32_MIN ? static_cast<std::int64_t>(value) : std::abs(static_cast<std::int64_t>(value)));
}

// A missing key reads as empty text. An unclosed "$(" throws out of parse_env_val and fails the
// whole list.
std::string substituted(const pt::ptree &node, const std::string &key, const platf::environment_t &env) {
  return parse_env_val(node.get<std::string>(key, ""), env);
}

// The global commands come before the application's own, and run_undo_cmds walks the list
// backwards, so the global ones are undone last. Variables are replaced here, when the list is
// read, and thus see the file's environment but neither the application's "env" nor the client's
// values.
std::vector<prep_cmd_t> read_prep_cmds(const pt::ptree &node, const std::vector<prep_cmd_t> &global_prep_cmds,
                                       const platf::environment_t &env) {
  std::vector<prep_cmd_t> cmds;
  if (!node.get_optional<bool>("exclude-global-prep-cmd").value_or(false)) {
    for (const auto &cmd : global_prep_cmds) {
      cmds.push_back({parse_env_val(cmd.do_cmd, env), parse_env_val(cmd.undo_cmd, env), cmd.elevated});
    }
  }
  if (const auto own = node.get_child_optional("prep-cmd")) {
    for (const auto &[_, cmd] : *own) {
      cmds.push_back({substituted(cmd, "do", env), substituted(cmd, "undo", env),
                      cmd.get_optional<bool>("elevated").value_or(false)});
    }
  }
  return cmds;
}

// An environment entry is stored as "name=value", so a name containing '=' would be split at the
// wrong place.
bool valid_variable_name(const std::string &name) {
  return !name.empty() && name.find('=') == std::string::npos;
}

// An application's "env" object. A later variable sees the earlier ones; a
// name that cannot be a variable is skipped with a warning, so that one bad
// entry does not cost the whole list.
std::vector<std::pair<std::string, std::string>> read_app_env(const pt::ptree &node, const std::string &app_name,
                                                              platf::environment_t env) {
  std::vector<std::pair<std::string, std::string>> vars;
  const auto entries = node.get_child_optional("env");
  if (!entries) {
    return vars;
  }
  for (const auto &[name, value] : *entries) {
    if (!valid_variable_name(name)) {
      BOOST_LOG(logging::warning) << "env of [" << app_name << "]: invalid variable name [" << name << "] skipped";
      continue;
    }
    auto text = parse_env_val(value.get_value<std::string>(), env);
    // `env` is this call's own copy: the variable becomes visible to the entries after it, but not
    // to other applications.
    env.set(name, text);
    vars.emplace_back(name, std::move(text));
  }
  return vars;
}

app_t read_app(const pt::ptree &node, const std::vector<prep_cmd_t> &global_prep_cmds,
               const platf::environment_t &env) {
  app_t app;
  app.prep_cmds = read_prep_cmds(node, global_prep_cmds, env);
  if (const auto detached = node.get_child_optional("detached")) {
    for (const auto &[_, cmd] : *detached) {
      app.detached.push_back(parse_env_val(cmd.get_value<std::string>(), env));
    }
  }
  // The one member that must be present: without a name the read throws and the whole file is
  // rejected. The others fall back to a default.
  app.name = parse_env_val(node.get<std::string>("name"), env);
  app.cmd = substituted(node, "cmd", env);
  app.working_dir = substituted(node, "working-dir", env);
  app.output = substituted(node, "output", env);
  app.image_path = substituted(node, "image-path", env);
  // get_optional is also empty for a value that cannot be converted, so a malformed flag or
  // timeout takes its default just as a missing one does.
  app.elevated = node.get_optional<bool>("elevated").value_or(false);
  app.auto_detach = node.get_optional<bool>("auto-detach").value_or(true);
  app.wait_all = node.get_optional<bool>("wait-all").value_or(true);
  // Zero or a negative number is kept and makes terminate_process_group kill without asking first.
  app.exit_timeout = std::chrono::seconds(node.get_optional<std::int64_t>("exit-timeout").value_or(5));
  app.env = read_app_env(node, app.name, env);
  return app;
}

// The launched programs' environment: the host's, with the file's variables
// set over it in file order, so that later entries, the applications' members
// and the program look-ups see them. The host's own environment is never
// changed: other threads read it.
platf::environment_t read_env(const pt::ptree &entries) {
  auto env = platf::environment_t::from_host();
  for (const auto &[name, value] : entries) {
    // Stricter than for an application's variables: every entry depends on this environment, so a
    // bad name here fails the load.
    if (!valid_variable_name(name)) {
      throw std::invalid_argument("env: invalid variable name [" + name + "]");
    }
    // The value is expanded before the variable is set, so an entry can extend itself: PATH as
    // "$(PATH):/opt/bin" picks up the host's PATH and appends to it.
    env.set(name, parse_env_val(value.get_value<std::string>(), env));
  }
  return env;
}

table_t read_table(const std::string &file_name, const std::vector<prep_cmd_t> &global_prep_cmds) {
  pt::ptree tree;
  pt::read_json(file_name, tree);
  const auto &apps = tree.get_child("apps");

  table_t table;
  // Must precede the loop, since the applications' members are expanded with this environment. A
  // file without an "env" object throws here.
  table.env = read_env(tree.get_child("env"));
  std::set<std::string> taken;
  int index = 0;
  for (const auto &[_, node] : apps) {
    auto app = read_app(node, global_prep_cmds, table.env);
    // The index counts every application, not just duplicates. If entries 0 and 3 have the same
    // name and image, entry 0 gets the id of the plain text and entry 3 the id of the text
    // followed by "3"; moving the second one therefore changes its id.
    auto [id, id_with_index] = calculate_app_id(app.name, app.image_path, index++);
    app.id = taken.count(id) ? id_with_index : id;
    taken.insert(app.id);
    table.apps.push_back(std::move(app));
  }
  return table;
}

// Empty for other channel counts; set_launch_env then does not set the variable.
std::string audio_configuration(int channels) {
  switch (channels) {
    case 2: return "2.0";
    case 6: return "5.1";
    case 8: return "7.1";
    default: return {};
  }
}

const char *bool_text(bool b) {
  return b ? "true" : "false";
}

} // namespace

proc_t::proc_t() : proc_t(table_t{platf::environment_t::from_host(), {}}) {}

proc_t::proc_t(table_t table) : table_(std::make_shared<const table_t>(std::move(table))) {}

// Hands out shared ownership of an immutable table: a caller can go on reading it without the lock
// while replace_table puts another in its place.
std::shared_ptr<const table_t> proc_t::table() const {
  vt_sync::lock_t lock(table_mutex_);
  return table_;
}

void proc_t::replace_table(table_t table) {
  auto fresh = std::make_shared<const table_t>(std::move(table));
  vt_sync::lock_t lock(table_mutex_);
  table_ = std::move(fresh);
  // Values left from earlier launches go with the old list; the next launch starts from an empty
  // set.
  launch_vars_ = {};
}

void proc_t::set_hooks(hooks_t hooks) {
  vt_sync::lock_t lock(watch_mutex_);
  hooks_ = std::move(hooks);
}

void proc_t::set_grace_tick_for_test(std::chrono::milliseconds tick) {
  vt_sync::lock_t lock(watch_mutex_);
  grace_tick_ = tick;
}

std::vector<app_t> proc_t::get_apps() const {
  return table()->apps;
}

// An unknown id gives an empty path, which validate_app_image_path turns into the default image.
std::string proc_t::get_app_image(int app_id) const {
  const auto t = table();
  const auto id = std::to_string(app_id);
  const auto it = std::find_if(t->apps.begin(), t->apps.end(), [&](const app_t &app) { return app.id == id; });
  return validate_app_image_path(it == t->apps.end() ? std::string() : it->image_path);
}

// stop() resets the id but leaves the name, so after an application has ended this still returns
// the name of the last one launched.
std::string proc_t::get_running_app_name() const {
  vt_sync::lock_t lock(watch_mutex_);
  return watch_.name;
}

// Returns 0 when the application was started, 404 when the list has no such id and -1 when a
// preparation command or the main program failed. The command lock is held throughout, so a
// terminate() from another thread waits until the launch is through.
int proc_t::execute(int app_id, std::shared_ptr<rtsp_stream::launch_session_t> launch_session) {
  vt_sync::lock_t lock(command_mutex_);
  try {
    return launch(app_id, launch_session.get());
  }
  catch (...) {
    // Nothing half-started may outlive a launch that threw.
    stop();
    throw;
  }
}

int proc_t::launch(int app_id, const rtsp_stream::launch_session_t *session) {
  // Comes before the look-up, so a request for an unknown id also ends the application that was
  // running.
  stop();

  const auto t = table();
  const auto id = std::to_string(app_id);
  const auto it = std::find_if(t->apps.begin(), t->apps.end(), [&](const app_t &app) { return app.id == id; });
  if (it == t->apps.end()) {
    BOOST_LOG(logging::error) << "Couldn't find app with ID [" << app_id << "]";
    return 404;
  }

  // A copy, not a reference into the table: the undo commands and the exit timeout must still be
  // there at the stop, even if the list was replaced meanwhile.
  commands_.app = *it;
  commands_.prep_done = 0;
  // Needed before the first command, since working_dir_for searches the PATH of the environment
  // built here.
  set_launch_env(*t, commands_.app, session);
  {
    vt_sync::lock_t lock(watch_mutex_);
    // Set before the preparation commands run, so if one of them fails, stop() finds a name and an
    // id, calls the app_stopped hook and reverts the display configuration.
    watch_.app_id = app_id;
    watch_.name = it->name;
    watch_.auto_detach = it->auto_detach;
    watch_.wait_all = it->wait_all;
    // Tells this launch from an earlier one of the same application; stop_if_still compares it
    // before it stops anything.
    ++watch_.number;
  }

  const auto &output = commands_.app.output;
  // An empty output or the word "null" leaves the pipe null, and the commands are then run without
  // an output file.
  if (!output.empty() && output != "null") {
    commands_.pipe = platf::open_for_append(output);
  }

  if (!run_prep_cmds()) {
    stop();
    return -1;
  }
  spawn_detached();
  if (!start_main()) {
    stop();
    return -1;
  }
  return 0;
}

// Layers three sources, later ones winning: the file's environment, the application's variables
// and the host's own values. The last layer starts from what the previous launch stored, so a
// launch without a session still passes on the client values of an earlier one until replace_table
// clears them.
void proc_t::set_launch_env(const table_t &table, const app_t &app, const rtsp_stream::launch_session_t *session) {
  platf::environment_t vars;
  {
    vt_sync::lock_t lock(table_mutex_);
    vars = launch_vars_;
  }
  // Client values reach the commands only as environment values, never as
  // parts of a command line.
  vars.set("VANTOREL_APP_ID", app.id);
  vars.set("VANTOREL_APP_NAME", app.name);
  if (session) {
    vars.set("VANTOREL_CLIENT_WIDTH", std::to_string(session->width));
    vars.set("VANTOREL_CLIENT_HEIGHT", std::to_string(session->height));
    vars.set("VANTOREL_CLIENT_FPS", std::to_string(session->fps));
    vars.set("VANTOREL_CLIENT_HDR", bool_text(session->enable_hdr));
    vars.set("VANTOREL_CLIENT_GCMAP", std::to_string(session->gcmap));
    vars.set("VANTOREL_CLIENT_HOST_AUDIO", bool_text(session->host_audio));
    vars.set("VANTOREL_CLIENT_ENABLE_SOPS", bool_text(session->enable_sops));
    if (const auto config = audio_configuration(rtsp_stream::audio_channels(*session)); !config.empty()) {
      vars.set("VANTOREL_CLIENT_AUDIO_CONFIGURATION", config);
    }
    vars.set("VANTOREL_CLIENT_AUDIO_SURROUND_PARAMS", session->surround_params);
  }
  {
    vt_sync::lock_t lock(table_mutex_);
    launch_vars_ = vars;
  }
  commands_.env = table.env;
  for (const auto &[name, value] : app.env) {
    commands_.env.set(name, value);
  }
  // The host's own values last: an application's variable cannot stand in for them.
  for (const auto &[name, value] : vars.vars()) {
    commands_.env.set(name, value);
  }
}

// An explicit directory of the application applies to all its commands. Otherwise each command
// runs in the directory of its own program, searched in the PATH the command will see.
std::filesystem::path proc_t::working_dir_for(const std::string &cmd) const {
  if (!commands_.app.working_dir.empty()) {
    return commands_.app.working_dir;
  }
  return find_working_directory(cmd, commands_.env.get("PATH").value_or(""));
}

// prep_done counts the commands whose undo is due. If the second of three fails, it stays at 1 and
// run_undo_cmds undoes the first alone. A command that is skipped, because its do part is empty or
// a desktop entry may not run it, is counted, so its undo part still runs.
bool proc_t::run_prep_cmds() {
  const auto &cmds = commands_.app.prep_cmds;
  for (; commands_.prep_done < cmds.size(); ++commands_.prep_done) {
    const auto &cmd = cmds[commands_.prep_done];
    if (cmd.do_cmd.empty()) {
      continue;
    }
    BOOST_LOG(logging::info) << "Executing Do Cmd: [" << cmd.do_cmd << "]";
    std::error_code ec;
    auto child = platf::run_command(cmd.elevated, true, cmd.do_cmd, working_dir_for(cmd.do_cmd), commands_.env,
                                    commands_.pipe.get(), ec, nullptr);
    if (ec) {
      BOOST_LOG(logging::error) << "Couldn't run [" << cmd.do_cmd << "]: System: " << ec.message();
      // A desktop entry tolerates a preparation command it may not run.
      if (commands_.app.cmd.empty() && ec == std::errc::permission_denied) {
        continue;
      }
      return false;
    }
    // Each command is waited for, so the next one and the main program start after its work is
    // done.
    const int code = child.wait(ec);
    if (ec) {
      BOOST_LOG(logging::error) << "waitpid() failed for [" << cmd.do_cmd << "]: " << ec.message();
      return false;
    }
    if (code != 0) {
      BOOST_LOG(logging::error) << "[" << cmd.do_cmd << "] failed with code [" << code << "]";
      return false;
    }
  }
  return true;
}

// No process group is requested and the handles are given up, so stop() has nothing to end these
// programs by. One that cannot be started costs a warning, not the launch.
void proc_t::spawn_detached() {
  for (const auto &cmd : commands_.app.detached) {
    const auto dir = working_dir_for(cmd);
    BOOST_LOG(logging::info) << "Spawning [" << cmd << "] in [" << quoted(dir) << "]";
    std::error_code ec;
    auto child = platf::run_command(commands_.app.elevated, true, cmd, dir, commands_.env, commands_.pipe.get(), ec,
                                    nullptr);
    if (ec) {
      BOOST_LOG(logging::warning) << "Couldn't spawn [" << cmd << "]: System: " << ec.message();
      continue;
    }
    child.detach();
  }
}

bool proc_t::start_main() {
  const auto &cmd = commands_.app.cmd;
  if (cmd.empty()) {
    BOOST_LOG(logging::info) << "Executing [Desktop]";
    vt_sync::lock_t lock(watch_mutex_);
    // Without a main program there is nothing to poll: this flag makes running() report the
    // application until stop() clears it.
    watch_.placebo = true;
    watch_.launch_time = std::chrono::steady_clock::now();
    return true;
  }
  const auto dir = working_dir_for(cmd);
  BOOST_LOG(logging::info) << "Executing: [" << cmd << "] in [" << quoted(dir) << "]";
  std::error_code ec;
  // Filled by run_command along with the process; the group lets a later look and the stop reach
  // the program's children too.
  platf::process_group_t group;
  auto process =
    platf::run_command(commands_.app.elevated, true, cmd, dir, commands_.env, commands_.pipe.get(), ec, &group);
  if (ec) {
    BOOST_LOG(logging::warning) << "Couldn't run [" << cmd << "]: System: " << ec.message();
    return false;
  }
  // Watched from now on; the time goes with it, so that an early exit is
  // measured from this start.
  vt_sync::lock_t lock(watch_mutex_);
  watch_.process = std::move(process);
  watch_.process_group = std::move(group);
  watch_.launch_time = std::chrono::steady_clock::now();
  return true;
}

// Looks under the watch lock and stops after releasing it, because stop() takes that lock itself
// and may spend seconds on the grace period and the undo commands. An application found ended
// gives 0, even if another launch begins meanwhile.
int proc_t::running() {
  std::optional<std::uint64_t> ended;
  int id = 0;
  {
    vt_sync::lock_t lock(watch_mutex_);
    id = running_locked(ended);
  }
  if (ended) {
    stop_if_still(*ended);
  }
  vt_sync::lock_t lock(watch_mutex_);
  // The hook runs with the watch lock held, so set_hooks cannot replace it during the call, and a
  // slow hook holds up other callers of running().
  if (hooks_.reap_children) {
    hooks_.reap_children();
  }
  return id;
}

// Needs the watch lock. The checks go from the widest sign of life to the narrowest: a desktop or
// detached application, then a living process group, then the main program. `ended` is set to the
// launch number in the one look that finds the main program gone; later looks find no process and
// just return 0.
int proc_t::running_locked(std::optional<std::uint64_t> &ended) {
  if (watch_.placebo) {
    return watch_.app_id;
  }
  const auto group = watch_.process_group.id();
  // With wait_all a launcher may exit while its children go on: the application counts as running
  // until the group is empty. Without it the main program alone decides. An id of -1 stands for no
  // group.
  if (watch_.wait_all && group != -1 && platf::process_group_running(group)) {
    return watch_.app_id;
  }
  auto &process = watch_.process;
  if (process.valid() && !process.ended()) {
    std::error_code ec;
    if (!process.try_wait(ec)) {
      if (!ec) {
        return watch_.app_id;
      }
      // ECHILD: another part of the host collected it. Any other failure says
      // nothing about the process: reading it as a clean exit could end or
      // auto-detach an application that still runs.
      if (ec != std::errc::no_child_process) {
        throw std::system_error(ec, "running error");
      }
      process.set_ended(0);
    }
  }
  const auto status = process.raw_status();
  // An empty status does not equal 0, so a look without any exit status cannot take this branch.
  if (watch_.auto_detach && status == 0 &&
      std::chrono::steady_clock::now() - watch_.launch_time < auto_detach_window) {
    BOOST_LOG(logging::info) << "App exited gracefully within 5 seconds of launch. Treating the app as a detached command.";
    BOOST_LOG(logging::info) << "Adjust this behavior in the Applications tab or apps.json if this is not what you want.";
    watch_.placebo = true;
    return watch_.app_id;
  }
  if (process.valid()) {
    BOOST_LOG(logging::info) << "App exited with code [" << status.value_or(0) << "]";
    // Ended here, stopped outside this lock: its undo commands run outside it.
    process.detach();
    process = {};
    ended = watch_.number;
  }
  return 0;
}

// `number` is the launch that was seen to end. Between that look and the lock taken here another
// launch may have come: if launch 7 ended and 8 is now current, the numbers differ and 8 is left
// alone. An id that is not positive means a stop has already been through.
void proc_t::stop_if_still(std::uint64_t number) {
  // A launch or stop under way ends this application itself (a launch stops
  // the one before first): nothing to wait for.
  if (!command_mutex_.try_lock()) {
    return;
  }
  try {
    bool current = false;
    {
      vt_sync::lock_t lock(watch_mutex_);
      current = watch_.number == number && watch_.app_id > 0;
    }
    if (current) {
      stop();
    }
  }
  catch (...) {
    // The lock came from try_lock without a guard object, so the exception path has to release it
    // by hand; otherwise each later launch and stop would block.
    command_mutex_.unlock();
    throw;
  }
  command_mutex_.unlock();
}

void proc_t::terminate() {
  vt_sync::lock_t lock(command_mutex_);
  stop();
}

// Callers hold the command lock. Can be repeated without effect: the process and group were moved
// out, prep_done is back at 0 and the id is -1, so a second call neither runs an undo command nor
// reports a stop.
void proc_t::stop() {
  platf::child_t process;
  platf::process_group_t group;
  std::chrono::milliseconds tick;
  {
    vt_sync::lock_t lock(watch_mutex_);
    watch_.placebo = false;
    process = std::move(watch_.process);
    // The group can outlive the main program: running_locked clears the process but leaves the
    // group, so children that remain are still ended here.
    group = std::move(watch_.process_group);
    tick = grace_tick_;
  }
  // The grace period and the undo commands run without the watch lock: a
  // look at the application meanwhile finds it no longer running.
  terminate_process_group(process, group, commands_.app.exit_timeout, tick);
  process = {};
  group = {};
  // After the processes are gone, so that an undo command does not change settings under a running
  // application, and before the output file is closed, since these commands write to it as well.
  run_undo_cmds();
  commands_.pipe.reset();
  std::function<void(const std::string &)> app_stopped;
  std::string name;
  {
    vt_sync::lock_t lock(watch_mutex_);
    if (!watch_.name.empty() && watch_.app_id > 0) {
      name = watch_.name;
      // The hook is copied and called after the watch lock is released, so it may query the
      // running application without waiting on this thread's lock.
      app_stopped = hooks_.app_stopped;
    }
    watch_.app_id = -1;
  }
  if (!name.empty()) {
    if (app_stopped) {
      app_stopped(name);
    }
    display_device::revert_configuration();
  }
}

// Undoes in reverse order and goes on after a failure, so that one broken command does not keep
// the earlier ones from being undone. The counter ends at 0.
void proc_t::run_undo_cmds() {
  const auto &cmds = commands_.app.prep_cmds;
  for (; commands_.prep_done > 0; --commands_.prep_done) {
    const auto &cmd = cmds[commands_.prep_done - 1];
    if (cmd.undo_cmd.empty()) {
      continue;
    }
    BOOST_LOG(logging::info) << "Executing Undo Cmd: [" << cmd.undo_cmd << "]";
    std::error_code ec;
    auto child = platf::run_command(cmd.elevated, true, cmd.undo_cmd, working_dir_for(cmd.undo_cmd), commands_.env,
                                    commands_.pipe.get(), ec, nullptr);
    if (ec) {
      BOOST_LOG(logging::warning) << "System: " << ec.message();
      continue;
    }
    const int code = child.wait(ec);
    if (ec) {
      BOOST_LOG(logging::warning) << "System: " << ec.message();
    }
    else if (code != 0) {
      BOOST_LOG(logging::warning) << "Return code [" << code << "]";
    }
  }
}

// First ends the group, politely if there is time for it and then by force, and afterwards the
// single process in case it is still there. Both handles belong to the caller, who may pass empty
// ones.
void terminate_process_group(platf::child_t &process, platf::process_group_t &group,
                             std::chrono::seconds exit_timeout, std::chrono::milliseconds tick) {
  const auto id = group.id();
  // In POSIX a signal to group 0 goes to the sender's own group. Either case would end the host
  // along with the application, so the group is skipped and just the process is handled below.
  if (id == 0 || (id != -1 && id == platf::own_process_group())) {
    BOOST_LOG(logging::warning) << "Skipping termination of unsafe process group handle for app shutdown.";
  }
  else if (id != -1 && platf::process_group_running(id)) {
    if (exit_timeout.count() <= 0) {
      BOOST_LOG(logging::info)
        << "No graceful exit timeout was specified for this app. Forcefully terminating the app's processes.";
    }
    else if (!platf::terminate_process_group(id)) {
      BOOST_LOG(logging::info)
        << "App did not respond to a graceful termination request. Forcefully terminating the app's processes.";
    }
    else {
      BOOST_LOG(logging::info) << "Successfully requested the app to exit. Waiting up to " << exit_timeout.count()
                               << " seconds for it to close.";
      bool exited = false;
      // Looks before each sleep and once more after the last. With a timeout of 5 there are up to
      // six looks and five sleeps; the count is of ticks, so a shorter tick shortens the whole
      // wait.
      for (std::int64_t sleeps = 0;; ++sleeps) {
        if (!platf::process_group_running(id)) {
          BOOST_LOG(logging::info) << "All app processes have successfully exited.";
          exited = true;
          break;
        }
        if (sleeps >= exit_timeout.count()) {
          break;
        }
        std::this_thread::sleep_for(tick);
      }
      if (!exited) {
        BOOST_LOG(logging::warning) << "App did not fully exit within the timeout. Terminating the app's remaining processes.";
      }
    }
    // Also reached after a polite exit, which catches a member that appeared after the last look.
    platf::kill_process_group(id);
    group.clear();
  }

  if (!process.valid()) {
    return;
  }
  if (!process.ended()) {
    std::error_code ec;
    // False without an error means the process still runs and must be killed; an error means it
    // cannot be waited for, and it is then marked as ended.
    if (!process.try_wait(ec)) {
      if (!ec) {
        process.kill(ec);
        if (ec) {
          BOOST_LOG(logging::warning) << "Failed to terminate process (" << ec.message() << ").";
        }
      }
      else {
        process.set_ended(0);
      }
    }
  }
  process.detach();
}

deinit_t::~deinit_t() {
  proc.terminate();
}

// The caller must keep the returned object for as long as applications may run: destroying it
// terminates the current one.
std::unique_ptr<platf::deinit_t> init() {
  return std::make_unique<deinit_t>();
}

// Turns any exception of the load, such as bad JSON, a missing object or an unclosed "$(", into a
// log line and an empty result, on which refresh() keeps the current list.
std::optional<table_t> parse(const std::string &file_name, const std::vector<prep_cmd_t> &global_prep_cmds) {
  try {
    return read_table(file_name, global_prep_cmds);
  }
  catch (const std::exception &e) {
    BOOST_LOG(logging::error) << e.what();
  }
  return std::nullopt;
}

void refresh(const std::string &file_name) {
  if (auto table = parse(file_name)) {
    proc.replace_table(std::move(*table));
  }
}

// Tries the path below the data directory first, then as given. The extension check ignores case,
// so "Cover.PNG" passes while "cover.jpg" gives the default image.
std::string validate_app_image_path(const std::string &path) {
  if (path.empty()) {
    return default_image();
  }
  if (lower(std::filesystem::path(path).extension().string()) != ".png") {
    return default_image();
  }
  // Joining with an absolute path yields that path itself, so absolute paths are already settled
  // by this check; the later one serves paths relative to the current directory.
  const auto in_data_dir = std::filesystem::path(paths::data_dir()) / path;
  if (image_file_exists(in_data_dir)) {
    return in_data_dir.string();
  }
  if (path == "./assets/steam.png") {
    return paths::data_dir() + "/steam.png";
  }
  if (image_file_exists(path)) {
    return path;
  }
  BOOST_LOG(logging::warning) << "Couldn't find app image at path [" << path << "]";
  return default_image();
}

// Returns the plain id and one that also includes the position, for read_table to use on a clash.
// The id follows the image's content rather than its path: moving the file keeps the id, editing
// the picture changes it.
std::pair<std::string, std::string> calculate_app_id(const std::string &name, const std::string &image_path,
                                                     int index) {
  const auto image = validate_app_image_path(image_path);
  std::string text = name;
  if (image != default_image()) {
    text += file_digest(image).value_or(image);
  }
  return {crc32_id(text), crc32_id(text + std::to_string(index))};
}

std::optional<std::string> file_digest(const std::string &path) {
  using ctx_t = util::uniq_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
  ctx_t ctx{EVP_MD_CTX_new()};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(16384);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes count: a file of
    // 20000 bytes is digested as 16384 and then 3616.
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1) {
      return std::nullopt;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return std::nullopt;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xAF gives "af", and a SHA-256 digest becomes 64 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

// `begin` must point at the opening bracket, which raises the depth to 1. In "(a(b)c)d" the inner
// pair goes to 2 and back, and the result is the bracket before 'd'. Returns `end` when the
// bracket is never closed.
std::string::const_iterator find_match(std::string::const_iterator begin, std::string::const_iterator end) {
  int depth = 0;
  for (auto it = begin; it != end; ++it) {
    if (*it == '(') {
      ++depth;
    }
    else if (*it == ')' && --depth == 0) {
      return it;
    }
  }
  return end;
}

// Replaces "$(NAME)" by the variable's value and "$$" by a single '$', in one pass: inserted text
// is not expanded again. "$$(HOME)" thus gives the literal "$(HOME)". An unknown variable gives
// nothing, and a '$' before any other character or at the end is copied.
std::string parse_env_val(const std::string &value, const platf::environment_t &env) {
  std::string out;
  const auto end = value.cend();
  for (auto pos = value.cbegin(); pos != end;) {
    if (*pos == '$' && pos + 1 != end && pos[1] == '$') {
      out += '$';
      pos += 2;
    }
    else if (*pos == '$' && pos + 1 != end && pos[1] == '(') {
      const auto close = find_match(pos + 1, end);
      if (close == end) {
        throw std::out_of_range("Missing closing bracket ')'");
      }
      const std::string name(pos + 2, close);
      if (const auto v = env.get(name)) {
        out += *v;
      }
      pos = close + 1;
    }
    else {
      out += *pos++;
    }
  }
  return out;
}

// Takes the first word of the command as the program and returns its directory: "/usr/bin/game
// --full" gives "/usr/bin". Empty when the command has no words, the program is not found in
// `path_var` or the target is a URL, which has no directory.
std::filesystem::path find_working_directory(const std::string &cmd, const std::string &path_var) {
  const auto words = platf::split_unix_words(cmd);
  if (words.empty()) {
    BOOST_LOG(logging::error) << "Unable to parse command: " << cmd;
    return {};
  }
  const auto &target = words.front();
  BOOST_LOG(logging::debug) << "Parsed target [" << target << "] from command [" << cmd << "]";
  if (target.find("://") != std::string::npos) {
    return {};
  }
  std::filesystem::path program = target;
  if (!program.is_absolute()) {
    program = platf::search_path(target, path_var);
    if (program.empty()) {
      BOOST_LOG(logging::error) << "Unable to find executable [" << target << "]. Is it in your PATH?";
      return {};
    }
  }
  BOOST_LOG(logging::debug) << "Resolved target [" << target << "] to path [" << quoted(program) << "]";
  return program.parent_path();
}

} // namespace proc
