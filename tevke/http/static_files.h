// The application's static files: path normalisation that never touches the file
// system, containment in WEB_ROOT after every link is followed, content types, and the
// reply that serves one.
#pragma once

#include "tevke/http/exchange.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tevke::http {

// The relative path that a request path names: "" and "/" mean "/index.html"; percent
// escapes decoded as UTF-8 ("+" stays); normalised ("//", ".", ".." at the root, a
// trailing "/" dropped) and leading "/" removed. None when it begins with ".." or holds
// a NUL character.
std::optional<std::string> static_relative_path(std::string_view request_path);

// The file to serve for a request path under `root` (already real): the relative path
// joined to root and resolved with every link followed; none unless it stays inside
// root and names a regular file.
std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& root,
                                                      std::string_view request_path);

// The Content-Type for a file name: by its extension (from the last dot, dots at the
// very start not counting), lower-cased; "application/octet-stream" otherwise.
std::string_view static_content_type(std::string_view file_name);

// Answers a GET or HEAD for `request_path` with the file under `root` (read whole,
// afresh, "Cache-Control: no-cache"), or 404 "Bulunamadı" when there is none. Throws
// std::runtime_error when the file cannot be read.
void reply_static_file(Exchange& exchange, const std::filesystem::path& root, std::string_view request_path);

}  // namespace tevke::http
