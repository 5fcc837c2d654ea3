// Request admission guards as pure functions: which Host names are this machine (or an
// IP address), whether the client is this machine, and whether a browser marked the
// request as coming from another site. The servers feed them the request and send the
// refusals.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tevke::http {

// The name part of a Host header: trimmed and lower-cased; the text inside "[...]" (to
// the end when "]" is missing); else the part before the only colon; with no colon or
// with two or more, the whole value.
std::string host_header_name(std::string_view host_header);

// True for an IPv4 address in strict dotted-decimal form or an IPv6 address (a zone
// suffix after "%" accepted).
bool is_ip_literal(std::string_view name);

// The pairing listener's rule against DNS rebinding: the Host header names a machine by
// an IP address (any address). Stricter about brackets than host_header_name: a value
// with exactly one colon loses its port, then "[" and "]" at both ends are dropped, so
// "[::1]" passes and "[::1]:28765" (three colons, read whole) does not.
bool host_is_ip(std::string_view host_header);

// The Host header names an allowed name or any IP address. A missing header is "".
bool host_allowed(const std::set<std::string>& allowed_hosts, std::string_view host_header);

// The client's address is loopback (127.0.0.0/8 or ::1, mapped forms included).
bool client_local(std::string_view client_address);

// The authority of an Origin value (everything after "//" up to "/", "?" or "#"),
// lower-cased; empty when there is no "//"; none when the value cannot be split as a
// URL (unbalanced brackets, or brackets around something other than an IPv6 address).
std::optional<std::string> origin_authority(std::string_view origin);

// Header values are null when the request does not carry the header.
struct OriginHeaders {
  const std::string* host = nullptr;
  const std::string* origin = nullptr;
  const std::string* sec_fetch_site = nullptr;
};

// Nothing in the request shows that it comes from another site. An Origin that cannot
// be split counts as another site.
bool same_origin(const OriginHeaders& h);

// The client is this machine, or the request shows positive evidence that it comes from
// the application's own origin.
bool proven_origin(bool client_is_local, const OriginHeaders& h);

}  // namespace tevke::http
