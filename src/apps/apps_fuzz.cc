// apps.json as the host reads it at start-up and on every refresh: the
// document, the "env" block, each application's commands with their $(NAME)
// references, images and ids; then what a launch derives from a command
// (its words and its program's directory) without running anything.
#include "src/apps/proc.h"

#include "fuzz/fuzz_kit.h"
#include "src/core/logging.h"
#include "src/platform/linux/process.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

bool is_id(const std::string &id) {
  const std::size_t digits = !id.empty() && id.front() == '-' ? 1 : 0;
  return id.size() > digits && id.find_first_not_of("0123456789", digits) == std::string::npos;
}

void derive(const proc::app_t &app, const std::string &path_var) {
  for (const auto *cmd : {&app.cmd, &app.working_dir, &app.output}) {
    (void)platf::split_command_line(*cmd);
  }
  if (!app.cmd.empty()) {
    (void)proc::find_working_directory(app.cmd, path_var);
  }
  for (const auto &prep : app.prep_cmds) {
    (void)platf::split_command_line(prep.do_cmd);
    (void)platf::split_command_line(prep.undo_cmd);
  }
  for (const auto &detached : app.detached) {
    (void)platf::split_command_line(detached);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::string file = (vt::fuzz::scratch_dir() / "apps.json").string();
  static const bool ready = (vt::fuzz::quiet_logging(), true);
  (void)ready;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data),
                                                                 static_cast<std::streamsize>(size));
  const std::vector<proc::prep_cmd_t> global{{"echo $(HOME)", "echo $$", false}};
  if (auto table = proc::parse(file, global)) {
    std::set<std::string> ids;
    for (const auto &app : table->apps) {
      vt::fuzz::check(is_id(app.id), "an application id that is not a decimal number");
      vt::fuzz::check(ids.insert(app.id).second, "two applications with one id");
      derive(app, table->env.get("PATH").value_or(""));
    }
    proc::proc_t launcher(std::move(*table));
    for (const auto &app : launcher.get_apps()) {
      (void)launcher.get_app_image(std::atoi(app.id.c_str()));
    }
  }
  logging::flush();  // the records of this input are written (and freed) within its run
  return 0;
}
