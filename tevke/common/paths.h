// Where the program's own files are (the `web` folder beside the program, WEB_ROOT), and
// reading one whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tevke {

// The directory that holds the running program.
std::filesystem::path program_dir();

// WEB_ROOT: the `web` folder in the program's directory, absolute, every link
// followed, resolved once on first use. Thread-safe.
const std::filesystem::path& web_root();

// Replaces WEB_ROOT before the first server starts (embedding programs and tests);
// the path is resolved the same way.
void set_web_root(const std::filesystem::path& folder);

// Resolves a path to its real form (absolute, every existing link followed) without
// requiring it to exist.
std::filesystem::path real_path(const std::filesystem::path& p);

// The whole content of a file, or none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tevke
