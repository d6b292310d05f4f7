/*
 * Answers a question about one domain with up to three runs of virsh, each parsed before the next
 * starts. The entry point checks its input and turns the time-out into a single deadline; a name
 * that could read as an id or UUID is first looked up in the listing, then dominfo gives the
 * identity and state, and a running domain may be asked for its leases. The steps after the first
 * use the UUID rather than the name where they have it. Doubt about identity or state empties the
 * record, while a failed lease run only leaves the addresses empty.
 */
#include "src/vm/virsh.h"

#include "src/vm/seams.h"

#include <arpa/inet.h>

#include <algorithm>

namespace vm {

namespace {

using steady = std::chrono::steady_clock;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lower(std::string text) {
  for (auto &c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Calls `line` for each line (split at LF); stops when it returns false.
template <class F>
bool each_line(std::string_view text, F &&line) {
  // A final LF adds no empty line, but one in the middle does: "a\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (!line(text.substr(0, end))) {
      return false;
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return true;
}

bool dotted_ipv4(const std::string &text) {
  in_addr address{};
  return !text.empty() && text.size() <= 15 && ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The whole word must match. An unknown word gives 0, which makes parse_dominfo drop the record
// rather than guess a state.
int state_of_word(std::string_view word) {
  for (const auto *running : {"running", "blocked", "idle"}) {
    if (word == running) {
      return 2;
    }
  }
  for (const auto *off : {"shut off", "shutdown", "in shutdown", "paused", "crashed", "pmsuspended"}) {
    if (word == off) {
      return 1;
    }
  }
  return 0;
}

bool stopped(const std::stop_token &stop, steady::time_point deadline) {
  return stop.stop_requested() || steady::now() >= deadline;
}

domain_query_t dominfo(const std::string &program, const std::string &domain, const std::stop_token &stop,
                       steady::time_point deadline) {
  const auto out = run_virsh(program, {"dominfo", "--domain", domain}, stop, deadline);
  return out ? parse_dominfo(*out) : domain_query_t{};
}

domain_query_t query(const std::string &name, bool want_addresses, const std::stop_token &stop,
                     steady::time_point deadline, const std::string &program) {
  domain_query_t result;
  if (name_needs_listing(name)) {
    const auto listing = run_virsh(program, {"list", "--all", "--uuid", "--name"}, stop, deadline);
    if (!listing || listing->empty()) {
      return {};
    }
    const auto uuid = uuid_from_listing(*listing, name, [&] { return stopped(stop, deadline); });
    if (!uuid) {
      return {};
    }
    result = dominfo(program, *uuid, stop, deadline);
    // The listing's UUID is in lower case and dominfo's is compared as printed. A difference means
    // the two runs did not describe the same domain.
    if (result.state != 0 && result.uuid != *uuid) {
      return {};
    }
  } else {
    result = dominfo(program, name, stop, deadline);
  }
  // The name is checked again because virsh resolves the argument itself and the domain may have
  // changed since the listing. An answer that arrives after the deadline or a stop request is
  // dropped too.
  if (result.state == 0 || result.name != name || stopped(stop, deadline)) {
    return {};
  }
  if (want_addresses && result.state == 2) {
    const auto out = run_virsh(program, {"domifaddr", "--domain", result.uuid, "--source", "lease"}, stop, deadline);
    // A failed or late lease run keeps the state and UUID already established.
    if (out && !stopped(stop, deadline)) {
      result.addresses = parse_domifaddr(*out);
    }
  }
  return result;
}

} // namespace

std::string virsh_program() {
  return seams::host_path("/usr/bin/virsh");
}

bool uuid_valid(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) {
      return false;
    }
  }
  return true;
}

// An empty name counts as id-like, since all_of holds for no characters; query_domain refuses it
// earlier. The UUID test is looser than uuid_valid: hyphens may stand anywhere or be absent, as in
// 32 plain digits.
bool name_needs_listing(std::string_view name) {
  const bool id_like =
    std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == ' ' || c == '\t'; });
  const bool uuid_like = (name.size() == 32 || name.size() == 36) &&
                         std::all_of(name.begin(), name.end(), [](char c) { return is_hex(c) || c == '-'; });
  return id_like || uuid_like;
}

