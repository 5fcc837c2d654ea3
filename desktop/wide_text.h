// UTF-8 to the wide text of the Windows API.
#pragma once

#if defined(_WIN32)
#include <string>

namespace tevke::desktop {

// `text` (UTF-8) as UTF-16; the empty text stays empty.
std::wstring widen(const std::string& text);

}  // namespace tevke::desktop
#endif
