// The one JSON writer of the server (see json.h for the form).
#include "tevke/common/json.h"

namespace tevke {
namespace {

// Serialises a JSON tree by appending to one string that is passed down through the recursion.
// Containers and strings are written here to control spacing and escapes, while the remaining
// scalars are left to the library's dump(). Object keys take the same escaping path as string
// values.
void write_string(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Without the unsigned cast, bytes of non-ASCII characters could be negative and fall into the
    // control-character branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Calls itself for each member, so the stack depth follows the nesting of the value. An object
// with key a holding the array of 1 and null comes out as {"a": [1, null]}.
void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    default:
      out += v.dump();  // numbers, booleans, null
  }
}

}  // namespace

std::string json_text(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace tevke
