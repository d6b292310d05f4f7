// The KMS back-end on a real DRM device: the input guest's virtio-gpu with
// two outputs (tests/support/run-in-guest.sh --gpu). The test, as root and
// DRM master, shows one 3840x1080 pattern across both CRTCs and then reads it
// back through the back-end; readers that are neither root nor master run as
// `nobody` in a child, once without and once with the file capability; and
// the built host finds its monitor and its software encoder there.
#include "src/platform/linux/capture/kms/display_kms.h"
#include "src/platform/linux/capture/kms/kms.h"

#include "src/config/config.h"
#include "src/platform/linux/graphics/testing/gl_test_env.h"
#include "src/platform/linux/runtime/gpu_libraries.h"
#include "src/platform/linux/runtime/sources.h"
#include "src/testing/log_capture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

// Mesa 22's GBM on this virtual GPU falls back from the virtio driver (no 3D
// here) to its software one and leaks what the failed attempt made, once per
// GBM device: the leak check passes over allocations made inside those two.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:virtio_gpu_dri.so\nleak:libgbm.so.1\n";
}

namespace platf::kms {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *card_path = "/dev/dri/card0";

std::uint32_t pattern(int x, int y) {
  return static_cast<std::uint32_t>(((x * 7 + y * 13) & 0xFF) | (((x >> 4) & 0xFF) << 8) | ((y & 0xFF) << 16));
}

bool logged(const vt::test::log_capture_t &log, int severity, const std::string &text) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto &e) { return e.severity == severity && e.message.find(text) != std::string::npos; });
}

// A dumb buffer with a framebuffer on it, mapped for writing.
struct dumb_fb_t {
  std::uint32_t handle = 0, fb_id = 0, pitch = 0, width = 0, height = 0;
  std::uint8_t *map = nullptr;
  std::size_t size = 0;

  bool make(int fd, std::uint32_t w, std::uint32_t h, std::uint32_t format) {
    drm_mode_create_dumb create{};
    create.width = w;
    create.height = h;
    create.bpp = 32;
    if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
      return false;
    }
    handle = create.handle;
    pitch = create.pitch;
    size = create.size;
    width = w;
    height = h;
    const std::uint32_t handles[4]{handle}, pitches[4]{pitch}, offsets[4]{};
    if (drmModeAddFB2(fd, w, h, format, handles, pitches, offsets, &fb_id, 0) != 0) {
      return false;
    }
    drm_mode_map_dumb m{};
    m.handle = handle;
    if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &m) != 0) {
      return false;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(m.offset));
    map = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t *>(p);
    return map != nullptr;
  }
  std::uint32_t &at(std::uint32_t x, std::uint32_t y) { return *reinterpret_cast<std::uint32_t *>(map + y * pitch + x * 4); }
};

std::uint32_t pixel_of(const img_t &img, int x, int y) {
  std::uint32_t p;
  std::memcpy(&p, img.data + static_cast<std::size_t>(y) * img.row_pitch + static_cast<std::size_t>(x) * 4, 4);
  return p;
}

video::config_t config_at(int framerate) {
  video::config_t config{};
  config.framerate = framerate;
  return config;
}

// One frame from a display.
std::shared_ptr<img_t> capture_one(platf::display_t &disp, capture_e &status, bool cursor = true) {
  std::shared_ptr<img_t> got;
  auto push = [&](std::shared_ptr<img_t> &&img, bool captured) {
    if (captured) {
      got = std::move(img);
    }
    return !got;
  };
  auto pull = [&](std::shared_ptr<img_t> &img) {
    img = disp.alloc_img();
    return true;
  };
  status = disp.capture(push, pull, &cursor);
  return got;
}

