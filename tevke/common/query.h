// The query map: each key of a query string with the list of its values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tevke {

using QueryMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// Splits at "&" (empty fields skipped); "+" stands for a blank; percent escapes are
// decoded as UTF-8 with invalid sequences replaced by U+FFFD; a key without "=" or with
// an empty value keeps one empty value. Values appear in order of appearance.
QueryMap parse_query(std::string_view query);

// The first value of `key`, or the empty text when the key is missing.
const std::string& first_value(const QueryMap& query, std::string_view key);

// Percent-decodes into raw bytes; an escape that is not "%" and two hex digits stays
// as written.
std::string percent_decode(std::string_view text);

}  // namespace tevke
