/*
 * Builds the command line of an outside script, runs it, and turns the JSON it prints into a
 * result that defaults to a refusal. run_gpu_preflight hands the output to parse_preflight_reply,
 * where read_reply takes out the members, checks the VM's name and UUID and then, through
 * instance_fits, the unit instance. A member of a wrong type leaves by a throw and a failed check
 * by an empty optional; both end as the default record. host_refusal makes the host's own refusals
 * from a fixed table and runs nothing. No state is kept between calls.
 */
#include "src/vm/preflight.h"

#include "src/vm/command_runner.h"
#include "src/vm/seams.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

using json = nlohmann::json;

namespace vm {

namespace {

constexpr std::int64_t preflight_timeout_ms = 8000;

bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// dddd:bb:ss.f in lower-case hexadecimal, function 0-7, at `at`.
bool pci_at(std::string_view text, std::size_t at) {
  // Here x stands for a hexadecimal digit and f for the function digit; other characters must
  // match as they are. So 0000:03:00.1 passes and 0000:03:00.8 fails at its last character.
  static constexpr std::string_view shape = "xxxx:xx:xx.f";
  // Text after the 12 characters is not looked at, so a caller that needs an exact end must check
  // the length itself.
  if (text.size() < at + shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[at + i];
    const char want = shape[i];
    const bool ok = want == 'x' ? lower_hex(c) : want == 'f' ? (c >= '0' && c <= '7') : c == want;
    if (!ok) {
      return false;
    }
  }
  return true;
}

// A member of the listed JSON type, nothing when absent; a present member of
// another type makes the reply unusable (thrown, caught by the reader).
struct unusable_t {};

const json *member(const json &reply, const char *name, json::value_t type, bool required) {
  const auto it = reply.find(name);
  if (it == reply.end()) {
    if (required) {
      throw unusable_t{};
    }
    return nullptr;
  }
  // number_integer stands for any number here, so 1.0 and 1.5 reach protocol_one. Other types must
  // match exactly, and a null is a wrong type, not an absent member.
  const bool same = type == json::value_t::number_integer ? it->is_number() : it->type() == type;
  if (!same) {
    throw unusable_t{};
  }
  return &*it;
}

std::string text_member(const json &reply, const char *name, bool required) {
  const auto *value = member(reply, name, json::value_t::string, required);
  return value ? value->get<std::string>() : std::string();
}

bool flag_member(const json &reply, const char *name, bool required) {
  const auto *value = member(reply, name, json::value_t::boolean, required);
  return value && value->get<bool>();
}

// "protocol" is a number whose integer part is 1.
bool protocol_one(const json &value) {
  // The parser stores 1.5 as a double, 1 as unsigned and -1 as signed, so each is read in its own
  // type. 1.5 truncates to 1 and passes; 0.5 truncates to 0 and fails.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isfinite(d) && std::trunc(d) == 1.0;
  }
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() == 1;
  }
  return value.get<std::int64_t>() == 1;
}

bool instance_fits(const preflight_result_t &r, const std::string &gpu, const std::string &audio) {
  const auto &instance = r.unit_instance;
  const auto prefix = r.vm_uuid + "_";
  if (!instance.starts_with(prefix) || !unit_instance_form_valid(instance)) {
    return false;
  }
  if (!gpu.empty() && !instance.starts_with(prefix + gpu + "_")) {
    return false;
  }
  // With both addresses given the whole text must be equal. Without an audio address, the audio
  // part needs only the right form.
  return gpu.empty() || audio.empty() || instance == prefix + gpu + "_" + audio;
}

