// The application list that clients are offered: as the GameStream server's
// XML, as the application file's JSON, and its changes (add or replace one,
// delete one by position) after which the running list reads the file again;
// and the end of the running application.
#include "src/webui/handlers.h"

#include "src/apps/proc.h"
#include "src/config/config.h"
#include "src/core/file_utils.h"
#include "src/core/logging.h"
#include "src/gamestream/launch.h"
#include "src/webui/admission.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace confighttp {

namespace {

using nlohmann::json;

constexpr const char *json_type = "application/json";
constexpr const char *flag_members[] = {"exclude-global-prep-cmd", "elevated", "auto-detach", "wait-all"};

// A refusal whose text is the reply's message.
struct refused_t : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The number a text begins with (blanks, a sign, digits; the rest ignored).
int leading_int(const std::string &text) {
  const auto number = leading_number(text);
  if (!number) {
    throw refused_t("'exit-timeout' " + text + " is not a number in range");
  }
  return static_cast<int>(*number);
}

void make_flag(json &object, const char *name) {
  const auto member = object.find(name);
  if (member != object.end() && member->is_string()) {
    *member = member->get_ref<const std::string &>() == "true";
  }
}

// Text values of the flags and the time-out as the JSON types they stand for.
void normalise(json &app) {
  for (const char *name : flag_members) {
    make_flag(app, name);
  }
  const auto timeout = app.find("exit-timeout");
  if (timeout != app.end() && timeout->is_string()) {
    *timeout = leading_int(timeout->get_ref<const std::string &>());
  }
  const auto prep = app.find("prep-cmd");
  if (prep != app.end() && prep->is_array()) {
    for (auto &command : *prep) {
      if (command.is_object()) {
        make_flag(command, "elevated");
      }
    }
  }
}

json read_apps_file() {
  const auto text = files::read_text(config::stream.file_apps.c_str());
  // The file's "env" may hold secrets.
  BOOST_LOG(logging::debug) << "Application file: " << text;
  return json::parse(text);
}

// Atomically, so that a failed save leaves the old list whole; then the
// running list reads it.
void write_apps_file(const json &document) {
  const auto text = document.dump(4, ' ', false, json::error_handler_t::strict);
  if (files::write_private(config::stream.file_apps.c_str(), text) != 0) {
    throw refused_t("Failed to save the application file");
  }
  proc::refresh(config::stream.file_apps);
}

bool is_empty_list(const json &value) {
  return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}

json &apps_array(json &document) {
  if (!document.is_object()) {
    throw refused_t("The application file is not a JSON object");
  }
  auto &apps = document["apps"];
  if (!apps.is_null() && !apps.is_array()) {
    throw refused_t("'apps' is not a list");
  }
  if (apps.is_null()) {
    apps = json::array();
  }
  return apps;
}

bool has_name(const json &app) {
  if (!app.is_object()) {
    return false;
  }
  const auto name = app.find("name");
  return name != app.end() && name->is_string() && !name->get_ref<const std::string &>().empty();
}

// Ascending by name, byte by byte.
void sort_by_name(json &apps) {
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (!has_name(apps[i])) {
      throw refused_t("Application " + std::to_string(i) + " has no name");
    }
  }
  std::stable_sort(apps.begin(), apps.end(), [](const json &a, const json &b) {
    return a["name"].get_ref<const std::string &>() < b["name"].get_ref<const std::string &>();
  });
}

// The submitted application put in place; its "index" is not stored.
void place(json &apps, json submitted) {
  if (!submitted.is_object()) {
    throw refused_t("The application is not a JSON object");
  }
  const int index = submitted["index"].get<int>();
  submitted.erase("index");
  if (!has_name(submitted)) {
    throw refused_t("Application name is required");
  }
  for (const char *list : {"prep-cmd", "detached"}) {
    const auto member = submitted.find(list);
    if (member != submitted.end() && is_empty_list(*member)) {
      submitted.erase(member);
    }
  }
  if (index == -1) {
    apps.push_back(std::move(submitted));
    return;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= apps.size()) {
    throw refused_t("'index' " + std::to_string(index) + " out of range");
  }
  apps[static_cast<std::size_t>(index)] = std::move(submitted);
}

// Answers the failure of a handler's work with its text.
template <typename work_t>
void answering(const response_ptr &response, const request_ptr &request, const char *prefix, work_t &&work) {
  try {
    work();
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << prefix << e.what();
    reply_error(response, request, e.what());
  }
}

