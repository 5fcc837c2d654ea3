// libcurl's reading of an address, through its URL API.
#include "tevke/relay/curl_address.h"

#include "tevke/common/ip.h"
#include "tevke/common/text.h"
#include "tevke/relay/curl_response.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace tevke::relay {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(h, which, &text, flags);
  // Owned whatever the result: a failed punycode conversion returns an error and still
  // leaves the host it copied in `text`.
  CurlText owned(text);
  if (rc != CURLUE_OK || !text) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<CurlAddress> curl_address(std::string_view url) {
  ensure_curl_initialised();
  std::unique_ptr<CURLU, UrlHandleFree> h(curl_url());
  if (!h) return std::nullopt;
  // The flags of libcurl's own parsing of CURLOPT_URL (with CURLOPT_PATH_AS_IS, which
  // the client sets).
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  auto scheme = part(h.get(), CURLUPART_SCHEME, 0);
  auto host = part(h.get(), CURLUPART_HOST, 0);
  auto port = part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  CurlAddress out;
  out.scheme = ascii_lower(*scheme);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    // The zone is a part of its own; what stays is the address.
    out.host = ascii_lower(std::string_view(*host).substr(1, host->size() - 2));
    out.ip_literal = true;
  } else {
    // The ASCII form that the transfer converts an international name to.
    auto ace = part(h.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!ace) return std::nullopt;
    out.host = ascii_lower(*ace);
    out.ip_literal = parse_ipv4(out.host).has_value();
  }
  const char* end = port->data() + port->size();
  if (std::from_chars(port->data(), end, out.port).ptr != end) return std::nullopt;
  return out;
}

bool resolvable_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > 63) {
      return false;
    }
  }
  return label > 0;
}

}  // namespace tevke::relay
