// The reply of a transfer command and the public JSON forms of transfer and
// download records: fixed keys copied from the stored record, defaults for
// keys that simpler records lack, and the protocol constants a client needs
// to continue. Nothing else of a record (owner, request identity, timestamps)
// ever reaches a reply. Objects serialise with their keys in ascending order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace file_transfer {

inline constexpr std::uint64_t transfer_expiry_seconds = 604800;
inline constexpr std::uint64_t upload_chunk_bytes = 1048576;
inline constexpr std::uint64_t download_chunk_bytes = 262144;

// What a command answers: an HTTP status and a JSON body. A reply nobody
// filled in is a failure, never a success.
struct reply {
  int status = 500;
  nlohmann::json body = nlohmann::json::object();
};

// {"error": message, "status": false} with that status.
reply error_reply(int status, const std::string &message);

// The public forms. A record that is not an object, or lacks a key copied
// unchanged, raises the JSON library's error; the command turns it into a
// failure reply.
nlohmann::json transfer_record_json(const nlohmann::json &record);
nlohmann::json download_record_json(const nlohmann::json &record);

} // namespace file_transfer
