// The one JSON writer of the server: one line, ", " between members, ": " after keys,
// members in insertion order, non-ASCII text written as it is.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tevke {

using Json = nlohmann::ordered_json;

// Writes `value` in the reply form above. Strings must hold valid UTF-8 (callers
// decode untrusted bytes with utf8_lossy first); they are copied byte for byte,
// with only '"', '\\' and control characters escaped.
std::string json_text(const Json& value);

}  // namespace tevke
