// Secret masking: path forms, query fields and nested addresses.
#include "tevke/common/secret_mask.h"

#include "tevke/common/query.h"
#include "tevke/common/text.h"
#include "tevke/common/url.h"

#include <array>
#include <vector>

namespace tevke {
namespace {

// Replaces account secrets in addresses and log lines with a fixed mask. mask_log_line picks the
// words that look like addresses and passes them to mask_secrets, which starts mask_at at depth 0.
// mask_at takes an address apart and gives the path to mask_path and the query to mask_query.
// mask_query may call mask_at again, one level deeper, on a decoded value. The functions share no
// mutable state; the depth argument alone bounds the recursion.
constexpr std::array<std::string_view, 9> SECRET_FIELDS = {"username", "user", "password", "pass", "passwd",
                                                          "pwd",      "token", "auth",    "key"};
constexpr std::array<std::string_view, 4> ACCOUNT_PATHS = {"live", "movie", "series", "timeshift"};
// Nested addresses are followed this deep.
constexpr int MAX_DEPTH = 4;

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list) {
    if (iequals_ascii(word, item)) return true;
  }
  return false;
}

// Keeps empty parts, so join with the same separator restores the text exactly: "a//b" gives "a",
// "" and "b". An empty text gives one empty part. The parts are views into the caller's text and
// must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t at = text.find(sep, begin);
    parts.push_back(text.substr(begin, at == std::string_view::npos ? at : at - begin));
    if (at == std::string_view::npos) return parts;
    begin = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string mask_at(std::string_view address, int depth);

std::string mask_path(std::string_view path) {
  std::vector<std::string> segments;
  for (std::string_view s : split(path, '/')) segments.emplace_back(s);
  // segments[0] is what precedes the first "/" (empty for an absolute path).
  for (std::size_t i = 1; i + 2 < segments.size(); ++i) {
    if (one_of(segments[i], ACCOUNT_PATHS)) {
      segments[i + 1] = SECRET_MASK;
      segments[i + 2] = SECRET_MASK;
      i += 2;
    } else if (iequals_ascii(segments[i], "hlsr") && i + 3 < segments.size()) {
      // "/hlsr/TOKEN/USER/PASS/...": the segments of a relayed account's HLS stream
      segments[i + 2] = SECRET_MASK;
      segments[i + 3] = SECRET_MASK;
      i += 3;
    }
  }
  if (segments.size() == 4 && segments[0].empty() && !segments[3].empty() && segments[3][0] >= '0' &&
      segments[3][0] <= '9' && segments[1] != SECRET_MASK) {
    segments[1] = SECRET_MASK;
    segments[2] = SECRET_MASK;
  }
  return join(segments, '/');
}

std::string mask_query(std::string_view query, int depth) {
  std::vector<std::string> fields;
  for (std::string_view field : split(query, '&')) {
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(field);
      continue;
    }
    const std::string_view key = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    // The name is decoded for the comparison alone, so "%75ser" counts as "user"; the output keeps
    // the key as it was written.
    if (one_of(percent_decode(key), SECRET_FIELDS)) {
      fields.push_back(std::string(key) + "=" + std::string(SECRET_MASK));
      continue;
    }
    std::string decoded = percent_decode(value);
    for (char& c : decoded) {
      if (c == '+') c = ' ';
    }
    // Values are followed from depths 0 to 3, so the deepest nested address is handled at depth 4.
    // There, fields are still masked by name, but their values are not opened further.
    std::string masked = depth < MAX_DEPTH ? mask_at(decoded, depth + 1) : decoded;
    // An unchanged value goes out in its original spelling. Coding it again could alter it, for
    // example "%2f" into "%2F".
    if (masked == decoded) {
      fields.emplace_back(field);
    } else {
      // Coded again so that "&", "=" or "#" inside the nested address cannot break up the outer
      // query. The mask is coded too: "***" appears here as "%2A%2A%2A".
      fields.push_back(std::string(key) + "=" + percent_encode_unreserved(masked));
    }
  }
  return join(fields, '&');
}

std::string mask_at(std::string_view address, int depth) {
  // Plain words and numbers leave here, which also ends the recursion for ordinary query values.
  if (address.find('/') == std::string_view::npos && address.find('=') == std::string_view::npos) {
    return std::string(address);
  }
  std::string_view rest = address;
  std::string out;
  // Scheme and authority, when the text is an absolute address.
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos && rest.find_first_of("/?#") > scheme_end) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.append(SECRET_MASK);
      // Drops what stands before the "@" but keeps the "@" itself: "bob:pw@host" is written as
      // "***@host". The last "@" is used, since a password may contain one.
      authority.remove_prefix(at);
    }
    out.append(authority);
    rest.remove_prefix(authority_end);
  }
  std::string_view fragment;
  // Cut off before the query is looked for, because a "?" after "#" belongs to the fragment.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  const std::size_t q = rest.find('?');
  out += mask_path(rest.substr(0, q));
  if (q != std::string_view::npos) {
    out += '?';
    out += mask_query(rest.substr(q + 1), depth);
  }
  out.append(fragment);
  return out;
}

}  // namespace

std::string mask_secrets(std::string_view address) { return mask_at(address, 0); }

std::string mask_log_line(std::string_view line) {
  std::vector<std::string> words;
  // Runs of blanks give empty words, which join turns back into the same blanks.
  for (std::string_view word : split(line, ' ')) {
    const bool addressy = word.find("://") != std::string_view::npos || word.find('/') != std::string_view::npos ||
                          word.find('?') != std::string_view::npos;
    if (!addressy) {
      words.emplace_back(word);
      continue;
    }
    std::string_view lead, tail;
    // With the quote left on, the first path part of "/bob/pw/1.ts" in quotes would not be empty,
    // and the three-segment rule in mask_path would miss it.
    if (!word.empty() && word.front() == '"') {
      lead = word.substr(0, 1);
      word.remove_prefix(1);
    }
    if (!word.empty() && word.back() == '"') {
      tail = word.substr(word.size() - 1);
      word.remove_suffix(1);
    }
    words.push_back(std::string(lead) + mask_secrets(word) + std::string(tail));
  }
  return join(words, ' ');
}

}  // namespace tevke
