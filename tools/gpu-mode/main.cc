// vantorel-gpu: the command dispatcher.
#include "gpu_tool.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace gpu_tool;
using args_t = std::vector<std::string>;  // the command's arguments, without the command

// A missing argument and an empty one look the same to callers, so an optional address given as ""
// counts as not given.
std::string arg_or_empty(const args_t &args, std::size_t i) {
  return i < args.size() ? args[i] : std::string();
}

// The second address is optional; its driver goes on a second line, without a visibility check of
// its own.
int run_status(const args_t &args) {
  if (!pci_device_visible(args[0])) {
    std::cerr << "gpu-not-visible\n";
    return 1;
  }
  std::cout << pci_current_driver(args[0]) << "\n";
  if (args.size() > 1) {
    std::cout << pci_current_driver(args[1]) << "\n";
  }
  return 0;
}

// The exit status tells only whether the GPU is visible: a visible one with no driver prints
// healthy=false and still returns 0.
int run_check(const args_t &args) {
  if (!pci_device_visible(args[0])) {
    std::cout << "visible=false\nhealthy=false\nneeds_reboot=true\n";
    return 1;
  }
  const std::string driver = pci_current_driver(args[0]);
  std::cout << "visible=true\n"
            << "driver=" << driver << "\n"
            << "vendor_reset=" << (vendor_reset_loaded() ? "yes" : "no") << "\n"
            << "healthy=" << (driver.empty() ? "false" : "true") << "\n";
  return 0;
}

int run_mode_file(const args_t &) {
  std::cout << read_mode_file_first_line().value_or("baremetal") << "\n";
  return 0;
}

int run_mode(const args_t &args) {
  const std::string &word = args[0];
  // Taken before the check below, which would reject "file" as an invalid mode.
  if (word == "file") {
    return run_mode_file(args);
  }
  if (word != "baremetal" && word != "passthrough") {
    std::cerr << "Invalid mode: " << word << " (use 'baremetal' or 'passthrough')\n";
    return 1;
  }
  if (!write_mode_file(word)) {
    std::cerr << "mode-file-write-failed\n";
    return 1;
  }
  std::cout << "mode=" << word << "\nnext-boot=" << word << "\n";
  // The mode file is already written here. Only this exact word as the second argument skips the
  // poweroff; a missing or different one goes on to it.
  if (arg_or_empty(args, 1) != "--no-shutdown") {
    std::cout << "shutdown=initiating\ncooldown-seconds=360\n";
    // By absolute path: root must not run whatever "systemctl" comes first on PATH.
    run_program(roots().prefix + "/usr/bin/systemctl", {"poweroff"}, true);
  }
  return 0;
}

int run_reset(const args_t &args) {
  if (!pci_device_visible(args[0])) {
    std::cerr << "gpu-not-visible\n";
    return 1;
  }
  if (!pci_reset(args[0])) {
    std::cerr << "pci-reset-failed\n";
    return 1;
  }
  std::cout << "pci-reset-success\n";
  return 0;
}

// Needs no arguments in the table, so the message appears with or without an address; nothing on
// the PCI bus is touched.
int run_bind_vfio(const args_t &) {
  std::cerr << "DEPRECATED: bind-vfio is not supported on AMD Navi 31 (RDNA3).\n"
               "Use: vantorel-gpu mode passthrough   (then shutdown + wait 6min + boot)\n";
  return 1;
}

int run_bind_host(const args_t &) {
  std::cerr << "DEPRECATED: bind-host is not supported on AMD Navi 31 (RDNA3).\n"
               "Use: vantorel-gpu mode baremetal     (then shutdown + wait 6min + boot)\n";
  return 1;
}

int recovered() {
  std::cout << "recovered=true\n";
  return 0;
}

