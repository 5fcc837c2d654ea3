// The two windows of the desktop launcher: the application in an embedded web view, and
// the browser fallback with its small status window. Both run their event loop on the
// calling thread (the launcher's main thread) and return only when the user has closed
// the window.
#pragma once

#include <filesystem>
#include <string>

namespace tevke::desktop {

// Shows `url` in an application window ("Tevke", 1280x800, at least 900x560, background
// #07080c) whose browsing data persists in `pencere` inside `data_folder`; links that ask
// for a new window open in the default browser, downloads are allowed. Returns true
// after the user closed the window; false when no window could be shown: the web-view
// component is missing (a console line "<component> yok; tarayıcı kullanılacak", or on
// Windows "WebView2 bulunamadı; tarayıcı kullanılacak"), or creating or running the
// window failed (an error report on standard error). Never throws.
//
// Linux: the web view is WebKitGTK 4.1, loaded at run time, so that the launcher also
// starts on systems without it. For tests, TEVKE_NO_WEBVIEW=1 in the environment makes
// the component count as missing.
bool open_window(const std::string& url, const std::filesystem::path& data_folder);

// Opens `url` in the default browser and shows the status window ("Tevke çalışıyor")
// with its buttons "Tevke'yi aç" (opens the address again) and "Kapat". Returns when the
// status window is closed; where no window can be shown (no toolkit, no display) it
// waits for ever while the server goes on serving. Never throws.
void browser_fallback(const std::string& url);

}  // namespace tevke::desktop
