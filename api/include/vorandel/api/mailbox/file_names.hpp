#pragma once
// File names that leave the server: in a Content-Disposition header and on disk.

#include <string>
#include <string_view>

namespace vorandel::api {

// For a Content-Disposition header: control characters dropped; Unicode letters and
// digits, space, "-", "." and "_" kept; anything else "_"; trimmed; "document" when
// nothing is left, else at most the first 120 characters.
std::string clean_download_filename(std::string_view name);

// The safe form of a name on disk: letters and digits (Unicode), "-", "." and "_" kept,
// every other character one "_". No path separator survives.
std::string document_storage_file_name(std::string_view name);

// Unicode upper case (invalid UTF-8 first replaced by U+FFFD).
std::string unicode_upper(std::string_view text);

// A header value may not hold bytes 0-8, 10-31 or 127 (tab and bytes from 128 are fine).
bool is_valid_header_value(std::string_view value);

}  // namespace vorandel::api
