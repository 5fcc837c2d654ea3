// Hiding account secrets from the log: user names and passwords in addresses (user
// information, the path forms of streaming-account servers, query fields), also where an
// address travels percent-coded inside another one's query.
#pragma once

#include <string>
#include <string_view>

namespace tevke {

// The text that replaces a secret.
inline constexpr std::string_view SECRET_MASK = "***";

// An address or a request target with its secrets replaced by SECRET_MASK:
// - user information before "@" in the authority;
// - the two path segments after "live", "movie", "series" or "timeshift" (any case),
//   the two after the token of "hlsr/TOKEN/", and the first two of a path of exactly
//   three segments whose last starts with a digit ("/USER/PASS/123.ts");
// - the values of query fields named username, user, password, pass, passwd, pwd,
//   token, auth or key (any case);
// - any query value that, percent-decoded, holds an address with secrets: masked the
//   same way and percent-coded again.
// Everything else stays byte for byte. Pure, thread-safe, never fails.
std::string mask_secrets(std::string_view address);

// A log line with mask_secrets applied to every blank-separated word that holds an
// address or a path (a leading or trailing '"' kept outside).
std::string mask_log_line(std::string_view line);

}  // namespace tevke
