// Value readers: each takes one option out of the table and stores it,
// converted and checked, into a record field.
//
// Bool, word and number readers ignore surrounding whitespace (the blanks a
// trailing "# comment" leaves behind); text and path readers keep the value as
// written. A number that is not entirely a number leaves the field alone.
#include "src/config/config.h"

#include "src/config/platf_host.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace fs = std::filesystem;

namespace config {

namespace {

// Turns option text into typed record fields. The take_ functions share take, which removes the
// entry from the table even when its value turns out unusable, so entries still there afterwards
// are ones no reader asked for. Conversion is kept apart from storing: read_int, read_hex and
// read_real yield nothing on bad input, and the storing function then leaves the field at its
// earlier value. The range readers work on a copy of the field and write it back only if it
// passes. Paths are also made absolute, with their parent directory created.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Removes the option and returns its value; nothing when absent.
std::optional<std::string> take(option_table_t &options, const std::string &name) {
  auto it = options.find(name);
  if (it == options.end()) {
    return std::nullopt;
  }
  // The text is moved out before the erase, which destroys the entry it lives in.
  std::string value = std::move(it->second);
  options.erase(it);
  return value;
}

// Expects the digits without their 0x prefix. Parsing into an unsigned int lets eight digits fit,
// and the INT_MAX check then refuses what an int cannot hold: 7fffffff passes, 80000000 does not.
std::optional<int> read_hex(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  unsigned int value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc{} || ptr != digits.data() + digits.size() || value > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

std::optional<double> read_real(std::string_view text) {
  text = trimmed(text);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must have reached the end of the text, so "1.5x" is refused although its first
  // three characters are a number.
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Relative paths lie below the configuration directory; the directory that
// holds the file is created. Throws filesystem_error when it cannot be.
void resolve_path(std::string &field) {
  if (field.empty()) {
    return;
  }
  if (field.front() != '/') {
    field = platf::config_directory().string() + "/" + field;
  }
  // For a field ending in a slash the parent is the named directory itself, so that directory is
  // created too.
  const fs::path parent = fs::path(field).parent_path();
  if (!parent.empty() && !fs::exists(parent)) {
    fs::create_directories(parent);
  }
}

} // namespace

// The result is a view into the caller's text and is valid only as long as that text lives.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> take_value(option_table_t &options, const std::string &name) {
  auto value = take(options, name);
  if (!value) {
    return std::nullopt;
  }
  // Copied into a string of its own because the trimmed view points into a local. A blank value is
  // reported like an absent one, though its entry is gone from the table.
  std::string word(trimmed(*value));
  if (word.empty()) {
    return std::nullopt;
  }
  return word;
}

// The words match exactly and in lower case, while a '1' anywhere is enough: "10" is true, "Yes"
// is false. Blanks are not stripped here, so callers trim first.
bool to_bool(std::string_view text) {
  static constexpr std::string_view true_words[] = {"true", "yes", "enable", "enabled", "on"};
  return std::find(std::begin(true_words), std::end(true_words), text) != std::end(true_words) ||
         text.find('1') != std::string_view::npos;
}

std::optional<int> read_int(std::string_view text) {
  text = trimmed(text);
  // One pair of quotes is dropped: "42" in quotes has four characters, and substr(1, 2) leaves 42.
  // A lone quote is too short for this and fails as a number below.
  if (text.size() > 1 && text.front() == '"') {
    text = trimmed(text.substr(1, text.size() - 2));
  }
  if (text.size() > 1 && text.starts_with("0x")) {
    return read_hex(text.substr(2));
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow arrives as an error code and trailing text as an early end pointer. A leading plus is
  // refused too, since from_chars does not accept one.
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Splits at commas outside nested brackets; the outer opening bracket is optional. Blanks before
// an element are skipped but those after it stay, so "[a , b]" gives "a " and "b".
std::vector<std::string> read_list(std::string_view text) {
  std::vector<std::string> elements;
  std::size_t i = text.starts_with('[') ? 1 : 0;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) {
      ++i;
    }
  };
  skip_space();
  std::string current;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ',') {
      // A comma closes an element even when it is empty, so "[a,,b]" has three. The clear() gives
      // the moved-from string a definite state.
      elements.push_back(std::move(current));
      current.clear();
      ++i;
      skip_space();
    } else if (c == '[') {
      // A nested group is one element, brackets included.
      int depth = 0;
      std::size_t j = i;
      for (; j < text.size(); ++j) {
        depth += text[j] == '[' ? 1 : text[j] == ']' ? -1 : 0;
        if (depth == 0) {
          break;
        }
      }
      // In "[[1,2],[3]]" the group starts at index 1 and its depth returns to zero at index 5,
      // giving "[1,2]". If the group is never closed, j stops at the end, substr clamps the length
      // and the outer loop ends.
      current.append(text.substr(i, j - i + 1));
      i = j + 1;
    } else if (c == ']') {
      // The first closing bracket outside a group ends the list, and text after it is ignored.
      break;
    } else {
      current.push_back(c);
      ++i;
    }
  }
  // Pushing only non-empty text keeps "[]" empty and stops a trailing comma from adding an
  // element.
  if (!current.empty()) {
    elements.push_back(std::move(current));
  }
  return elements;
}

