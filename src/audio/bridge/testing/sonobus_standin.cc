// Stands in for the outside SonoBus program in the bridge's tests. It carries
// the receive-only role marker, writes how it was started (arguments and
// environment) and each signal it gets into $VT_STANDIN_DIR, and plays a tone
// into the sink its environment names ($PULSE_SINK, read by libpulse) until
// SIGTERM ends it.
//
// VT_STANDIN_IGNORE_TERM=1: SIGTERM is only recorded, so that only SIGKILL
// ends it. VT_STANDIN_CHILD=1: it first starts a child in its process group
// and records the child's pid ("child <pid>"), which nothing but the group's
// end stops. VT_STANDIN_EXIT=1: it exits at once, before recording anything.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

// The marker a build supporting the one-way microphone role contains.
const char role_marker[] = "ZVQ_SONOBUS_MIC_ROLE_V1";

volatile sig_atomic_t terminated = 0;
volatile sig_atomic_t term_count = 0;  // written by the handler only
volatile sig_atomic_t show_count = 0;

std::string record_dir() {
  const char *dir = std::getenv("VT_STANDIN_DIR");
  return dir ? dir : ".";
}

bool enabled(const char *name) {
  const char *value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

// One line appended to the instance's event file.
void event(const std::string &line) {
  std::ofstream(record_dir() + "/events-" + std::to_string(getpid()) + ".txt", std::ios::app) << line << "\n";
}

void on_term(int) {
  term_count = term_count + 1;
  if (!enabled("VT_STANDIN_IGNORE_TERM")) {
    terminated = 1;
  }
}

void on_show(int) {
  show_count = show_count + 1;
}

void record_start(int argc, char **argv) {
  const std::string path = record_dir() + "/start-" + std::to_string(getpid()) + ".txt";
  std::ofstream out(path + ".part");
  out << "pgid " << getpgrp() << "\n";
  for (int i = 0; i < argc; ++i) {
    out << "arg " << argv[i] << "\n";
  }
  for (char **e = environ; *e; ++e) {
    out << "env " << *e << "\n";
  }
  out << "role " << (std::getenv(role_marker) ? std::getenv(role_marker) : "") << "\n";
  out.close();
  std::rename((path + ".part").c_str(), path.c_str());  // whole or absent for a reader
}

} // namespace

int main(int argc, char **argv) {
  if (enabled("VT_STANDIN_EXIT")) {
    return 3;
  }
  struct sigaction term {};
  term.sa_handler = on_term;
  sigaction(SIGTERM, &term, nullptr);
  struct sigaction show {};
  show.sa_handler = on_show;
  sigaction(SIGUSR1, &show, nullptr);

  if (enabled("VT_STANDIN_CHILD")) {
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGTERM, SIG_IGN);  // only the group's SIGKILL ends it
      for (;;) {
        pause();
      }
    }
    event("child " + std::to_string(child));
  }
  record_start(argc, argv);

  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
  int error = 0;
  pa_simple *out = pa_simple_new(nullptr, "sonobus-standin", PA_STREAM_PLAYBACK, nullptr, "tone", &format, nullptr,
                                 nullptr, &error);
  if (!out) {
    event(std::string("no-playback ") + pa_strerror(error));
  }
  // 440 Hz at half of full scale in 10 ms blocks: an RMS of about 0.35.
  std::vector<float> block(480 * 2);
  long long t = 0;
  int terms_seen = 0, shows_seen = 0;
  while (!terminated) {
    while (terms_seen < term_count) {
      ++terms_seen;
      event("sigterm");
    }
    while (shows_seen < show_count) {
      ++shows_seen;
      event("sigusr1");
    }
    if (!out) {
      usleep(10000);
      continue;
    }
    for (std::size_t i = 0; i < block.size(); i += 2, ++t) {
      block[i] = block[i + 1] = float(0.5 * std::sin(2 * M_PI * 440.0 * double(t) / 48000.0));
    }
    if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) {
      event(std::string("playback-failed ") + pa_strerror(error));
      pa_simple_free(out);
      out = nullptr;
    }
  }
  while (terms_seen < term_count) {
    ++terms_seen;
    event("sigterm");
  }
  if (out) {
    pa_simple_free(out);
  }
  event("exit");
  return 0;
}
