// Opening an address in the default browser, without a shell.
#pragma once

#include <string>

namespace tevke {

// Asks the platform's opener (xdg-open on Linux, open on macOS, ShellExecute on
// Windows) to show `url`. Whether a browser opened is not looked at; never throws.
void open_in_browser(const std::string& url) noexcept;

}  // namespace tevke
