// Fake outside programs for the VM side's tests, under the test root that
// the seams put in front of /usr/bin and /usr/libexec/vantorel: each records
// how it was called, one line per call with every argument in brackets
// ("[-n][/usr/bin/systemctl]..."), and then does what its script says.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vm::testing {

// Writes an executable shell script at `path` (parents made).
inline void write_executable(const std::filesystem::path &path, const std::string &body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// The script line that appends this call to `calls`.
// The line is written in one append, so that calls running side by side
// never interleave their arguments.
inline std::string record_call(const std::filesystem::path &calls) {
  return "call=; for a in \"$@\"; do call=\"$call[$a]\"; done; printf '%s\\n' \"$call\" >> '" + calls.string() + "'";
}

// One entry per recorded call.
inline std::vector<std::string> recorded_calls(const std::filesystem::path &calls) {
  std::ifstream in(calls);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A call's arguments as record_call writes them.
inline std::string bracketed(const std::vector<std::string> &args) {
  std::string out;
  for (const auto &a : args) {
    out += "[" + a + "]";
  }
  return out;
}

} // namespace vm::testing