bool pci_address_valid(std::string_view text) {
  // dddd:bb:ss.f, each group lower-case hexadecimal, the function 0-7.
  constexpr std::string_view shape = "xxxx:xx:xx.f";
  if (text.size() != shape.size()) {
    return false;
  }
  // Equal lengths, checked above, make text[i] valid for each position of the shape.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    switch (shape[i]) {
      case 'x':
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
          return false;
        }
        break;
      case 'f':
        if (c < '0' || c > '7') {
          return false;
        }
        break;
      default:
        if (c != shape[i]) {
          return false;
        }
    }
  }
  return true;
}

// An empty value is stored as well, so an option can blank out a default text.
void take_text(option_table_t &options, const std::string &name, std::string &field) {
  if (auto value = take(options, name)) {
    field = std::move(*value);
  }
}

void take_word(option_table_t &options, const std::string &name, std::string &field,
               const std::vector<std::string_view> &allowed) {
  if (auto value = take(options, name)) {
    const std::string_view word = trimmed(*value);
    if (std::find(allowed.begin(), allowed.end(), word) != allowed.end()) {
      // Assigning copies the characters, which is needed because word points into value.
      field = word;
    }
  }
}

void take_path(option_table_t &options, const std::string &name, std::string &field) {
  if (auto value = take(options, name); value && !value->empty()) {
    field = std::move(*value);
  }
  // Runs even when the option is absent or empty, so a relative default is also made absolute and
  // gets its directory.
  resolve_path(field);
}

void take_int(option_table_t &options, const std::string &name, int &field) {
  if (auto value = take(options, name)) {
    field = read_int(*value).value_or(field);
  }
}

void take_int_in_range(option_table_t &options, const std::string &name, int &field, int lower, int upper) {
  // The copy lets a number outside the inclusive range be dropped without touching the field.
  int copy = field;
  take_int(options, name, copy);
  if (lower <= copy && copy <= upper) {
    field = copy;
  }
}

void take_bool(option_table_t &options, const std::string &name, bool &field) {
  if (auto value = take(options, name)) {
    if (const std::string_view word = trimmed(*value); !word.empty()) {
      // A blank value keeps the field, but an unknown word such as "maybe" is stored as false.
      field = to_bool(word);
    }
  }
}

void take_real(option_table_t &options, const std::string &name, double &field) {
  if (auto value = take(options, name)) {
    field = read_real(*value).value_or(field);
  }
}

void take_real_in_range(option_table_t &options, const std::string &name, double &field, double lower,
                        double upper) {
  double copy = field;
  take_real(options, name, copy);
  // A parsed NaN fails both comparisons, so it leaves the field alone.
  if (lower <= copy && copy <= upper) {
    field = copy;
  }
}

void take_text_list(option_table_t &options, const std::string &name, std::vector<std::string> &field) {
  if (auto value = take(options, name); value && !value->empty()) {
    // "[]" is not empty text, so it replaces a default list with an empty one; take_int_list keeps
    // its field in that case.
    field = read_list(*value);
  }
}

void take_int_list(option_table_t &options, const std::string &name, std::vector<int> &field) {
  std::vector<std::string> texts;
  take_text_list(options, name, texts);
  std::vector<int> numbers;
  for (const auto &text : texts) {
    auto number = read_int(text);
    if (!number) {
      return;  // one malformed element spoils the whole list
    }
    numbers.push_back(*number);
  }
  if (!numbers.empty()) {
    field = std::move(numbers);
  }
}

void take_mapped(option_table_t &options, const std::string &name, int &field, int (*map)(std::string_view)) {
  if (auto value = take(options, name)) {
    if (const std::string_view word = trimmed(*value); !word.empty()) {
      // Whatever map returns is stored, so dealing with unknown words is up to map.
      field = map(word);
    }
  }
}

} // namespace config
