// Fuzzes the query map of request targets.
//
// Invariants, for any bytes as the query:
//   - no crash; every key and value is valid UTF-8 (invalid escapes became U+FFFD);
//   - there is one value for every non-empty field between "&" separators;
//   - a key or value holds "&" only when the query spelled it "%26", and "+" only when
//     it spelled "%2B" ("+" itself stands for a blank);
//   - the map survives a round trip: coding every key and value back with
//     percent_encode_unreserved and parsing again gives the same map;
//   - first_value gives the first value of a key and the empty text for a missing one;
//   - percent_decode never makes a text longer.
#include "support.h"

#include "tevke/common/query.h"
#include "tevke/common/text.h"
#include "tevke/common/url.h"
#include "tevke/common/utf8.h"

#include <algorithm>
#include <string>

namespace {

bool spelled(std::string_view query, std::string_view escape) {
  const std::string lower = tevke::ascii_lower(query);
  return lower.find(tevke::ascii_lower(escape)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const tevke::QueryMap map = tevke::parse_query(query);

  std::size_t fields = 0;
  for (std::size_t start = 0; start <= query.size();) {
    const auto amp = query.find('&', start);
    const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
    if (end > start) ++fields;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }

  std::size_t values = 0;
  const bool amp_spelled = spelled(query, "%26"), plus_spelled = spelled(query, "%2B");
  std::string again;
  for (const auto& [key, list] : map) {
    FUZZ_CHECK_WITH(tevke::utf8_valid(key), key);
    FUZZ_CHECK(!list.empty());
    FUZZ_CHECK(amp_spelled || key.find('&') == std::string::npos);
    FUZZ_CHECK(plus_spelled || key.find('+') == std::string::npos);
    FUZZ_CHECK(tevke::first_value(map, key) == list.front());
    for (const auto& value : list) {
      FUZZ_CHECK_WITH(tevke::utf8_valid(value), value);
      FUZZ_CHECK(amp_spelled || value.find('&') == std::string::npos);
      FUZZ_CHECK(plus_spelled || value.find('+') == std::string::npos);
      ++values;
      if (!again.empty()) again += '&';
      // An empty key with an empty value would make an empty field; "=" keeps it.
      again += tevke::percent_encode_unreserved(key) + "=" + tevke::percent_encode_unreserved(value);
    }
  }
  FUZZ_CHECK(values == fields);
  FUZZ_CHECK(tevke::parse_query(again) == map);

  FUZZ_CHECK(tevke::first_value(map, "\xFF missing \xFF").empty());
  FUZZ_CHECK(tevke::percent_decode(query).size() <= query.size());
  return 0;
}
