// Classification of upstream failures into the status, reason phrase and message that
// the player receives.
#include "tevke/relay/failure.h"

#include "tevke/common/utf8.h"

#include <curl/curl.h>

#include <cerrno>

namespace tevke::relay {
namespace {

using Cause = UpstreamFailure::Cause;

constexpr std::size_t kDescriptionLimit = 200;
constexpr std::size_t kReasonLimit = 60;
constexpr std::string_view kDefaultReason = "Upstream HTTP Error";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_curl(const UpstreamFailure& f, CURLcode code) {
  return f.cause == Cause::Curl && f.curl_code == static_cast<int>(code);
}

bool is_certificate_failure(const UpstreamFailure& f) {
  // CURLE_SSL_CACERT is the same code as CURLE_PEER_FAILED_VERIFICATION.
  return is_curl(f, CURLE_PEER_FAILED_VERIFICATION) || is_curl(f, CURLE_SSL_CACERT_BADFILE) ||
         is_curl(f, CURLE_SSL_ISSUER_ERROR);
}

bool is_tls_failure(const UpstreamFailure& f) {
  if (f.cause != Cause::Curl) return false;
  switch (static_cast<CURLcode>(f.curl_code)) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool is_reset(const UpstreamFailure& f) {
  if (is_curl(f, CURLE_GOT_NOTHING)) return true;
  // A source that resets the connection right after accepting it: curl sees the reset
  // while it still checks the new connection and reports a failed connect.
  if (!is_curl(f, CURLE_RECV_ERROR) && !is_curl(f, CURLE_SEND_ERROR) && !is_curl(f, CURLE_COULDNT_CONNECT))
    return false;
  return f.os_errno == ECONNRESET || f.os_errno == ECONNABORTED || f.os_errno == EPIPE;
}

// curl reports a status line that is not HTTP ("Received HTTP/0.9 when not allowed") or
// whose version or code it cannot read ("Unsupported response code in HTTP response",
// "Unsupported HTTP version in response") with the same code as an address of a scheme
// it does not speak; only the texts about the response are a bad reply.
bool is_bad_status_line(const UpstreamFailure& f) {
  return is_curl(f, CURLE_UNSUPPORTED_PROTOCOL) &&
         (contains(f.description, "HTTP/0.9") || contains(f.description, "in response") ||
          contains(f.description, "in HTTP response"));
}

bool is_invalid_address(const UpstreamFailure& f) {
  return f.cause == Cause::SelfRedirect || f.cause == Cause::SelfAddress || is_curl(f, CURLE_URL_MALFORMAT) ||
         is_curl(f, CURLE_UNSUPPORTED_PROTOCOL);
}

}  // namespace

ErrorTriple classify_error(const UpstreamFailure& f) {
  const std::string& text = f.description;
  if (f.cause == Cause::Timeout || is_curl(f, CURLE_OPERATION_TIMEDOUT) || contains(text, "timed out"))
    return {504, "Upstream Timeout", "Kaynak sunucu zamanında yanıt vermedi."};
  if (is_certificate_failure(f))
    return {502, "SSL Certificate Error",
            "Kaynağın SSL sertifikası doğrulanamadı. Ayarlar > Bağlantı bölümünden SSL doğrulamasını kapatmayı dene."};
  if (is_tls_failure(f)) return {502, "SSL Error", "Kaynakla güvenli bağlantı kurulamadı (SSL)."};
  if (is_curl(f, CURLE_COULDNT_RESOLVE_HOST) || is_curl(f, CURLE_COULDNT_RESOLVE_PROXY))
    return {502, "DNS Lookup Failed", "Kaynak sunucunun adresi bulunamadı. Adresi ve internet bağlantını kontrol et."};
  if (is_curl(f, CURLE_COULDNT_CONNECT) && f.os_errno == ECONNREFUSED)
    return {502, "Connection Refused", "Kaynak sunucu bağlantıyı reddetti. Adres veya port yanlış olabilir."};
  if (is_reset(f)) return {502, "Connection Reset", "Kaynak sunucu bağlantıyı kesti."};
  if (is_curl(f, CURLE_WEIRD_SERVER_REPLY) || is_bad_status_line(f))
    return {502, "Bad Upstream Response", "Kaynak sunucu geçersiz bir yanıt verdi."};
  if (is_invalid_address(f)) return {400, "Invalid URL", "Adres geçersiz."};
  return {502, "Upstream Error", "Kaynağa bağlanılamadı: " + utf8_prefix(utf8_lossy(text), kDescriptionLimit)};
}

int relayed_status(int upstream_status) {
  return upstream_status >= 100 && upstream_status <= 599 ? upstream_status : 502;
}

std::string clean_reason(std::string_view reason) {
  std::string out;
  for (char c : reason) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 32 && b <= 126) {
      out.push_back(c);
      if (out.size() == kReasonLimit) break;
    }
  }
  return out.empty() ? std::string(kDefaultReason) : out;
}

std::string http_error_message(int code) {
  return "Kaynak sunucu HTTP " + std::to_string(code) + " döndürdü.";
}

}  // namespace tevke::relay
