/*
 * Reads pactl's output into one snapshot of the sound server, and from such snapshots builds,
 * checks and takes down a loopback between two null sinks. The parsers for the listing turn
 * malformed text into an empty result, and list_modules joins their results or gives nothing.
 * Small predicates then judge a snapshot: who owns a sink, which loopbacks are the route's and
 * which are foreign. Connecting lists the server before any change, after the sinks and after the
 * loopback. The remembered module index has a meaning only together with the server identity
 * stored beside it.
 */
#include "src/audio/bridge/mic_route.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace sonobus::audio {

namespace {

using json = nlohmann::json;

// parse_short_modules keeps modules of these two names only, so the predicates below never see
// another kind in a pactl snapshot.
constexpr std::string_view null_sink_module = "module-null-sink";
constexpr std::string_view loopback_module_name = "module-loopback";

// The cast is needed because std::isspace is undefined for negative values, which a plain char can
// hold.
bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// A whole text of decimal digits as an index (0 .. INT_MAX).
std::optional<int> parse_index(std::string_view text) {
  int value = 0;
  // std::from_chars accepts a minus sign for int, so it is refused beforehand; otherwise "-3"
  // would give a negative index and "-0" would pass as 0.
  if (text.empty() || text.front() == '-') {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit and still reports success: "17 extra"
  // gives 17 with the end after "17". The comparison with the text's end rejects it, and the error
  // code rejects 4294967296.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The owning module as a listing gives it: a number, or a decimal text.
// Anything outside 0 .. INT_MAX (PipeWire's "none" is 4294967295) is -1; a
// text that is no number fails the listing.
int owner_module(const json &sink) {
  const auto it = sink.find("owner_module");
  if (it == sink.end() || it->is_null()) {
    return -1;
  }
  constexpr auto limit = std::numeric_limits<int>::max();
  // Tested before is_number_integer, which is true for unsigned values as well; reading a very
  // large one as signed could change its value. 4294967295 is above 2147483647 and gives -1.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= std::uint64_t(limit) ? int(v) : -1;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 && v <= limit ? int(v) : -1;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // A whole value such as 7.0 is taken as 7; 7.5 gives -1.
    return std::isfinite(v) && v >= 0 && v <= limit && v == std::floor(v) ? int(v) : -1;
  }
  const auto text = trim_space(it->get_ref<const std::string &>());  // throws for other types
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // All digits but too large for 64 bits is still a number, merely out of range, so it gives -1.
  // With other characters after the digits it fails below instead.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    return -1;
  }
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error("owner module is not a number");
  }
  return v >= 0 && v <= limit ? int(v) : -1;
}

// Throws when the member is missing or is not text; the callers run inside guarded, which turns
// that into an empty result. The reference points into the parsed list, so they copy the name
// before the list goes.
const std::string &member_name(const json &element) {
  return element.at("name").get_ref<const std::string &>();
}

