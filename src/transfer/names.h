// The rules for names and relative paths that come from clients, the engine's
// private entry names, and the text forms of identifiers and checksums.
// Everything here is pure and never throws except validate_relative_path.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace file_transfer {

// The engine's own bookkeeping entries: never reachable by a client's path.
inline constexpr std::string_view journal_dir_name = ".quellaris-transfer-state";
inline constexpr std::string_view download_dir_name = ".quellaris-download-state";
inline constexpr std::string_view folder_id_name = ".quellaris-folder-id";
inline constexpr std::string_view dir_pin_prefix = ".quellaris-dir-pin-";
inline constexpr std::string_view upload_prefix = ".upload-";

inline constexpr std::size_t max_name_bytes = 240;
inline constexpr std::size_t max_path_bytes = 1024;
inline constexpr std::size_t max_path_components = 32;

// True when one file or folder name may be created here and carried to other
// systems: 1 to 240 bytes of well-formed UTF-8; not "." or ".."; no trailing
// dot or space; no control byte, DEL or any of < > : " / \ | ? *; and a stem
// (the bytes before the first ".") that is not a reserved device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9 in any ASCII case).
bool is_portable_name(std::string_view name);

// The components of a client's relative path, as written. Throws
// std::runtime_error "Invalid relative path" for a text outside 1 to 1,024
// bytes, and "Unsafe or unsupported relative path" when a component (split at
// every "/", so empty ones count) is not portable, names a private entry of
// the engine (ASCII case ignored) or is the 33rd.
std::vector<std::string> validate_relative_path(std::string_view text);

// Lower-case hex, two digits per byte, high nibble first.
std::string hex_encode(std::string_view bytes);
// The 32-digit text of a transfer or snapshot identifier.
std::string hex_id(const std::array<std::uint8_t, 16> &id);

// Exactly 32 (or 64) characters of "0123456789abcdef".
bool is_hex_id(std::string_view text);
bool is_sha256_hex(std::string_view text);
// 1 to 64 characters of ASCII letters, digits and "-".
bool is_request_id(std::string_view text);

} // namespace file_transfer
