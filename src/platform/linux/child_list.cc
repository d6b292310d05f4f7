#include "src/platform/linux/child_list.h"

#include "src/platform/linux/process.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platf {

namespace child_list {

namespace {

struct entry_t {
  pid_t pid;
  bool waited;  // its own caller waits for it; the collector leaves it alone
};

std::vector<entry_t> entries VT_GUARDED_BY(lock);

std::vector<entry_t>::iterator find(pid_t pid) VT_REQUIRES(lock) {
  return std::find_if(entries.begin(), entries.end(), [pid](const entry_t &e) { return e.pid == pid; });
}

void add(pid_t pid, bool waited) VT_REQUIRES(lock) {
  if (const auto it = find(pid); it != entries.end()) {
    it->waited = waited;
    return;
  }
  entries.push_back({pid, waited});
}

} // namespace

lock_t lock;

void reserve_one() {
  entries.reserve(entries.size() + 1);
}

void add_waited(pid_t pid) {
  add(pid, true);
}

void add_released(pid_t pid) {
  add(pid, false);
}

void remove(pid_t pid) {
  if (const auto it = find(pid); it != entries.end()) {
    entries.erase(it);
  }
}

std::size_t size() {
  return entries.size();
}

} // namespace child_list

void reap_released_children() {
  // The launcher calls this often; a runner holding the lock for a spawn
  // makes it return at once, and a later call collects what is left.
  if (!child_list::lock.try_lock()) {
    return;
  }
  std::erase_if(child_list::entries, [](const child_list::entry_t &e) {
    if (e.waited) {
      return false;
    }
    pid_t r;
    do {
      r = waitpid(e.pid, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == e.pid || (r < 0 && errno == ECHILD);
  });
  child_list::lock.unlock();
}

} // namespace platf
