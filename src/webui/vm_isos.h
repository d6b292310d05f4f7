// The ISO library of the web API: the installation media in vm_iso_dir, the
// storage figures of vm_image_dir and vm_iso_dir, deleting a medium and the
// two ways in for a new one: a multipart form with the whole file, or chunks
// written at byte offsets into a hidden part file (".NAME.part") that a
// status query measures, so that an interrupted upload goes on where it
// stopped, and that completion renames to NAME.
//
// Every file these routes touch is a plain name directly in the ISO
// directory (valid_iso_filename). The part file is opened relative to the
// directory without following a link and checked to be a regular file; a
// fresh upload (offset 0) replaces whatever was there. Writes reserve their
// space first and are checked, so a full disk answers "status" false and the
// part file keeps the size it had. A multipart upload is written beside its
// target and renamed over it, so a failed one leaves the old file.
//
// The VM API's conventions hold (vm_api.h): the login and the body's media
// type are admitted before the body is read, every answer is HTTP 200 JSON.
//
// Threads: the web server's thread only.
#pragma once

#include "src/webui/replies.h"
#include "src/webui/vm_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace confighttp {

// A chunk's body: raw bytes, at most 64 MiB per request.
inline constexpr vm_body_t iso_chunk_body{"application/octet-stream", 64u << 20};
// A multipart upload is held whole in memory: 64 MiB at most; larger files
// take the chunked road.
inline constexpr vm_body_t iso_form_body{"multipart/form-data", 64u << 20};

// 1 to 255 bytes, no "/", "\" or "..", longer than its extension, which is
// ".iso" or ".img" in any letter case.
bool valid_iso_filename(std::string_view name);

// What a multipart body holds: the first part with a file name and data.
struct multipart_file_t {
  enum class outcome_e { file, no_boundary, no_file } outcome = outcome_e::no_file;
  std::string_view filename;  // as it stood between the quotes of filename="..."
  std::string_view data;      // without the line break before the next delimiter
};
// Reads the Content-Type's "boundary=" (everything after it, as it stands)
// and the body; the views point into `body` and `content_type`.
multipart_file_t multipart_file(std::string_view content_type, std::string_view body);

// An offset query value: blanks, then decimal digits (what follows is
// ignored); nothing without digits or beyond 64 bits.
std::optional<std::uint64_t> upload_offset(std::string_view text);

// GET /api/vms/isos: {"isos": [{"filename", "size_bytes", "label"}...]}.
void api_vms_isos(response_ptr response, request_ptr request);
// GET /api/vms/storage: "total_bytes", "used_bytes", "free_bytes".
void api_vms_storage(response_ptr response, request_ptr request);
// DELETE /api/vms/isos/NAME (percent-decoded).
void api_vms_iso_delete(response_ptr response, request_ptr request);
// POST /api/vms/isos/upload: a multipart form with one file part.
void api_vms_iso_upload(response_ptr response, request_ptr request);
// POST /api/vms/isos/upload/chunk?filename=NAME&offset=N: the body at N.
void api_vms_iso_upload_chunk(response_ptr response, request_ptr request);
// GET /api/vms/isos/upload/status?filename=NAME: "received", the part
// file's size (0 without one). Polled, so not logged.
void api_vms_iso_upload_status(response_ptr response, request_ptr request);
// POST /api/vms/isos/upload/complete {"filename": NAME}: the part file
// becomes NAME.
void api_vms_iso_upload_complete(response_ptr response, request_ptr request);

} // namespace confighttp