std::optional<std::string> uuid_from_listing(std::string_view output, std::string_view name,
                                             const std::function<bool()> &stopped) {
  if (output.find('\0') != std::string_view::npos || output.find('\r') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> found;
  bool ambiguous = false;
  const bool well_formed = each_line(output, [&](std::string_view line) {
    if (stopped && stopped()) {
      return false;
    }
    if (line.empty()) {
      return true;
    }
    // 38 is the 36 of the UUID, one blank and at least one character of name.
    if (line.size() < 38 || line[36] != ' ' || !uuid_valid(line.substr(0, 36))) {
      return false;
    }
    // The rest of the line is compared whole, so "42" does not match "420" and blanks inside a
    // name count.
    if (line.substr(37) != name) {
      return true;
    }
    // A second match does not end the scan, as a malformed line further down must still be
    // noticed. Two lines with the same UUID are ambiguous as well.
    ambiguous = ambiguous || found.has_value();
    found = lower(std::string(line.substr(0, 36)));
    return true;
  });
  if (!well_formed || ambiguous) {
    return std::nullopt;
  }
  return found;
}

domain_query_t parse_dominfo(std::string_view output) {
  if (output.find('\0') != std::string_view::npos) {
    return {};
  }
  std::optional<std::string> name, uuid, state;
  const bool read = each_line(output, [&](std::string_view line) {
    // The first colon ends the key, so a value may hold colons of its own.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return true;
    }
    const auto key = line.substr(0, colon);
    const auto value = std::string(trim(line.substr(colon + 1)));
    if (key == "Name") {
      // The name is the column after "Name:" and eleven blanks, taken as it
      // stands: a name may begin or end with blanks of its own.
      if (name || line.size() <= 16 || line.substr(5, 11) != std::string_view("           ")) {
        return false;
      }
      name = std::string(line.substr(16));
    } else if (key == "UUID") {
      if (uuid) {
        return false;
      }
      uuid = value;
    } else if (key == "State") {
      if (state) {
        return false;
      }
      state = value;
    }
    return true;
  });
  if (!read || !name || !uuid || !state || name->empty() || !uuid_valid(*uuid)) {
    return {};
  }
  const int s = state_of_word(*state);
  if (s == 0) {
    return {};
  }
  return {.name = *name, .uuid = *uuid, .state = s, .addresses = {}};
}

std::vector<std::string> parse_domifaddr(std::string_view output) {
  std::vector<std::string> addresses;
  if (output.find('\0') != std::string_view::npos) {
    return addresses;
  }
  each_line(output, [&](std::string_view line) {
    std::vector<std::string_view> items;
    constexpr std::string_view blanks = " \t\r\n\v\f";
    // Splits the line at runs of blanks. A fifth item rejects the row at once, which also disposes
    // of the heading, whose "MAC address" counts as two.
    for (auto start = line.find_first_not_of(blanks); start != std::string_view::npos;
         start = line.find_first_not_of(blanks, start)) {
      const auto end = std::min(line.find_first_of(blanks, start), line.size());
      items.push_back(line.substr(start, end - start));
      if (items.size() > 4) {
        return true;
      }
      start = end;
    }
    if (items.size() != 4 || items[2] != "ipv4") {
      return true;
    }
    const auto slash = items[3].find('/');
    if (slash == std::string_view::npos) {
      return true;
    }
    const auto prefix = items[3].substr(slash + 1);
    // At most two digits reach stoi, so it can neither throw nor overflow: "24" passes, "33" and
    // "024" do not.
    if (prefix.empty() || prefix.size() > 2 ||
        !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(prefix)) > 32) {
      return true;
    }
    const auto address = std::string(items[3].substr(0, slash));
    // A linear search rather than a set, which keeps the order of first appearance.
    if (dotted_ipv4(address) && std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
    return true;
  });
  return addresses;
}

command_result_t run_virsh(const std::string &program, const std::vector<std::string> &args, std::stop_token stop,
                           std::chrono::steady_clock::time_point deadline) {
  // These options must precede the subcommand, which thereby becomes the program's fourth
  // argument; the fake virsh scripts of the tests select on that position.
  std::vector<std::string> argv = {"--readonly", "--connect", seams::libvirt_uri()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(program, argv, std::move(stop), deadline);
}

domain_query_t query_domain(const std::string &name, bool want_addresses, std::stop_token stop,
                            std::int64_t timeout_ms, const std::string &program) {
  try {
    // The length is given because the literal starts with NUL and would otherwise be read as
    // empty.
    if (name.empty() || name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
        program.empty() || program.front() != '/' || program.find('\0') != std::string::npos || timeout_ms <= 0) {
      return {};
    }
    const auto now = steady::now();
    const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(steady::time_point::max() - now);
    // A time-out that would carry the clock past its largest value is refused before the addition
    // below could overflow.
    if (timeout_ms >= headroom.count()) {
      return {};
    }
    // Leaves part of the time-out for ending a run that is cut off: 2000 ms gives the runs 1900,
    // 400 gives 300, and 200 gives 150.
    const auto margin = timeout_ms >= 400 ? 100 : timeout_ms / 4;
    const auto deadline = now + std::chrono::milliseconds(timeout_ms - margin);
    return query(name, want_addresses, stop, deadline, program);
  } catch (...) {
    return {};
  }
}

} // namespace vm