// The position that a path's digits name in a list of `size` entries.
std::optional<std::size_t> position_in(const std::string &digits, std::size_t size) {
  const auto first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  const auto number = digits.substr(first);
  if (number.empty() || number.size() > 9 || std::stoul(number) >= size) {
    return std::nullopt;
  }
  return std::stoul(number);
}

// The image file that clients are shown for the application at the position:
// as the running list has it (its variables substituted) when the running
// list agrees with the file there, else as the file writes it; resolved the
// way the GameStream server resolves it (the default picture when it has
// none). Nothing when no application is at the position.
std::optional<std::string> image_of_app_at(const std::string &digits) {
  // Not read_apps_file: a page of pictures would log the whole file once per picture.
  auto document = json::parse(files::read_text(config::stream.file_apps.c_str()));
  if (!document.is_object() || !document["apps"].is_array()) {
    return std::nullopt;
  }
  const auto &apps = document["apps"];
  const auto index = position_in(digits, apps.size());
  if (!index || !apps[*index].is_object()) {
    return std::nullopt;
  }
  const auto &app = apps[*index];
  const auto text = [&](const char *name) {
    const auto member = app.find(name);
    return member != app.end() && member->is_string() ? member->get<std::string>() : std::string();
  };
  std::string image = text("image-path");
  const auto running = proc::proc.get_apps();
  if (*index < running.size() && running[*index].name == text("name")) {
    image = running[*index].image_path;
  }
  return proc::validate_app_image_path(image);
}

constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
constexpr std::uintmax_t max_cover_bytes = 8 * 1024 * 1024;  // what a cover download may bring

struct cover_t {
  std::string bytes;
  const char *fault = nullptr;  // why the file is not served; null when it is
};

// The file's bytes when it is a regular file holding a PNG image of at most
// max_cover_bytes.
cover_t read_cover(const std::string &path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return {{}, "is not a file"};
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > max_cover_bytes) {
    return {{}, "is too large"};
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return {{}, "cannot be read"};
  }
  if (!bytes.starts_with(png_signature)) {
    return {{}, "is not a PNG image"};
  }
  return {std::move(bytes)};
}

} // namespace

void api_applist(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  response->write(200, nvhttp::build_applist(true), {{"Content-Type", "text/xml"}});
}

void api_apps_get(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  answering(response, request, "GetApps: ", [&] {
    auto document = read_apps_file();
    auto &apps = document["apps"];
    if (apps.is_array()) {
      for (auto &app : apps) {
        if (app.is_object()) {
          normalise(app);
        }
      }
    }
    reply_json(response, document);
  });
}

void api_apps_save(response_ptr response, request_ptr request) {
  if (!require_content_type(response, request, json_type) || !check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  answering(response, request, "SaveApp: ", [&] {
    auto submitted = json::parse(request->content());
    auto document = read_apps_file();
    auto &apps = apps_array(document);
    place(apps, std::move(submitted));
    sort_by_name(apps);
    write_apps_file(document);
    reply_json(response, {{"status", true}});
  });
}

void api_apps_delete(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  answering(response, request, "DeleteApp: ", [&] {
    auto document = read_apps_file();
    const std::string digits = request->path_match()[1];
    if (!document.is_object()) {
      throw refused_t("The application file is not a JSON object");
    }
    auto &apps = document["apps"];
    if (is_empty_list(apps)) {
      throw refused_t("No applications to delete");
    }
    if (!apps.is_array()) {
      throw refused_t("'apps' is not a list");
    }
    // Digits only; more than nine cannot be a position.
    const auto index = position_in(digits, apps.size());
    if (!index) {
      const auto number = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
      throw refused_t("'index' " + number + " out of range, max index is " + std::to_string(apps.size() - 1));
    }
    apps.erase(*index);
    write_apps_file(document);
    reply_json(response, {{"status", true}, {"result", "application " + std::to_string(*index) + " deleted"}});
  });
}

void api_apps_cover(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  std::optional<std::string> path;
  try {
    path = image_of_app_at(request->path_match()[1]);
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "GetCover: " << e.what();
  }
  if (!path) {
    reply_not_found(response, request);
    return;
  }
  auto cover = read_cover(*path);
  if (cover.fault) {
    BOOST_LOG(logging::warning) << "GetCover: [" << *path << "] " << cover.fault;
    reply_not_found(response, request);
    return;
  }
  auto header = protected_header("image/png");
  header.emplace("Cache-Control", "no-store");  // a new cover keeps the application's address
  response->write(200, std::move(cover.bytes), std::move(header));
}

void api_apps_close(response_ptr response, request_ptr request) {
  if (!require_content_type(response, request, json_type) || !check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  proc::proc.terminate();
  reply_json(response, {{"status", true}});
}

} // namespace confighttp
