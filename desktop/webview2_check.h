// Whether the Microsoft Edge WebView2 runtime can be expected: its version value `pv`
// under one of three registry keys. Written against a small reader interface so that
// the rule can be checked anywhere with a fake registry.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace tevke::desktop {

enum class RegistryRoot { local_machine, current_user };

// Read access to the registry, in its default view.
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // The string value `name` of the key `path` under `root`; nothing when the key cannot
  // be opened for reading or has no such value.
  virtual std::optional<std::string> read_string(RegistryRoot root, const std::string& path,
                                                 const std::string& name) const = 0;
};

struct RuntimeKey {
  RegistryRoot root;
  const char* prefix;  // the key path before WEBVIEW2_ID
};

// The keys tried, in this order, each followed by WEBVIEW2_ID.
inline constexpr std::array<RuntimeKey, 3> WEBVIEW2_KEYS{{
    {RegistryRoot::local_machine, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"},
    {RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\"},
    {RegistryRoot::current_user, "Software\\Microsoft\\EdgeUpdate\\Clients\\"},
}};

// The runtime test on a given registry: false without a registry (null); else true for
// the first key in WEBVIEW2_KEYS order whose `pv` is neither empty nor "0.0.0.0"; keys
// after that one are not read. Never throws apart from what the reader throws.
bool has_webview2_in(const RegistryReader* registry);

// The runtime test of this system: true outside Windows; on Windows has_webview2_in over
// the real registry.
bool has_webview2();

}  // namespace tevke::desktop
