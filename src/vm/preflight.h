// The GPU-start preflight: before the host hands its GPU to a VM, an outside
// script (/usr/libexec/vantorel/gpu_preflight.py, run by /usr/bin/python3)
// says whether that is possible and which instance of the VM-start unit
// (vantorel-vm-start@<instance>.service) to start. Its reply is outside input:
// anything that is not a consistent reply of protocol 1 for the VM and GPU
// asked about reads as "preflight_unavailable".
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

namespace vm {

// The outcome of a preflight. A default record is "preflight_unavailable".
struct preflight_result_t {
  bool status = false;               // the GPU may go to the VM (or already is with it)
  bool already_assigned = false;     // it is with this VM already: nothing to start
  bool requires_vm_restart = false;  // the VM must first finish a confirmed shutdown
  std::string vm_uuid;
  std::string unit_instance;  // UUID "_" GPU address "_" audio address
  std::string code = "preflight_unavailable";
  std::string message = "GPU-start preflight is unavailable.";
  std::string next_action = "Update the installed VM-support components and check host account permissions.";
};

// A refusal: status false and the three texts.
preflight_result_t make_preflight_error(std::string code, std::string message, std::string next_action);

// The host's own refusals, by code ("host_capture_busy", "vm_not_found",
// "gpu_recovery_required", "host_stream_active", "gpu_unavailable",
// "vm_identity_changed"); any other code gives the default record.
preflight_result_t host_refusal(std::string_view code);

// 36 characters of lower-case hexadecimal digits with "-" at 8, 13, 18, 23.
bool uuid_form_valid(std::string_view uuid);

// The instance form: 36 of [0-9a-f-], "_", then twice a PCI address
// (dddd:bb:ss.f, lower-case hexadecimal, function 0-7) separated by "_".
// Such a text is safe in a unit name and a command line.
bool unit_instance_form_valid(std::string_view instance);

// Reads the script's standard output for the VM `name` (and `expected_uuid`
// when not empty) and the GPU and audio addresses the host asked about.
preflight_result_t parse_preflight_reply(std::string_view output, const std::string &name,
                                         const std::string &expected_uuid, const std::string &gpu,
                                         const std::string &audio);

// Runs the script through the command runner (8000 ms) and reads its reply.
// Takes no lock.
preflight_result_t run_gpu_preflight(const std::string &name, const std::string &expected_uuid,
                                     const std::string &gpu, const std::string &audio, std::stop_token stop);

} // namespace vm
