// Fuzzes the check of a body pushed to the LAN pairing listener.
//
// Invariants, for any bytes:
//   - push_body_acceptable never crashes and gives the same answer as building the whole
//     document: strictly valid UTF-8, no byte-order mark, JSON whose top level is an
//     object whose `tevke` member (the last one when the key repeats) is the number 1
//     (1, 1.0 and 1e0 alike; true, "1" and 1.5 are not);
//   - so every accepted body is valid UTF-8 JSON text of such an object.
#include "support.h"

#include "tevke/common/json.h"
#include "tevke/common/utf8.h"
#include "tevke/pairing/lan_server.h"

#include <string>

namespace {

bool plain_acceptable(std::string_view body) {
  if (!tevke::utf8_valid(body) || body.starts_with("\xEF\xBB\xBF")) return false;
  const tevke::Json doc = tevke::Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto it = doc.find("tevke");
  return it != doc.end() && it->is_number() && *it == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool accepted = tevke::pairing::push_body_acceptable(body);
  FUZZ_CHECK_WITH(accepted == plain_acceptable(body), body);
  if (accepted) FUZZ_CHECK(tevke::utf8_valid(body));
  return 0;
}