// Runs one parser and gives nothing if it throws. T is named by the caller, since the lambdas
// return the plain value and not an optional.
template <class T, class Parse>
std::optional<T> guarded(Parse &&parse) {
  try {
    return parse();
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// A missing argument and an empty one both give an empty text, which equals none of the names
// compared here.
std::string argument(const ModuleInfo &module, const std::string &key) {
  const auto it = module.arguments.find(key);
  return it == module.arguments.end() ? std::string() : it->second;
}

// The pointer leads into the snapshot and must not outlive it; null when no sink has the name.
const SinkInfo *find_sink(const ServerSnapshot &snapshot, const std::string &name) {
  for (const auto &sink : snapshot.sinks) {
    if (sink.name == name) {
      return &sink;
    }
  }
  return nullptr;
}

// The name alone proves nothing, so three things must agree: the sink's owner is a listed module,
// that module is a null sink, and it was loaded with this sink name. An owner of -1 matches no
// module, since parsed indices start at 0.
bool owned_null_sink(const ServerSnapshot &snapshot, const std::string &name) {
  const auto *sink = find_sink(snapshot, name);
  if (!sink) {
    return false;
  }
  for (const auto &module : snapshot.modules) {
    if (module.index == sink->owner_module && module.name == null_sink_module &&
        argument(module, "sink_name") == name) {
      return true;
    }
  }
  return false;
}

// Any loopback into the microphone sink, whatever its source; the next functions split these into
// the route's own and foreign ones.
bool feeds_mic_sink(const ModuleInfo &module) {
  return module.name == loopback_module_name && argument(module, "sink") == mic_sink_name;
}

bool route_loopback(const ModuleInfo &module) {
  return feeds_mic_sink(module) && argument(module, "source") == std::string(bridge_sink_name) + ".monitor";
}

// A loopback into the microphone sink with another source, or with no source argument at all,
// would mix other sound into the microphone.
bool foreign_loopback(const ServerSnapshot &snapshot) {
  for (const auto &module : snapshot.modules) {
    if (feeds_mic_sink(module) && !route_loopback(module)) {
      return true;
    }
  }
  return false;
}

int route_loopbacks(const ServerSnapshot &snapshot) {
  int count = 0;
  for (const auto &module : snapshot.modules) {
    count += route_loopback(module) ? 1 : 0;
  }
  return count;
}

bool has_source(const ServerSnapshot &snapshot, const std::string &name) {
  for (const auto &source : snapshot.sources) {
    if (source == name) {
      return true;
    }
  }
  return false;
}

bool endpoints_present(const ServerSnapshot &snapshot) {
  return owned_null_sink(snapshot, bridge_sink_name) && owned_null_sink(snapshot, mic_sink_name) &&
         has_source(snapshot, mic_source_name) && has_source(snapshot, std::string(bridge_sink_name) + ".monitor");
}

// Exactly one route loopback may exist, and it must carry the remembered index: with loopbacks 7
// and 9 the route is not intact even if 7 is ours. As the count is 1 by then, the first match
// decides.
bool route_intact(const ServerSnapshot &snapshot, int index) {
  if (!endpoints_present(snapshot) || foreign_loopback(snapshot) || route_loopbacks(snapshot) != 1) {
    return false;
  }
  for (const auto &module : snapshot.modules) {
    if (route_loopback(module)) {
      return module.index == index;
    }
  }
  return false;
}

const char *description_of(const std::string &sink) {
  return sink == mic_sink_name ? "Quellaris_Mic" : "SonoBus_Out";
}

} // namespace

// Walks the text once, gathering a token until a blank outside quotes or the end of the text
// commits it.
std::map<std::string, std::string> parse_module_arguments(const std::string &text) {
  std::map<std::string, std::string> arguments;
  std::string token;
  bool in_token = false;
  char quote = 0;
  const auto commit = [&] {
    if (in_token && !token.empty()) {
      // Split at the first '=', so "sink_properties=device.description=X" keeps the second one in
      // its value. A token without '=' is dropped.
      const auto eq = token.find('=');
      if (eq != std::string::npos &&
          !arguments.emplace(token.substr(0, eq), token.substr(eq + 1)).second) {
        throw std::runtime_error("Duplicate module argument");
      }
    }
    token.clear();
    in_token = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Tested before the quotes, so a backslash escapes inside both kinds too: in a='x\' the last
    // quote becomes part of the value and the quoting stays open, which is malformed.
    if (c == '\\') {
      if (i + 1 == text.size()) {
        throw std::runtime_error("Malformed module arguments");
      }
      token += text[++i];
      in_token = true;
    } else if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        token += c;
      }
    } else if (c == '\'' || c == '"') {
      // The quote character itself is not kept, and it may open in the middle of a token, as in
      // d='x y'.
      quote = c;
      in_token = true;
    } else if (is_space(c)) {
      commit();
    } else {
      token += c;
      in_token = true;
    }
  }
  if (quote) {
    throw std::runtime_error("Malformed module arguments");
  }
  // The last token may have no blank after it that would have committed it.
  commit();
  return arguments;
}

std::optional<std::string> parse_identity(const std::string &info_json) {
  return guarded<std::string>([&] {
    const auto info = json::parse(info_json);
    // The order matters: operator[] on a const json must not be given a missing key.
    if (!info.is_object() || !info.contains("cookie") || info["cookie"].is_null()) {
      throw std::runtime_error("no cookie");
    }
    // dump keeps the JSON form, so the number 1 and the text "1" give different identities.
    std::string identity = info["cookie"].dump();
    if (const auto it = info.find("server_string"); it != info.end()) {
      identity += it->get_ref<const std::string &>();
    }
    return identity;
  });
}

