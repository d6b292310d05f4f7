// Where the installed data lives (web pages, images, shaders, the default apps.json).
#pragma once

#include <string>

namespace paths {

// The data directory of the install prefix ("/usr/share/vantorel" by default).
const std::string &data_dir();

// Points the data directory at a fixture; tests only.
void set_data_dir_for_test(std::string dir);

} // namespace paths
