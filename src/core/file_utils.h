// Whole-file text input and output and directory helpers. Paths are used as
// given: nothing is expanded or made absolute.
#pragma once

#include <string>
#include <string_view>

namespace files {

// The whole file, byte for byte (zero bytes included). A missing file gives
// empty text and the debug line "Missing file: " path; an unreadable one gives
// empty text silently. A status query that fails for another reason than
// "does not exist" throws std::filesystem::filesystem_error.
std::string read_text(const char *path);

// Creates or truncates the file and writes the text: 0, or -1 when the file
// cannot be opened (no message) or a write or close fails (logged).
int write_text(const char *path, std::string_view text);

// Replaces the file atomically with one of mode 0600 holding `bytes`: a
// temporary file beside it is written, synced and renamed over the target.
// 0, or -1 (logged; the temporary file is removed and the target untouched).
int write_private(const char *path, std::string_view bytes);
// The same replacement, the new file taking `mode` (set with fchmod, so the
// umask does not narrow it).
int write_replacing(const char *path, std::string_view bytes, unsigned mode);

// Removes the temporary files that write_private(path, ...) leaves beside
// the path when the process is killed during a save ("<path>.tmp-" and six
// letters or digits; regular files only). Each removal is logged.
void remove_stale_temporaries(const std::string &path);

// For files that hold secrets: creates the file empty with mode 0600 when it
// is missing, and takes the group's and others' permissions away from an
// existing regular file. Links, devices and pipes are left alone; failures
// are silent (the caller's own open reports them).
void restrict_to_owner(const std::string &path);

// The lexical parent after every trailing "/" is removed: "/a/b/" -> "/a",
// "/a" -> "/", "b" -> "", "/" -> "".
std::string parent_directory(const std::string &path);

// True when the path exists (of any type) or a directory was created with its
// missing parents; false when there was nothing left to create. A failed
// creation throws std::filesystem::filesystem_error.
bool ensure_directory(const std::string &path);

} // namespace files