std::optional<std::vector<SinkInfo>> parse_sinks(const std::string &sinks_json) {
  return guarded<std::vector<SinkInfo>>([&] {
    const auto list = json::parse(sinks_json);
    std::vector<SinkInfo> sinks;
    // get_ref throws unless the value is an array; iterating an object would otherwise walk its
    // members as if they were sinks.
    for (const auto &element : list.get_ref<const json::array_t &>()) {
      sinks.push_back({member_name(element), owner_module(element)});
    }
    return sinks;
  });
}

std::optional<std::vector<std::string>> parse_sources(const std::string &sources_json) {
  return guarded<std::vector<std::string>>([&] {
    const auto list = json::parse(sources_json);
    std::vector<std::string> sources;
    for (const auto &element : list.get_ref<const json::array_t &>()) {
      sources.push_back(member_name(element));
    }
    return sources;
  });
}

std::optional<std::vector<ModuleInfo>> parse_short_modules(const std::string &short_list) {
  return guarded<std::vector<ModuleInfo>>([&] {
    std::vector<ModuleInfo> modules;
    std::istringstream lines(short_list);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string index_word, name;
      if (!(words >> index_word >> name)) {
        continue;
      }
      const auto index = parse_index(index_word);
      // PipeWire lists its own modules' arguments over several lines; their
      // continuation lines start with no index and are passed over here.
      if (!index || (name != null_sink_module && name != loopback_module_name)) {
        continue;
      }
      std::string rest;
      // Takes the remainder of the line, including the usage count pactl may print last; that has
      // no '=' and is dropped. Arguments are parsed only for the two kept kinds, so odd quoting in
      // other modules cannot fail the list.
      std::getline(words, rest, '\0');
      modules.push_back({*index, name, parse_module_arguments(rest)});
    }
    return modules;
  });
}

std::optional<int> parse_module_index(const std::string &load_reply) {
  return parse_index(trim_space(load_reply));
}

std::optional<ServerSnapshot> PactlBackend::list_modules() {
  // All four always run, so that a listing costs the same whatever fails.
  const auto info = runner_({"--format=json", "info"});
  const auto sinks = runner_({"--format=json", "list", "sinks"});
  const auto sources = runner_({"--format=json", "list", "sources"});
  const auto modules = runner_({"list", "short", "modules"});
  if (!info || !sinks || !sources || !modules) {
    return std::nullopt;
  }
  ServerSnapshot snapshot;
  auto identity = parse_identity(*info);
  auto sink_list = parse_sinks(*sinks);
  auto source_list = parse_sources(*sources);
  auto module_list = parse_short_modules(*modules);
  if (!identity || !sink_list || !source_list || !module_list) {
    return std::nullopt;
  }
  // A server that restarted while it was being listed gives no listing.
  const auto again = runner_({"--format=json", "info"});
  const auto identity_again = again ? parse_identity(*again) : std::nullopt;
  if (!identity_again || *identity_again != *identity) {
    return std::nullopt;
  }
  snapshot.identity = std::move(*identity);
  snapshot.modules = std::move(*module_list);
  snapshot.sinks = std::move(*sink_list);
  snapshot.sources = std::move(*source_list);
  return snapshot;
}

std::optional<int> PactlBackend::load_module(const std::vector<std::string> &name_and_arguments) {
  std::vector<std::string> args{"load-module"};
  args.insert(args.end(), name_and_arguments.begin(), name_and_arguments.end());
  const auto reply = runner_(args);
  // Empty when the command failed and also when its reply is not a single index.
  return reply ? parse_module_index(*reply) : std::nullopt;
}

bool PactlBackend::unload_module(int index) {
  return runner_({"unload-module", std::to_string(index)}).has_value();
}

bool MicRoute::fail(const char *reason) {
  last_error = reason;
  return false;
}

