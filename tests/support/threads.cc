#include "support/threads.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace vt::test {

int threads_named(std::string_view name) {
  int n = 0;
  // A thread may end while the directory is read: its entry simply goes.
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    n += std::getline(comm, seen) && seen == name;
  }
  return n;
}

} // namespace vt::test
