// Who may use the host: the web login, the users of password pairing, the PIN
// of a waiting pairing, and the paired clients.
#include "src/webui/handlers.h"

#include "src/apps/proc.h"
#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/gamestream/host_creds.h"
#include "src/gamestream/state.h"
#include "src/webui/admission.h"
#include "src/webui/auth_db/auth_db.h"
#include "src/webui/confighttp.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace confighttp {

namespace {

constexpr const char *json_type = "application/json";
constexpr int user_hash_cost = 12;
// No configuration goes below this for the passwords of pairing users.
constexpr int password_floor = 6;

// The body as one JSON document; throws the JSON library's errors.
nlohmann::json body_of(const http_server::request_t &request) { return nlohmann::json::parse(request.content()); }

// A string member, empty when absent; throws for a member of another type
// or a document that is not an object.
std::string text_member(const nlohmann::json &document, const char *name) {
  return document.value(name, std::string());
}

// A users-database connection for this request, nothing when it cannot be opened.
std::unique_ptr<auth_db::db_t> open_users_db() {
  auto db = std::make_unique<auth_db::db_t>();
  if (!db->open(config::core.auth_db_path) || !db->init_schema()) {
    BOOST_LOG(logging::error) << "Web UI: users database " << config::core.auth_db_path
                              << " unusable: " << db->last_error();
    return nullptr;
  }
  return db;
}

// Longer device names are refused: the name is stored with the client and
// shown in every client list.
constexpr std::size_t max_device_name_bytes = 256;

bool admit_body(const response_ptr &response, const request_ptr &request) {
  return require_content_type(response, request, json_type) && check_web_auth(response, request);
}

// The error of a password change, nothing once the new login is in force.
std::optional<std::string> change_credentials(const nlohmann::json &body) {
  const auto current_username = text_member(body, "currentUsername");
  auto new_username = text_member(body, "newUsername");
  const auto current_password = text_member(body, "currentPassword");
  const auto new_password = text_member(body, "newPassword");
  const auto confirm_password = text_member(body, "confirmNewPassword");

  if (new_username.empty()) {
    new_username = current_username;
  }
  if (new_username.empty()) {
    return "Invalid Username";
  }
  if (!config::core.username.empty() && !credentials_match(current_username, current_password)) {
    return "Invalid Current Credentials";
  }
  if (new_password.empty() || new_password != confirm_password) {
    return "Password Mismatch";
  }
  if (!http::fits_bcrypt(new_password)) {
    return "A password is at most 72 bytes and holds no NUL character";
  }
  // Until the new login is both stored and loaded, the interface stays
  // reachable from this machine only.
  const auto &file = config::core.credentials_file;
  if (http::save_user_creds(file, new_username, new_password) != 0) {
    return "Failed to save the credentials";
  }
  if (http::reload_user_creds(file) != 0) {
    return "Failed to load the saved credentials";
  }
  http::refresh_web_ui_access();
  return std::nullopt;
}

} // namespace

void api_password_save(response_ptr response, request_ptr request) {
  if (!check_origin(response, request) || !require_content_type(response, request, json_type)) {
    return;
  }
  // Without a login yet this is how the first one is set, from the welcome page.
  if (!config::core.username.empty() && !check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  try {
    if (const auto error = change_credentials(body_of(*request))) {
      reply_error(response, request, *error);
      return;
    }
    reply_json(response, {{"status", true}});
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "SavePassword: " << e.what();
    reply_error(response, request, e.what());
  }
}

void api_users_list(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  try {
    const auto db = open_users_db();
    if (!db) {
      reply_error(response, request, "Auth DB error");
      return;
    }
    reply_json(response, {{"status", true}, {"users", db->list_usernames()}});
  } catch (...) {
    reply_error(response, request, "Unexpected error");
  }
}

void api_users_add(response_ptr response, request_ptr request) {
  if (!admit_body(response, request)) {
    return;
  }
  log_request(request);
  try {
    const auto body = body_of(*request);
    const auto username = text_member(body, "username");
    const auto password = text_member(body, "password");
    if (username.empty() || password.empty()) {
      reply_error(response, request, "Username and password are required");
      return;
    }
    const auto minimum = std::max(config::core.password_min_length, password_floor);
    if (password.size() < static_cast<std::size_t>(minimum)) {
      reply_error(response, request, "Password too short (min " + std::to_string(minimum) + ")");
      return;
    }
    const auto db = open_users_db();
    if (!db) {
      reply_error(response, request, "Auth DB error");
      return;
    }
    if (!db->add_user(username, password, user_hash_cost)) {
      reply_error(response, request, "Failed to add user (already exists?)");
      return;
    }
    reply_json(response, {{"status", true}});
  } catch (const std::exception &e) {
    reply_error(response, request, e.what());
  }
}

void api_users_delete(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  try {
    const std::string username = request->path_match()[1];
    const auto db = open_users_db();
    if (!db) {
      reply_error(response, request, "Auth DB error");
      return;
    }
    if (!db->delete_user(username)) {
      reply_error(response, request, "Failed to delete user (not found?)");
      return;
    }
    reply_json(response, {{"status", true}});
  } catch (const std::exception &e) {
    reply_error(response, request, e.what());
  }
}

void api_pin(response_ptr response, request_ptr request) {
  if (!admit_body(response, request)) {
    return;
  }
  log_request(request);
  try {
    const auto body = body_of(*request);
    const auto name = text_member(body, "name");
    const auto pin = text_member(body, "pin");
    if (name.size() > max_device_name_bytes) {
      reply_error(response, request, "Device name too long (at most 256 bytes)");
      return;
    }
    const auto number = leading_number(pin);
    if (!number) {
      reply_error(response, request, "PIN must be a number between 0000 and 9999");
      return;
    }
    if (*number < 0 || *number > 9999) {
      reply_error(response, request, "PIN must be between 0000 and 9999");
      return;
    }
    // The text as typed: pairing itself insists on exactly four digits.
    const auto &hand_off = hooks().pin;
    reply_json(response, {{"status", hand_off ? hand_off(pin, name) : false}});
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "SavePin: " << e.what();
    reply_error(response, request, e.what());
  }
}

void api_clients_list(response_ptr response, request_ptr request) {
  if (!check_web_auth(response, request)) {
    return;
  }
  log_request(request);
  reply_json(response, {{"named_certs", nvhttp::get_all_clients()}, {"status", true}});
}

void api_clients_unpair(response_ptr response, request_ptr request) {
  if (!admit_body(response, request)) {
    return;
  }
  log_request(request);
  try {
    const auto uuid = text_member(body_of(*request), "uuid");
    reply_json(response, {{"status", nvhttp::unpair_client(uuid)}});
  } catch (const std::exception &e) {
    BOOST_LOG(logging::warning) << "Unpair: " << e.what();
    reply_error(response, request, e.what());
  }
}

void api_clients_unpair_all(response_ptr response, request_ptr request) {
  if (!admit_body(response, request)) {
    return;
  }
  log_request(request);
  // A state file that could not be written would bring the clients back at
  // the next start: say so rather than report success.
  const bool erased = nvhttp::erase_all_clients();
  proc::proc.terminate();
  reply_json(response, {{"status", erased}});
}

} // namespace confighttp
