// The host's settings as the configuration file holds them: read them with a
// few facts of the running host, replace the file, and the interface language.
// A saved file takes effect at the host's next start.
#include "src/webui/handlers.h"

#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"
#include "src/supervision/host_supervision.h"
#include "src/vm/gpu.h"
#include "src/webui/admission.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace confighttp {

namespace {

constexpr const char *json_type = "application/json";

// Why a setting cannot be one "name = value" line, nothing when it can: a
// line break would start a line of its own, and an "=" in the name would
// move the split.
std::optional<std::string> line_fault(const std::string &name, const std::string &value) {
  if (name.find_first_of("\r\n=") != std::string::npos) {
    return "Setting name holds a line break or '='";
  }
  if (value.find_first_of("\r\n") != std::string::npos) {
    return "Setting '" + name + "' holds a line break";
  }
  return std::nullopt;
}

// The value text a member is written as; nothing for a member that is left
// out (null, or an empty string), so that its default applies again.
std::optional<std::string> value_text(const nlohmann::json &value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  if (value.is_string()) {
    auto text = value.get<std::string>();
    return text.empty() ? std::nullopt : std::optional(std::move(text));
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

struct line_error_t : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void add_line(std::string &file, const std::string &name, const nlohmann::json &value) {
  const auto text = value_text(value);
  if (!text) {
    return;
  }
  if (const auto fault = line_fault(name, *text)) {
    throw line_error_t(*fault);
  }
  file += name + " = " + *text + "\n";
}

// The file's lines for a saved document, in the document's member order.
std::string config_file_text(const nlohmann::json &document) {
  std::string file;
  if (document.is_object()) {
    for (const auto &[name, value] : document.items()) {
      add_line(file, name, value);
    }
  } else if (document.is_array()) {
    for (std::size_t i = 0; i < document.size(); ++i) {
      add_line(file, std::to_string(i), document[i]);
    }
  } else {
    add_line(file, {}, document);
  }
  return file;
}

} // namespace

void api_config_get(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  nlohmann::json reply = {
    {"status", true},
    {"platform", "linux"},
    {"version", VT_VERSION},
    {"auth_method", config::core.auth_method},
    {"password_min_length", config::core.password_min_length},
    {"vm_enabled", config::vm.vm_enabled},
    {"vm_gpu_mode",
     host_supervision::application_ready() ? std::string(vm::gpu_mode_name(vm::current_gpu_mode(vm::gpu_mode_probe())))
                                         : std::string("initializing")},
  };
  for (const auto &[name, value] : config::parse_config(files::read_text(config::core.config_file.c_str()))) {
    reply[name] = value;
  }
  reply_json(response, reply);
}

void api_config_save(response_ptr response, request_ptr request) {
  if (!require_content_type(response, request, json_type) || !check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  std::string file;
  try {
    file = config_file_text(nlohmann::json::parse(request->content()));
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "SaveConfig: " << e.what();
    reply_error(response, request, e.what());
    return;
  }
  if (files::write_private(config::core.config_file.c_str(), file) != 0) {
    BOOST_LOG(logging::warning) << "SaveConfig: cannot write " << config::core.config_file;
    reply_error(response, request, "Failed to save the configuration file");
    return;
  }
  reply_json(response, {{"status", true}});
}

void api_config_locale(response_ptr response, request_ptr request) {
  log_request(request);
  reply_json(response, {{"status", true}, {"locale", config::core.locale}});
}

} // namespace confighttp
