// UTF-8 to the wide text of the Windows API.
#include "desktop/wide_text.h"

#if defined(_WIN32)
#include <windows.h>

namespace tevke::desktop {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace tevke::desktop
#endif
