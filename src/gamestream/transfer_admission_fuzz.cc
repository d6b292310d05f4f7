// The transfer and clipboard admission over arbitrary requests. The first
// byte picks the settings and what is known of the peer; the rest is a
// request line and header fields, one per line ("name: value").
//
// Checked on every input: a refusal carries a status of 400 to 507 and, but
// for the clipboard gate's empty replies, a message; an admitted command has
// a paired owner, a body within its bound and a known name.
#include "src/gamestream/transfer_admission.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace nvhttp::transfer;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

std::string_view next_line(std::string_view &text) {
  const auto end = text.find('\n');
  const auto line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const auto flags = data[0];
  std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

  settings_t settings;
  settings.upload_enabled = flags & 1;
  settings.download_enabled = flags & 2;
  settings.download_dir = flags & 4 ? "/srv/out" : "";
  settings.max_mb = flags & 8 ? 0 : 100;
  settings.pre_auth = flags & 16;
  settings.transfer_dir = "/srv/in";
  peer_t peer;
  peer.verified = flags & 32;
  peer.owner = flags & 64 ? std::string(64, 'a') : "";
  peer.bearer_accepted = [flags] { return (flags & 128) != 0; };

  const auto line = next_line(text);
  const auto blank = line.find(' ');
  const auto method = line.substr(0, blank);
  const auto target = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  const auto question = target.find('?');
  const auto path = target.substr(0, question);
  const auto query = http_server::parse_query(question == std::string_view::npos ? "" : target.substr(question + 1));
  http_server::header_map_t header;
  while (!text.empty()) {
    const auto field = next_line(text);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    auto value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    header.emplace(std::string(field.substr(0, colon)), std::string(value));
  }

  const auto d = admit({method, path, query, header}, settings, peer);
  switch (d.verdict) {
    case verdict_e::refuse:
      check(d.status >= 400 && d.status <= 507 && !d.message.empty());
      break;
    case verdict_e::refuse_empty:
      check((d.status == 400 || d.status == 413) && path == clipboard_path);
      break;
    case verdict_e::command:
      check(peer.verified && !peer.owner.empty() && path.starts_with(resumable_prefix));
      check(d.command.length <= 1048576);
      check(!d.command.name.empty() &&
            (!d.command.subject.empty() || d.command.name == "browse" || d.command.name == "manifest"));
      break;
    case verdict_e::capabilities:
      check(path == capabilities_path && capabilities_document(settings).size() == 15);
      break;
    case verdict_e::pass:
      check(path == upload_path || path == clipboard_path || !is_hooked_path(path));
      break;
  }
  return 0;
}
