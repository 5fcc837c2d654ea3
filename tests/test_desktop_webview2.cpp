// The WebView2 runtime test over a fake registry: which keys count, and in which order
// they are read.
#include "desktop/launcher.h"
#include "desktop/webview2_check.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

using namespace tevke::desktop;

namespace {

// Checks has_webview2_in by both its answer and the number of reads behind it. The function under
// test sees only the RegistryReader interface; FakeRegistry answers from a map and logs each
// request, so a test can tell that the search stopped early or went on. KeysAndValues varies the
// contents, while OrderOfKeys leaves the map empty so that the search runs to its end and shows
// its whole sequence.
constexpr const char* WOW = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* HKLM = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Differs from HKLM only in the case of its first word. The fake compares paths byte by byte, so
// the two are distinct keys here.
constexpr const char* HKCU = "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct Key {
  RegistryRoot root;
  std::string path;
  // std::map needs this ordering; the root takes part in it, so one path under two roots makes two
  // keys.
  bool operator<(const Key& o) const { return std::tie(root, path) < std::tie(o.root, o.path); }
};

// Keys that exist, each with its `pv` or without one; records every read.
class FakeRegistry : public RegistryReader {
 public:
  std::map<Key, std::optional<std::string>> keys;
  mutable std::vector<Key> reads;

  std::optional<std::string> read_string(RegistryRoot root, const std::string& path,
                                         const std::string& name) const override {
    // Logged before the lookup, so a missing key counts as a read too: an empty map still gives 3.
    reads.push_back({root, path});
    auto it = keys.find({root, path});
    if (it == keys.end() || name != "pv") return std::nullopt;  // cannot be opened
    return it->second;
  }
};

std::string describe(const std::vector<Key>& reads) {
  std::string out;
  for (const auto& k : reads)
    out += std::string(k.root == RegistryRoot::local_machine ? "HKLM\\" : "HKCU\\") + k.path + "; ";
  return out;
}

}  // namespace

TEST(WebView2Check, KeysAndValues) {
  using R = RegistryRoot;
  struct Case {
    const char* what;
    std::map<Key, std::optional<std::string>> keys;
    bool expected;
    std::size_t reads;  // keys read before the answer
  };
  const Case cases[] = {
      {"no keys at all", {}, false, 3},
      {"64-bit machine key", {{{R::local_machine, WOW}, "120.0.2210.91"}}, true, 1},
      {"machine key", {{{R::local_machine, HKLM}, "120.0.2210.91"}}, true, 2},
      {"only the user's key suffices", {{{R::current_user, HKCU}, "119.0.1"}}, true, 3},
      {"0.0.0.0 everywhere",
       {{{R::local_machine, WOW}, "0.0.0.0"}, {{R::local_machine, HKLM}, "0.0.0.0"},
        {{R::current_user, HKCU}, "0.0.0.0"}},
       false, 3},
      {"empty everywhere",
       {{{R::local_machine, WOW}, ""}, {{R::local_machine, HKLM}, ""}, {{R::current_user, HKCU}, ""}},
       false, 3},
      {"keys without pv", {{{R::local_machine, WOW}, std::nullopt}, {{R::current_user, HKCU}, std::nullopt}}, false, 3},
      {"a cleared key passes on to the next", {{{R::local_machine, WOW}, "0.0.0.0"}, {{R::local_machine, HKLM}, "121.0.1"}}, true, 2},
      {"the user's key under the machine root does not count", {{{R::local_machine, HKCU}, "121.0.1"}}, false, 3},
      {"the machine path under the user root does not count", {{{R::current_user, HKLM}, "121.0.1"}}, false, 3},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    registry.keys = c.keys;
    EXPECT_EQ(has_webview2_in(&registry), c.expected) << c.what;
    EXPECT_EQ(registry.reads.size(), c.reads) << c.what << ": " << describe(registry.reads);
  }
}

TEST(WebView2Check, OrderOfKeys) {
  FakeRegistry registry;
  EXPECT_FALSE(has_webview2_in(&registry));
  // Must be an ASSERT: with fewer entries the indexing below would run past the end of the vector.
  ASSERT_EQ(registry.reads.size(), 3u);
  EXPECT_EQ(registry.reads[0].root, RegistryRoot::local_machine);
  EXPECT_EQ(registry.reads[0].path, WOW);
  EXPECT_EQ(registry.reads[1].root, RegistryRoot::local_machine);
  EXPECT_EQ(registry.reads[1].path, HKLM);
  EXPECT_EQ(registry.reads[2].root, RegistryRoot::current_user);
  EXPECT_EQ(registry.reads[2].path, HKCU);
}

// A null reader means no runtime, whereas the call without arguments answers true on these
// platforms.
TEST(WebView2Check, WithoutARegistryAndOutsideWindows) {
  EXPECT_FALSE(has_webview2_in(nullptr));
  // Linux and macOS make no registry test: the window is tried at once.
  EXPECT_TRUE(has_webview2());
}
