#include "src/vm/vm_ids.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>

namespace vm {

namespace {

// A map member name: optional blanks, an optional sign, decimal digits; what
// follows the digits is ignored. Nothing when there are no digits or the
// number leaves the 32-bit range (an id of INT_MAX would leave no next id).
std::optional<std::int64_t> leading_integer(const std::string &text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t first = i;
  std::int64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) {
      return std::nullopt;
    }
    ++i;
  }
  if (i == first) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

} // namespace

vm_ids_t parse_vm_ids(std::string_view text) {
  vm_ids_t ids;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    ids.error = e.what();
    return ids;
  }
  if (!doc.is_object()) {
    ids.error = "the document is not an object";
    return ids;
  }
  if (const auto next = doc.find("next_id"); next != doc.end()) {
    if (!next->is_number()) {
      ids.error = "next_id is not a number";
      return ids;
    }
    const double value = next->get<double>();
    if (!(value >= 0 && value < INT_MAX)) {
      ids.error = "next_id is out of range";
      return ids;
    }
    ids.next_id = static_cast<std::int32_t>(value);
  }
  const auto map = doc.find("map");
  if (map == doc.end() || !map->is_object()) {
    return ids;
  }
  for (const auto &[key, value] : map->items()) {
    const auto id = leading_integer(key);
    if (!id || *id == INT_MAX) {
      ids.error = "map member '" + key + "' is not a VM id";
      return ids;
    }
    // A negative id is no VM id (-1 is every operation's failure value).
    if (!value.is_string() || *id < 0) {
      continue;
    }
    const auto vm_id = static_cast<std::int32_t>(*id);
    ids.names.emplace(vm_id, value.get<std::string>());
    if (ids.next_id <= vm_id) {
      ids.next_id = vm_id + 1;
    }
  }
  return ids;
}

std::string vm_ids_text(const std::map<std::int32_t, std::string> &names, std::int32_t next_id) {
  // nlohmann's object keeps its members sorted by name: "map" before
  // "next_id", "10" before "2".
  nlohmann::json map = nlohmann::json::object();
  for (const auto &[id, name] : names) {
    map[std::to_string(id)] = name;
  }
  nlohmann::json doc = {{"map", std::move(map)}, {"next_id", next_id}};
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace vm