class kms_guest_test : public ::testing::Test {
protected:
  // The pattern stays on screen while this process holds the card: its
  // framebuffers go with the file.
  static void SetUpTestSuite() {
    if (std::getenv("KMS_READER")) {
      return;
    }
    // The guest writes only there.
    if (const char *out = std::getenv("TEST_OUT")) {
      setenv("TMPDIR", out, 1);
    }
    master_ = open(card_path, O_RDWR | O_CLOEXEC);
    if (master_ < 0) {
      return;
    }
    drmModeRes *res = drmModeGetResources(master_);
    drmModeConnector *first = res && res->count_connectors >= 2 ? drmModeGetConnector(master_, res->connectors[0]) : nullptr;
    if (!first || first->count_modes == 0 || res->count_crtcs < 2) {
      why_ = "the guest's card has not two outputs with a mode";
      return;
    }
    drmModeModeInfo mode = first->modes[0];
    for (int i = 0; i < first->count_modes; ++i) {
      if (first->modes[i].hdisplay == 1920 && first->modes[i].vdisplay == 1080) {
        mode = first->modes[i];
      }
    }
    if (!desktop_.make(master_, 2 * mode.hdisplay, mode.vdisplay, fourcc_xrgb8888)) {
      why_ = std::string("no dumb buffer: ") + std::strerror(errno);
      return;
    }
    for (std::uint32_t y = 0; y < desktop_.height; ++y) {
      for (std::uint32_t x = 0; x < desktop_.width; ++x) {
        desktop_.at(x, y) = pattern(static_cast<int>(x), static_cast<int>(y));
      }
    }
    half_ = mode.hdisplay;
    mode_ = mode;
    for (int i = 0; i < 2; ++i) {
      crtcs_[i] = res->crtcs[i];
      connectors_[i] = res->connectors[i];
      if (drmModeSetCrtc(master_, crtcs_[i], desktop_.fb_id, i * half_, 0, &connectors_[i], 1, &mode_) != 0) {
        why_ = std::string("SetCrtc: ") + std::strerror(errno);
        return;
      }
    }
    drmModeFreeConnector(first);
    drmModeFreeResources(res);
    // The readers in the children are not root.
    chmod(card_path, 0666);
    ready_ = true;
  }

  void SetUp() override {
    if (std::getenv("KMS_READER")) {
      GTEST_SKIP() << "a reader's run";
    }
    if (!ready_) {
      GTEST_FAIL() << "no virtio-gpu pattern: " << (master_ < 0 ? std::string("no ") + card_path : why_);
    }
    ASSERT_EQ(egl::load_gbm(), 0);
    ASSERT_TRUE(egl::load_egl());
    window_system = window_system_e::none;
  }

  // A display that reads back through EGL. Mesa's driver keeps blocks in its
  // globals: once unloaded with the display, they would read as leaks, so it
  // stays loaded.
  static std::shared_ptr<platf::display_t> ram_display(const std::string &name) {
    auto disp = kms_display(mem_type_e::system, name, config_at(30));
    egl::testing::pin_loaded_libraries();
    return disp;
  }

  static inline int master_ = -1;
  static inline dumb_fb_t desktop_;
  static inline std::uint32_t half_ = 0;
  static inline drmModeModeInfo mode_{};
  static inline std::uint32_t crtcs_[2]{};
  static inline std::uint32_t connectors_[2]{};
  static inline bool ready_ = false;
  static inline std::string why_;
};

TEST_F(kms_guest_test, both_crtcs_of_one_framebuffer_are_two_outputs_of_one_desktop) {
  vt::test::log_capture_t log;
  EXPECT_EQ(kms_display_names(mem_type_e::system), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(env_width, static_cast<int>(2 * half_));
  EXPECT_EQ(env_height, 1080);
  EXPECT_TRUE(logged(log, 2, "/dev/dri/card0 -> virtio_gpu"));
}

TEST_F(kms_guest_test, ram_captures_equal_each_half) {
  kms_display_names(mem_type_e::system);
  for (int n = 0; n < 2; ++n) {
    auto disp = ram_display(std::to_string(n));
    ASSERT_TRUE(disp);
    ASSERT_TRUE(dynamic_cast<display_ram_t *>(disp.get()));
    EXPECT_EQ(disp->offset_x, n * static_cast<int>(half_));
    capture_e status;
    const auto img = capture_one(*disp, status, false);
    EXPECT_EQ(status, capture_e::ok);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, static_cast<int>(half_));
    int wrong = 0;
    for (int y = 0; y < img->height; y += 7) {
      for (int x = 0; x < img->width; x += 5) {
        wrong += (pixel_of(*img, x, y) & 0xFFFFFF) != pattern(x + n * static_cast<int>(half_), y);
      }
    }
    EXPECT_EQ(wrong, 0) << "output " << n;
    EXPECT_EQ(pixel_of(*img, img->width - 1, img->height - 1) & 0xFFFFFF,
              pattern((n + 1) * static_cast<int>(half_) - 1, img->height - 1));
  }
}

