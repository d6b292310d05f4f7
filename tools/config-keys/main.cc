// vt-config-keys: writes the key table's description (every key with its group,
// kind, default and bounds) as the JSON file the Configuration page reads.
// Run at build time, before any configuration is read, so the defaults it
// writes are the compiled-in ones.
#include "src/config/config.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char *argv[]) {
  if (argc != 2) {
    std::cerr << "usage: vt-config-keys OUTPUT.json\n";
    return 2;
  }
  // Defaults below the configuration directory read as the user's own
  // (~/.config/vantorel/...), not as the builder's.
  setenv("HOME", "~", 1);
  unsetenv("XDG_CONFIG_HOME");
  config::reset_for_test();  // the records' defaults again, from this environment
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << config::key_table_json();
  out.close();
  if (!out) {
    std::cerr << "vt-config-keys: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
