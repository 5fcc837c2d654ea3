// The WebView2 runtime test: the rule over any registry, and the real registry on Windows.
#include "desktop/webview2_check.h"

#include "desktop/launcher.h"
#include "desktop/wide_text.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tevke::desktop {

bool has_webview2_in(const RegistryReader* registry) {
  if (!registry) return false;
  for (const auto& key : WEBVIEW2_KEYS) {
    // The prefix and the id are joined with nothing between them, so each prefix must bring its
    // own trailing separator.
    auto pv = registry->read_string(key.root, std::string(key.prefix) + WEBVIEW2_ID, "pv");
    if (pv && !pv->empty() && *pv != "0.0.0.0") return true;
  }
  return false;
}

#if defined(_WIN32)
namespace {

std::string narrow(const std::wstring& text) {
  // WideCharToMultiByte fails on a length of zero, so empty text returns early. The first call
  // below only measures, the second fills; the explicit length keeps a terminator out of the
  // count.
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

class WindowsRegistry : public RegistryReader {
 public:
  std::optional<std::string> read_string(RegistryRoot root, const std::string& path,
                                         const std::string& name) const override {
    HKEY base = root == RegistryRoot::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = nullptr;
    if (RegOpenKeyExW(base, widen(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::nullopt;
    std::wstring wname = widen(name);
    DWORD type = 0, size = 0;
    std::optional<std::string> result;
    // This query fetches only the type and the size in bytes; values that are not text are left as
    // nullopt.
    if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // For "1.2" stored with its terminator, size is 8: the buffer gets 5 characters, the second
      // query reports 8 bytes, resize leaves 4, and dropping the terminator leaves 3. Stored text
      // may also lack a terminator, hence the loop.
      std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
      if (RegQueryValueExW(key, wname.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(value.data()), &got) == ERROR_SUCCESS) {
        value.resize(got / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0') value.pop_back();
        result = narrow(value);
      }
    }
    RegCloseKey(key);
    return result;
  }
};

}  // namespace

bool has_webview2() {
  WindowsRegistry registry;
  return has_webview2_in(&registry);
}
#else
// With no Windows registry to ask, this check never reports the runtime as absent.
bool has_webview2() { return true; }
#endif

}  // namespace tevke::desktop
