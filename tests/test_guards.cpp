// Admission guards as tables: Host names, local clients, and the two origin tests.
#include "tevke/http/guards.h"

#include <gtest/gtest.h>

using namespace tevke::http;

namespace {
// Entries are lower case because the lookup ignores case: "BOX.HOME" matches "box.home". The empty
// entry belongs with the first row of HostAllowed, where an empty Host passes.
const std::set<std::string> kAllowed = {"::1", "", "localhost", "127.0.0.1", "box", "box.local", "box.lan", "box.home"};
}

TEST(Guards, HostAllowed) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"localhost:8765", true},
      {"LOCALHOST:1", true},
      {"  localhost  ", true},
      {"[::1]:8765", true},
      {"[::1", true},
      {"::1", true},
      {"BOX.HOME", true},
      {"box.localdomain", false},
      {"box.", false},
      {"192.168.1.20:8765", true},
      {"8.8.8.8", true},
      {"[fe80::1%25eth0]:80", true},  // any zone text is accepted
      {"[fe80::1%eth0]:80", true},
      {"evil.example", false},
      {"evil.example:8765", false},
      {"127.000.0.1", false},
      {"1.2.3.4:5:6", false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(host_allowed(kAllowed, host), expected) << host;
}

TEST(Guards, ClientLocal) {
  // Loopback only: the whole 127.x.x.x range, ::1, and IPv4 loopback mapped into IPv6. Private and
  // link-local addresses are not local, nor is an empty one.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.9.8.7", true},  {"::1", true},        {"::ffff:127.0.0.1", true},
      {"10.0.0.2", false}, {"::ffff:10.0.0.2", false}, {"", false}, {"fe80::1", false},
  };
  for (const auto& [ip, expected] : cases) EXPECT_EQ(client_local(ip), expected) << ip;
}

TEST(Guards, OriginTests) {
  struct Case {
    const char* host;
    const char* origin;
    const char* site;
    bool same;
    // Needs positive evidence, a matching Origin or the exact site "same-origin"; Origin "null"
    // gives same but not proven.
    bool proven_remote;
  };
  // null pointers stand for a missing header
  const Case cases[] = {
      {"localhost:8765", nullptr, nullptr, true, false},
      {"localhost:8765", nullptr, "same-origin", true, true},
      {"localhost:8765", nullptr, "none", true, false},
      {"localhost:8765", nullptr, "cross-site", false, false},
      {"localhost:8765", nullptr, "same-site", false, false},
      {"localhost:8765", nullptr, "Same-Origin", false, false},
      {"localhost:8765", nullptr, "", true, false},
      {"localhost:8765", "http://LOCALHOST:8765", nullptr, true, true},
      {"localhost:80", "http://localhost", nullptr, false, false},
      {"localhost:8765", "http://other:8765", nullptr, false, false},
      {"localhost:8765", "null", nullptr, true, false},
      {"localhost:8765", "", nullptr, true, false},
      {"localhost:8765", "no-scheme", nullptr, false, false},
      {"", "no-scheme", nullptr, true, false},
      {nullptr, "http://localhost:8765", nullptr, false, false},
      {"192.168.1.20:8765", "http://192.168.1.20:8765", "same-origin", true, true},
      {"localhost:8765", "http://[::1", nullptr, false, false},      // cannot be split: foreign
      {"localhost:8765", "http://[1.2.3.4]/", nullptr, false, false},  // not IPv6 in brackets
      {"[::1]:8765", "http://[::1]:8765", nullptr, true, true},
  };
  for (const auto& c : cases) {
    std::string host = c.host ? c.host : "", origin = c.origin ? c.origin : "", site = c.site ? c.site : "";
    // The headers are passed as pointers into the strings above, which must outlive h. Null is
    // taken from the table, not from emptiness, so a missing header stays distinct from an empty
    // one.
    OriginHeaders h{c.host ? &host : nullptr, c.origin ? &origin : nullptr, c.site ? &site : nullptr};
    SCOPED_TRACE(std::string(c.host ? c.host : "-") + " | " + (c.origin ? c.origin : "-") + " | " + (c.site ? c.site : "-"));
    EXPECT_EQ(same_origin(h), c.same);
    EXPECT_EQ(proven_origin(false, h), c.proven_remote);
    // With true as first argument even the foreign rows count as proven.
    EXPECT_TRUE(proven_origin(true, h));
  }
}
