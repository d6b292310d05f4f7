// The bridge program's processes: finding the program, checking that it
// supports the host's one-way microphone role, and stopping an instance,
// politely first and then by force, always with the process group it leads.
#pragma once

#include "src/platform/linux/process.h"

#include <chrono>
#include <optional>
#include <string>

namespace sonobus {

// The text a program supporting the receive-only microphone role contains;
// also the variable that tells a session instance its role.
inline constexpr const char *mic_role_marker = "ZVQ_SONOBUS_MIC_ROLE_V1";

// One instance: its process and the group it leads. An empty instance has
// neither. While the handles own them, destroying the instance kills both.
struct instance_t {
  platf::child_t process;
  platf::process_group_t group;
};

// sonobus_path when set (unchecked), else /usr/libexec/vantorel/sonobus when
// anything is there, else "sonobus" or "SonoBus" from the PATH.
std::optional<std::string> find_executable();

// True when the file holds the marker within its first 256 MiB.
bool has_mic_role_marker(const std::string &path);

// Sends the signal to the group; ids of 1 or less and the host's own group are
// never signalled (the latter with a warning). `label` names the instance.
void signal_process_group(pid_t group, int signal, const std::string &label);

// True once the process is gone within the time-out. An ended child of ours
// is collected here, so it neither waits out the time-out nor stays a zombie.
bool wait_for_exit(platf::child_t &process, std::chrono::milliseconds timeout);

// SIGTERM to the group and the process, 3 s for it to end, else SIGKILL and
// 1 s more; then SIGKILL to the group for whatever the instance started. The
// handles let go afterwards, so that nothing is killed again at exit.
void stop_instance(instance_t &instance, const std::string &label);

} // namespace sonobus