std::optional<preflight_result_t> read_reply(std::string_view output, const std::string &name,
                                             const std::string &expected_uuid, const std::string &gpu,
                                             const std::string &audio) {
  // The last argument turns parse exceptions off: bad syntax, or text after the object, gives a
  // discarded value instead.
  const auto reply = json::parse(output.begin(), output.end(), nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    return std::nullopt;
  }
  if (!protocol_one(*member(reply, "protocol", json::value_t::number_integer, true))) {
    return std::nullopt;
  }
  // All members are read before status is acted on, so a refusal with a member of the wrong type
  // is unusable too.
  preflight_result_t r;
  r.status = flag_member(reply, "status", true);
  r.code = text_member(reply, "code", true);
  r.message = text_member(reply, "message", true);
  r.next_action = text_member(reply, "next_action", true);
  r.vm_uuid = text_member(reply, "vm_uuid", false);
  r.unit_instance = text_member(reply, "unit_instance", false);
  r.already_assigned = flag_member(reply, "already_assigned", false);
  r.requires_vm_restart = flag_member(reply, "requires_vm_restart", false);
  const auto vm_name = text_member(reply, "vm_name", false);
  // This comes before the identity checks, so vm_uuid and unit_instance are unchecked text in a
  // refusal.
  if (!r.status) {
    return r;  // the script's own refusal, passed on as it is
  }
  if (vm_name != name || !uuid_form_valid(r.vm_uuid) || (!expected_uuid.empty() && r.vm_uuid != expected_uuid)) {
    return std::nullopt;
  }
  // With already_assigned set the instance is not checked, so unit_instance may be used only when
  // that flag is false.
  if (r.already_assigned || instance_fits(r, gpu, audio)) {
    return r;
  }
  return std::nullopt;
}

} // namespace

preflight_result_t make_preflight_error(std::string code, std::string message, std::string next_action) {
  preflight_result_t r;
  r.code = std::move(code);
  r.message = std::move(message);
  r.next_action = std::move(next_action);
  return r;
}

preflight_result_t host_refusal(std::string_view code) {
  struct refusal_t {
    std::string_view code;
    const char *message;
    const char *next_action;
  };
  static constexpr refusal_t refusals[] = {
    {"host_capture_busy", "Host capture initialization or launch is in progress.",
     "Wait for the capture operation to finish before preparing the VM."},
    {"vm_not_found", "The selected VM is unavailable.", "Refresh the VM list."},
    {"gpu_recovery_required", "The GPU requires host recovery.",
     "Shut down the host, confirm power-off, wait six minutes, then start Gaming/Bare Metal mode."},
    {"host_stream_active", "A host stream is active; GPU preparation would interrupt it.",
     "Stop the host stream before preparing the VM."},
    {"gpu_unavailable", "No physical GPU is available to the host.",
     "Start Gaming/Bare Metal mode using the existing power controls, then retry."},
    {"vm_identity_changed", "VM/GPU selection changed during preflight.", "Refresh the VM list and retry."},
  };
  for (const auto &r : refusals) {
    if (r.code == code) {
      return make_preflight_error(std::string(r.code), r.message, r.next_action);
    }
  }
  return {};
}

bool uuid_form_valid(std::string_view uuid) {
  if (uuid.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !lower_hex(uuid[i])) {
      return false;
    }
  }
  return true;
}

bool unit_instance_form_valid(std::string_view instance) {
  // 36 + 1 + 12 + 1 + 12 characters.
  if (instance.size() != 62 || instance[36] != '_' || instance[49] != '_') {
    return false;
  }
  // Dashes may stand anywhere in this part; instance_fits ties it to a checked UUID through its
  // prefix.
  for (std::size_t i = 0; i < 36; ++i) {
    if (!lower_hex(instance[i]) && instance[i] != '-') {
      return false;
    }
  }
  // The addresses fill positions 37 to 48 and 50 to 61, which leaves no room for other text in 62
  // characters.
  return pci_at(instance, 37) && pci_at(instance, 50);
}

preflight_result_t parse_preflight_reply(std::string_view output, const std::string &name,
                                         const std::string &expected_uuid, const std::string &gpu,
                                         const std::string &audio) {
  // Both handlers fall through to the default record below.
  try {
    return read_reply(output, name, expected_uuid, gpu, audio).value_or(preflight_result_t{});
  } catch (const unusable_t &) {
  } catch (const json::exception &) {
  }
  return {};
}

preflight_result_t run_gpu_preflight(const std::string &name, const std::string &expected_uuid,
                                     const std::string &gpu, const std::string &audio, std::stop_token stop) {
  // -I is Python's isolated mode, which ignores PYTHON* variables and the user's site directory.
  // An empty UUID or address is still passed as an argument, so each option keeps its value.
  const auto output = run_command(seams::host_path("/usr/bin/python3"),
                                  {"-I", seams::host_path("/usr/libexec/vantorel/gpu_preflight.py"), "--vm-name", name,
                                   "--expected-uuid", expected_uuid, "--gpu", gpu, "--audio", audio},
                                  std::move(stop), preflight_timeout_ms);
  if (!output) {
    return {};
  }
  return parse_preflight_reply(*output, name, expected_uuid, gpu, audio);
}

} // namespace vm