// Unbind, reset, rebind with the native driver, and as a last resort remove and
// rescan. Only the bind results decide the outcome; 2 means a reboot is needed.
int run_recover(const args_t &args) {
  const std::string &gpu = args[0];
  const std::string audio = arg_or_empty(args, 1);
  // Looked at afresh each time: the removal and the rescan change it.
  const auto audio_present = [&] { return !audio.empty() && pci_device_visible(audio); };

  if (!pci_device_visible(gpu)) {
    // A GPU that is not visible gets one rescan. If that brings it back, recovery goes on with the
    // stages below; otherwise there is no device to unbind or reset and the result is 2.
    std::cout << "stage=check result=gpu-not-visible\nstage=rescan attempt=pci-rescan\n";
    pci_rescan();
    sleep_seconds(2);
    if (!pci_device_visible(gpu)) {
      std::cout << "stage=rescan result=still-not-visible\nneeds_reboot=true\n";
      return 2;
    }
    std::cout << "stage=rescan result=gpu-rediscovered\n";
  }

  const std::string driver = pci_current_driver(gpu);
  std::cout << "stage=check result=visible driver=" << driver << "\n";
  // Only vfio-pci is unbound here; with another driver, or none, the reset follows directly.
  if (driver == "vfio-pci") {
    std::cout << "stage=unbind attempt=unbind-vfio\n";
    pci_unbind(gpu);
    if (audio_present()) {
      pci_unbind(audio);
    }
    sleep_ms(500);
  }

  std::cout << "stage=reset attempt=pci-reset\n";
  // A failed reset is reported but does not stop the sequence: the rebind is tried either way.
  std::cout << (pci_reset(gpu) ? "stage=reset result=success\n" : "stage=reset result=failed\n");
  sleep_ms(500);

  // Looked up while the device is still present and kept, because the bind after the remove and
  // rescan uses the same name.
  const std::string native = native_driver_for(gpu);
  std::cout << "stage=rebind attempt=" << native << "\n";
  if (pci_bind(gpu, native)) {
    if (audio_present()) {
      // The result for the audio device is ignored; recovery is judged by the GPU alone.
      pci_bind(audio, "snd_hda_intel");
    }
    std::cout << "stage=rebind result=success\n";
    return recovered();
  }

  std::cout << "stage=rebind result=failed\nstage=remove-rescan attempt=full\n";
  pci_remove(gpu);
  if (audio_present()) {
    pci_remove(audio);
  }
  sleep_seconds(1);
  pci_rescan();
  sleep_seconds(2);

  if (pci_device_visible(gpu)) {
    // The rescan may already have given the GPU a driver. Any driver counts as recovered, and a
    // bind is tried only when there is none.
    const std::string bound = pci_current_driver(gpu);
    if (!bound.empty()) {
      std::cout << "stage=remove-rescan result=auto-bound driver=" << bound << "\n";
      return recovered();
    }
    if (pci_bind(gpu, native)) {
      if (audio_present()) {
        pci_bind(audio, "snd_hda_intel");
      }
      std::cout << "stage=remove-rescan result=success\n";
      return recovered();
    }
  }
  // Reached when the GPU did not return after the rescan, or returned without a driver and refused
  // the second bind.
  std::cout << "recovered=false\nneeds_reboot=true\n";
  return 2;
}

// required_args is a minimum, and extra arguments are passed on. The run functions index args[0]
// without a check, so an entry whose function does that must require at least 1.
struct command_t {
  std::string_view name;
  std::size_t required_args;
  int (*run)(const args_t &);
};

// Matched exactly. "mode-file" is what the usage text names; "mode file" works too.
constexpr command_t commands[] = {
    {"status", 1, run_status},       {"check", 1, run_check},     {"bind-vfio", 0, run_bind_vfio},
    {"bind-host", 0, run_bind_host}, {"mode", 1, run_mode},       {"mode-file", 0, run_mode_file},
    {"reset", 1, run_reset},         {"recover", 1, run_recover},
};

} // namespace

int main(int argc, char **argv) {
  // Comes before any command runs, because the commands work on the tree chosen here; an error
  // text ends the tool before it touches anything.
  if (const std::string refusal = roots_from_environment(); !refusal.empty()) {
    std::cerr << refusal << "\n";
    return 1;
  }
  if (argc >= 2) {
    const std::string_view name = argv[1];
    const args_t args(argv + 2, argv + argc);
    for (const auto &command : commands) {
      // A known name with too few arguments does not match either: "status" alone gives 0
      // arguments against the required 1, so the loop runs out and the usage text is printed with
      // exit status 1.
      if (command.name == name && args.size() >= command.required_args) {
        return command.run(args);
      }
    }
  }
  print_usage();
  return 1;
}