TEST_F(kms_guest_test, vram_descriptors_map_to_the_same_pixels) {
  kms_display_names(mem_type_e::system);
  auto disp = kms_display(mem_type_e::unknown, "1", config_at(30));
  ASSERT_TRUE(disp);
  ASSERT_TRUE(dynamic_cast<display_vram_t *>(disp.get()));
  capture_e status;
  const auto img = capture_one(*disp, status);
  EXPECT_EQ(status, capture_e::ok);
  ASSERT_TRUE(img);
  const auto &surface = static_cast<const egl::img_descriptor_t &>(*img).surface;
  ASSERT_GE(surface.fds[0], 0);
  EXPECT_EQ(surface.width, static_cast<int>(2 * half_));
  EXPECT_EQ(surface.fourcc, fourcc_xrgb8888);
  const std::size_t length = static_cast<std::size_t>(surface.pitches[0]) * surface.height;
  void *map = mmap(nullptr, length, PROT_READ, MAP_SHARED, surface.fds[0], surface.offsets[0]);
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  const auto *base = static_cast<const std::uint8_t *>(map);
  int wrong = 0;
  for (std::uint32_t y = 0; y < 1080; y += 11) {
    for (std::uint32_t x = 0; x < 2 * half_; x += 13) {
      std::uint32_t p;
      std::memcpy(&p, base + y * surface.pitches[0] + x * 4, 4);
      wrong += (p & 0xFFFFFF) != pattern(static_cast<int>(x), static_cast<int>(y));
    }
  }
  munmap(map, length);
  EXPECT_EQ(wrong, 0);
}

