// The system's proxy settings as the environment gives them: which proxy, if any, serves
// an address. The client decides this itself and hands the result to libcurl explicitly,
// so that it always knows whether a connection goes to the source or to a proxy (the
// connect-time self-address test applies only to the former).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tevke::relay {

// Reads one environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// The process environment (getenv).
EnvLookup process_env();

// The proxy for `url`, empty when the connection goes direct:
// 1. "<scheme>_proxy" in lower case; for schemes other than "http" also the upper-case
//    name ("HTTPS_PROXY"); an upper-case HTTP_PROXY is never read, since CGI programs
//    receive a request's "Proxy:" header under that name.
// 2. Without either, "all_proxy", then "ALL_PROXY".
// 3. The first variable that is set decides; an empty value means no proxy.
// 4. A proxy is not used when the host matches "no_proxy" (or, when that is not set,
//    "NO_PROXY"); see no_proxy_matches.
// An address that cannot be split, or has no host, goes direct.
std::string proxy_for(std::string_view url, const EnvLookup& env);

// Whether `host` (lower-case, without square brackets) is exempted by a no_proxy list:
// "*" alone exempts every host; otherwise the entries are separated by commas and/or
// blanks. A host name matches an entry equal to it or to one of its parent domains
// (leading and trailing dots of the entry and a trailing dot of the host ignored), case
// ignored. An IP address matches an entry that is the same address, or a network
// written as address/bits that contains it.
bool no_proxy_matches(std::string_view host, std::string_view no_proxy);

}  // namespace tevke::relay
