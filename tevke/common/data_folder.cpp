// The data folder rule and the environment it reads.
#include "tevke/common/data_folder.h"

#include <cstdlib>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace tevke {
namespace {

// An environment variable as a path; empty when unset. Windows reads the wide form so
// that folders outside the ANSI code page keep their names.
std::filesystem::path env_path(const char* name) {
#if defined(_WIN32)
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wname.c_str());
  return value ? std::filesystem::path(value) : std::filesystem::path();
#else
  const char* value = std::getenv(name);
  return value ? std::filesystem::path(value) : std::filesystem::path();
#endif
}

}  // namespace

std::filesystem::path data_folder_rule(const std::filesystem::path& tevke_home,
                                       const std::filesystem::path& appdata, bool windows,
                                       const std::filesystem::path& user_home) {
  if (!tevke_home.empty()) return tevke_home;
  if (windows && !appdata.empty()) return appdata / "Tevke";
  return user_home / ".tevke";
}

std::filesystem::path user_home() {
#if defined(_WIN32)
  auto profile = env_path("USERPROFILE");
  if (!profile.empty()) return profile;
  auto drive = env_path("HOMEDRIVE");
  auto rest = env_path("HOMEPATH");
  if (!drive.empty() && !rest.empty()) return std::filesystem::path(drive.native() + rest.native());
  return {};
#else
  auto home = env_path("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
#endif
}

std::filesystem::path default_home() {
#if defined(_WIN32)
  constexpr bool windows = true;
  auto appdata = env_path("APPDATA");
#else
  constexpr bool windows = false;
  std::filesystem::path appdata;  // APPDATA means nothing outside Windows
#endif
  auto tevke_home = env_path("TEVKE_HOME");
  if (!tevke_home.empty()) return tevke_home;  // the home folder need not be looked up
  return data_folder_rule(tevke_home, appdata, windows, user_home());
}

}  // namespace tevke
