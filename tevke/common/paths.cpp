// Where the program's own files are.
#include "tevke/common/paths.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tevke {
namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_web_root;  // guarded by g_mu

}  // namespace

std::filesystem::path real_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  auto real = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : real;
}

std::filesystem::path program_dir() {
  std::error_code ec;
#if defined(_WIN32)
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return real_path(std::filesystem::path(std::wstring(buf, n))).parent_path();
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return real_path(buf).parent_path();
  return std::filesystem::current_path(ec);
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return real_path(exe).parent_path();
#endif
}

const std::filesystem::path& web_root() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_web_root) g_web_root = real_path(program_dir() / "web");
  return *g_web_root;
}

void set_web_root(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_web_root = real_path(folder);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (!f) return std::nullopt;
  // Read straight into the result, sized by the file's length (a hint: the file may
  // change meanwhile). No buffer on the stack: connection threads are new for every
  // request, and each fresh stack page costs a page fault.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::string data;
  data.resize(ec ? 4096 : static_cast<std::size_t>(size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == data.size()) data.resize(data.size() * 2);
    const std::size_t got = std::fread(data.data() + used, 1, data.size() - used, f);
    used += got;
    if (got == 0) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  data.resize(used);
  return data;
}

}  // namespace tevke
