// Small ASCII text helpers used across the server.
#pragma once

#include <string>
#include <string_view>

namespace tevke {

// ASCII lower-casing; bytes outside A-Z are kept as they are.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_icase(std::string_view s, std::string_view prefix);
// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_ascii(std::string_view s);
// Parses a whole decimal number (optional sign, surrounding white space allowed),
// false when the text is not one or does not fit.
bool parse_whole_number(std::string_view s, long long& out);

}  // namespace tevke
