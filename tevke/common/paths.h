// Where the program's own files are: the `web` folder beside the program (WEB_ROOT).
#pragma once

#include <filesystem>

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

}  // namespace tevke