TEST_F(kms_guest_test, a_cursor_on_the_second_monitor_is_found_and_blended_at_its_place) {
  dumb_fb_t cursor;
  ASSERT_TRUE(cursor.make(master_, 64, 64, fourcc_argb8888));
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      cursor.at(x, y) = x < 32 && y < 32 ? 0xFF00FF00u : 0;
    }
  }
  ASSERT_EQ(drmModeSetCursor(master_, crtcs_[1], cursor.handle, 64, 64), 0) << std::strerror(errno);
  ASSERT_EQ(drmModeMoveCursor(master_, crtcs_[1], 100, 200), 0);
  kms_display_names(mem_type_e::system);
  vt::test::log_capture_t log;
  auto disp = ram_display("1");
  ASSERT_TRUE(disp);
  EXPECT_TRUE(logged(log, 2, "Found cursor plane ["));
  capture_e status;
  const auto img = capture_one(*disp, status);
  drmModeSetCursor(master_, crtcs_[1], 0, 0, 0);
  ASSERT_TRUE(img);
  EXPECT_EQ(pixel_of(*img, 100, 200) & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(pixel_of(*img, 131, 231) & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(pixel_of(*img, 132, 231) & 0xFFFFFF, pattern(static_cast<int>(half_) + 132, 231)) << "transparent part";
  EXPECT_EQ(pixel_of(*img, 99, 200) & 0xFFFFFF, pattern(static_cast<int>(half_) + 99, 200));
}

TEST_F(kms_guest_test, a_mode_change_gives_reinit) {
  kms_display_names(mem_type_e::system);
  auto disp = kms_display(mem_type_e::unknown, "0", config_at(30));
  ASSERT_TRUE(disp);
  dumb_fb_t small;
  ASSERT_TRUE(small.make(master_, half_, 1080, fourcc_xrgb8888));
  ASSERT_EQ(drmModeSetCrtc(master_, crtcs_[0], small.fb_id, 0, 0, &connectors_[0], 1, &mode_), 0);
  capture_e status;
  capture_one(*disp, status);
  EXPECT_EQ(status, capture_e::reinit);
  ASSERT_EQ(drmModeSetCrtc(master_, crtcs_[0], desktop_.fb_id, 0, 0, &connectors_[0], 1, &mode_), 0);
}

// Runs this binary (or a copy) as nobody with KMS_READER set; its output and status.
int run_reader(int master, const std::string &binary, const std::string &expect, std::string &out) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(master);  // this descriptor is DRM master: the reader must not be
    setgroups(0, nullptr);
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(120);
    }
    setenv("KMS_READER", expect.c_str(), 1);
    // A program run with file capabilities cannot be stopped for the leak
    // check (it is not dumpable); the other sanitizer checks still run.
    const char *asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0").c_str(), 1);
    const std::string filter = "--gtest_filter=kms_reader_test.*";
    char *argv[] = {const_cast<char *>(binary.c_str()), const_cast<char *>(filter.c_str()), nullptr};
    execve(binary.c_str(), argv, environ);
    _exit(121);
  }
  close(pipe_fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof(buf))) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(kms_guest_test, a_reader_without_the_capability_is_told_so) {
  std::string out;
  EXPECT_EQ(run_reader(master_, "/proc/self/exe", "denied", out), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(kms_guest_test, a_copy_with_the_file_capability_reads_the_handles_and_passes_it_on_to_no_child) {
  // The guest's /dev is a tmpfs of its own, which keeps the capability
  // attribute (the 9p shares may not), and a chroot may mount nothing new.
  char tmpl[] = "/dev/vt-kms-caps.XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl)) << std::strerror(errno);
  const fs::path dir = tmpl;
  chmod(dir.c_str(), 0755);
  const fs::path copy = dir / "reader";
  fs::copy_file("/proc/self/exe", copy);
  chmod(copy.c_str(), 0755);
  cap_t caps = cap_from_text("cap_sys_admin+p");
  ASSERT_TRUE(caps);
  ASSERT_EQ(cap_set_file(copy.c_str(), caps), 0) << std::strerror(errno);
  cap_free(caps);
  std::string out;
  EXPECT_EQ(run_reader(master_, copy.string(), "granted", out), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  fs::remove_all(dir);
}

// What a reader that is not root sees (run by the two tests above).
TEST(kms_reader_test, reads_the_card) {
  const char *expect = std::getenv("KMS_READER");
  if (!expect) {
    GTEST_SKIP() << "run as nobody by kms_guest_test";
  }
  ASSERT_NE(getuid(), 0u);
  ASSERT_EQ(egl::load_gbm(), 0);
  vt::test::log_capture_t log;
  const auto names = kms_display_names(mem_type_e::system);
  if (std::string(expect) == "denied") {
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(logged(log, 4, "Failed to gain CAP_SYS_ADMIN"));
    EXPECT_TRUE(logged(log, 4, "]: Probably not permitted"));
    EXPECT_TRUE(logged(log, 5, "You must run [sudo setcap cap_sys_admin+p $(readlink -f $(which vantorel))]"));
    return;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1"}));
  EXPECT_FALSE(logged(log, 4, "Failed to gain CAP_SYS_ADMIN"));
  // Held only around the calls, never in the sets a child could inherit.
  std::ifstream in("/proc/self/status");
  std::map<std::string, std::string> status;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    const auto value = line.find_first_not_of(" \t", colon == std::string::npos ? colon : colon + 1);
    if (value != std::string::npos) {
      status[line.substr(0, colon)] = line.substr(value);
    }
  }
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000200000");
  EXPECT_EQ(status["CapInh"], "0000000000000000");
  EXPECT_EQ(status["CapAmb"], "0000000000000000");
  vt::test::child_process_t child({"/bin/grep", "CapPrm", "/proc/self/status"});
  child.close_stdin();
  ASSERT_TRUE(child.wait(30s));
  EXPECT_NE(child.out().find("0000000000000000"), std::string::npos) << child.out();
}

// Brings the guest's loopback up for the host's listeners.
bool loopback_up() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

TEST_F(kms_guest_test, the_host_without_a_window_system_casts_its_screen_with_kms) {
  ASSERT_TRUE(loopback_up());
  vt::test::temp_dir_t dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".config/vantorel");
  std::ofstream(home / ".config/vantorel/apps.json") << R"({"apps":[]})";
  vt::test::child_process_t host(
    {vt::test::built_program("src/vantorel"), "port=47989", "min_log_level=debug", "system_tray=disabled",
     "vm_enabled=disabled", "capture=kms", "encoder=software"},
    {{"HOME", home.string()},
     {"XDG_CONFIG_HOME", (home / ".config").string()},
     {"TMPDIR", dir.path().string()},
     {"DISPLAY", std::nullopt},
     {"WAYLAND_DISPLAY", std::nullopt},
     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
  host.close_stdin();
  // Deadlines are failure bounds only: an emulated CPU encodes slowly.
  EXPECT_TRUE(host.wait_for_output("Found H.264 encoder: libx264 [software]", 200s)) << host.out() << host.err();
  const std::string log = host.out() + host.err();
  EXPECT_NE(log.find("Screencasting with KMS"), std::string::npos);
  EXPECT_NE(log.find("Found monitor for DRM screencasting"), std::string::npos);
  host.stop();
}

} // namespace
} // namespace platf::kms
