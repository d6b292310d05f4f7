// Where the installed data lives (web pages, images, shaders, the default apps.json).
#pragma once

#include <string>

namespace paths {

// The data directory: <prefix>/share/vantorel of the prefix the program runs
// from ("/usr/share/vantorel" for /usr/bin/vantorel), else the configured one.
const std::string &data_dir();

// Points the data directory at a fixture; tests only.
void set_data_dir_for_test(std::string dir);

} // namespace paths
