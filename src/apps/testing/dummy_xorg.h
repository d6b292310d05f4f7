// Xorg with the dummy driver for display-matching tests: one output DUMMY0
// with real 60 Hz timings (1280x720, 1920x1080 and 2560x1440, besides the
// driver's own VESA modes), and `xrandr` as the independent witness of what
// the server shows. Root only (Xorg takes a configuration of our own only
// from root).
#pragma once

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace vt::test {

inline constexpr const char *dummy_xorg_config = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dev0"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "mon0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Option "ReducedBlanking"
  Modeline "1280x720_60"   74.25 1280 1390 1430 1650  720  725  730  750 +hsync +vsync
  Modeline "1920x1080_60" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "2560x1440_60" 244.80 2560 2608 2640 2720 1440 1443 1448 1500 +hsync -vsync
EndSection
Section "Screen"
  Identifier "scr0"
  Device "dev0"
  Monitor "mon0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 1440
    Modes "1920x1080_60" "1280x720_60" "2560x1440_60"
  EndSubSection
EndSection
)";

// The server of one test program and xrandr run against it.
class dummy_xorg_t {
public:
  // Null with the reason when Xorg or xrandr is missing, the process is not
  // root, or the server did not come up.
  static std::unique_ptr<dummy_xorg_t> start(std::string &why) {
    std::unique_ptr<dummy_xorg_t> xorg(new dummy_xorg_t);
    xorg->xrandr_ = find_program("xrandr");
    if (xorg->xrandr_.empty()) {
      why = "xrandr is not installed";
      return nullptr;
    }
    xorg->server_ = x_server_t::xorg(xorg->dir_, dummy_xorg_config, why);
    return xorg->server_ ? std::move(xorg) : nullptr;
  }

  const std::string &display() const { return server_->display(); }

  // xrandr with these arguments on this server: exit code and output.
  std::pair<int, std::string> xrandr(std::vector<std::string> args) const {
    args.insert(args.begin(), {xrandr_, "-display", display()});
    child_process_t child(std::move(args));
    const auto end = child.wait(std::chrono::seconds(20));
    return {end ? end->code : -1, child.out() + child.err()};
  }

  // DUMMY0 alone at 1920x1080 at the origin, every other output off.
  bool reset() const {
    return xrandr({"--fb", "1920x1080", "--output", "DUMMY0", "--mode", "1920x1080_60", "--pos", "0x0",
                   "--output", "DUMMY1", "--off"})
             .first == 0;
  }

  // "W x H" of "Screen 0: minimum ..., current W x H, maximum ...".
  std::string screen_size() const {
    const auto out = xrandr({"--query"}).second;
    const auto at = out.find("current ");
    return at == std::string::npos ? std::string() : out.substr(at + 8, out.find(',', at) - at - 8);
  }

  // "WxH+X+Y" of an output's line ("DUMMY0 connected primary 1920x1080+0+0 ..."),
  // empty when it shows nothing.
  std::string geometry(const std::string &output) const {
    std::istringstream lines(xrandr({"--query"}).second);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(output + " connected", 0) != 0) {
        continue;
      }
      std::istringstream words(line.substr(output.size()));
      for (std::string word; words >> word;) {
        if (word.find('+') != std::string::npos && word.find('x') != std::string::npos) {
          return word;
        }
      }
    }
    return {};
  }

  // The output's XRandR id ("Identifier: 0x4e" in the verbose listing), 0 when unknown.
  std::uint64_t output_id(const std::string &output) const {
    const auto block = verbose_block(output);
    const auto at = block.find("Identifier: ");
    return at == std::string::npos ? 0 : std::strtoull(block.c_str() + at + 12, nullptr, 16);
  }

  struct mode_line_t {
    std::uint32_t width = 0, height = 0;
    int refresh = 0;
    bool operator==(const mode_line_t &) const = default;
    bool operator<(const mode_line_t &o) const {
      return std::tie(width, height, refresh) < std::tie(o.width, o.height, o.refresh);
    }
  };

  // The distinct modes xrandr lists for the output, not interlaced, within
  // 320..16384 x 200..16384, whose vertical clock rounds to 60 Hz; ascending.
  std::vector<mode_line_t> modes_at_60(const std::string &output) const {
    std::istringstream lines(verbose_block(output));
    std::vector<mode_line_t> modes;
    bool interlaced = false;
    mode_line_t mode;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      if (line.find("MHz") != std::string::npos) {  // "  1920x1080_60 (0x5e) 148.500MHz +HSync ..."
        interlaced = line.find("Interlace") != std::string::npos;
      }
      else if (first == "h:") {  // "h: width  1920 start ..."
        std::string label;
        words >> label >> mode.width;
      }
      else if (first == "v:") {  // "v: height 1080 start ... clock  60.00Hz"
        std::string label;
        words >> label >> mode.height;
        const auto clock = line.rfind("clock");
        const double hz = std::strtod(line.c_str() + clock + 5, nullptr);
        mode.refresh = static_cast<int>(std::lround(hz));
        if (!interlaced && mode.refresh == 60 && mode.width >= 320 && mode.width <= 16384 && mode.height >= 200 &&
            mode.height <= 16384) {
          modes.push_back(mode);
        }
      }
    }
    std::sort(modes.begin(), modes.end());
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    return modes;
  }

private:
  dummy_xorg_t() = default;

  // The verbose listing of one output: its line and the indented ones after it.
  std::string verbose_block(const std::string &output) const {
    std::istringstream lines(xrandr({"--verbose"}).second);
    std::string block;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
      const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
      if (!indented) {
        inside = line.rfind(output + " ", 0) == 0;
      }
      if (inside) {
        block += line + "\n";
      }
    }
    return block;
  }

  temp_dir_t dir_;
  std::string xrandr_;
  std::unique_ptr<x_server_t> server_;
};

} // namespace vt::test