bool MicRoute::connect_mic_route(Backend &backend) {
  last_error.clear();
  const auto first = backend.list_modules();
  if (!first) {
    return fail("Unable to inspect the audio server.");
  }
  if (foreign_loopback(*first)) {
    return fail("An unexpected loopback feeds the reserved microphone sink.");
  }
  // A missing sink is no obstacle, since it is made below; only a sink that exists under the name
  // without being our kind of null sink refuses the connection. Nothing has been changed up to
  // here.
  for (const std::string name : {bridge_sink_name, mic_sink_name}) {
    if (find_sink(*first, name) && !owned_null_sink(*first, name)) {
      return fail("A reserved microphone name belongs to an incompatible audio device.");
    }
  }
  // The short way out when the route still stands. The identity is compared first because another
  // server may use the same index for something else.
  if (first->identity == identity && loopback_module && route_intact(*first, *loopback_module)) {
    return true;
  }
  // From here on the old link counts as gone, and later listings are compared with the identity of
  // this first one.
  loopback_module.reset();
  identity = first->identity;
  // Finds links by their arguments and not by the remembered index, so those left by an earlier
  // run are removed too.
  for (const auto &module : first->modules) {
    if (route_loopback(module) && !backend.unload_module(module.index)) {
      return fail("Unable to close an old microphone link.");
    }
  }
  for (const std::string name : {bridge_sink_name, mic_sink_name}) {
    if (find_sink(*first, name)) {
      continue;
    }
    const auto made = backend.load_module({"module-null-sink", "sink_name=" + name, "rate=48000", "channels=2",
                                           std::string("sink_properties=device.description=") + description_of(name)});
    if (!made) {
      return fail("Unable to create a persistent microphone endpoint.");
    }
  }
  // Before linking, both sinks must be there and no link may be left, on the same server as at the
  // start.
  const auto checked = backend.list_modules();
  if (!checked || checked->identity != identity || !endpoints_present(*checked) || foreign_loopback(*checked) ||
      route_loopbacks(*checked) != 0) {
    return fail("Microphone endpoints changed or could not be verified.");
  }
  loopback_module = backend.load_module({"module-loopback", "source=" + std::string(bridge_sink_name) + ".monitor",
                                         "sink=" + std::string(mic_sink_name), "latency_msec=5",
                                         "source_dont_move=true", "sink_dont_move=true"});
  if (!loopback_module) {
    return fail("Unable to connect the isolated microphone route.");
  }
  const auto final_check = backend.list_modules();
  if (final_check && final_check->identity == identity && route_intact(*final_check, *loopback_module)) {
    return true;
  }
  // disconnect_mic_route clears or replaces last_error, so the reason is set after it.
  disconnect_mic_route(backend);
  return fail("Microphone route verification failed.");
}

bool MicRoute::disconnect_mic_route(Backend &backend) {
  last_error.clear();
  if (!loopback_module) {
    return true;
  }
  const auto listing = backend.list_modules();
  if (!listing) {
    return fail("Unable to inspect the microphone link during disconnect.");
  }
  // Another server is running: the link went with the old one, and its index means nothing here.
  if (listing->identity != identity) {
    loopback_module.reset();
    identity.clear();
    return true;
  }
  const ModuleInfo *module = nullptr;
  for (const auto &candidate : listing->modules) {
    if (candidate.index == *loopback_module) {
      module = &candidate;
      break;
    }
  }
  // An index that now names another module (PipeWire reuses indices) is
  // left alone.
  if (module && route_loopback(*module)) {
    const int index = module->index;
    if (!backend.unload_module(index)) {
      return fail("Unable to disconnect the microphone route.");
    }
    const auto after = backend.list_modules();
    if (!after) {
      return fail("Microphone route removal could not be verified.");
    }
    // If the server changed during the unload, the link is gone with it and there is nothing to
    // look for.
    if (after->identity == identity) {
      for (const auto &left : after->modules) {
        if (left.index == index && route_loopback(left)) {
          return fail("Microphone route removal could not be verified.");
        }
      }
    }
  }
  // Reached only when the link is known to be gone. The failures above keep the index, so that
  // disconnecting can be tried again.
  loopback_module.reset();
  return true;
}

} // namespace sonobus::audio
