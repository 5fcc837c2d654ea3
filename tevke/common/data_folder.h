// The per-user data folder of the desktop launcher: where its log and the web view's
// storage live.
#pragma once

#include <filesystem>

namespace tevke {

// The data folder rule on given inputs, without touching the environment or the disk:
// `tevke_home` when not empty, used unchanged (neither expanded nor made absolute);
// else, on Windows only, the folder "Tevke" inside a non-empty `appdata`; else the
// folder ".tevke" inside `user_home`. An empty path stands for an unset variable.
std::filesystem::path data_folder_rule(const std::filesystem::path& tevke_home,
                                       const std::filesystem::path& appdata, bool windows,
                                       const std::filesystem::path& user_home);

// The user's home folder: HOME (POSIX) or USERPROFILE (Windows) when set and not
// empty, else what the system's user database says; empty when nothing is known.
std::filesystem::path user_home();

// The data folder from TEVKE_HOME, APPDATA (Windows only) and the user's home folder,
// by data_folder_rule. Reads the environment only; never touches the disk; never throws
// apart from allocation failures.
std::filesystem::path default_home();

}  // namespace tevke
