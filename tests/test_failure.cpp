// Upstream failure reporting: the classification table and the parts of an error-status
// reply.
#include "tevke/relay/failure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace tevke::relay;
using Cause = UpstreamFailure::Cause;

namespace {

// Checks how a failed fetch becomes the status, reason and message of a reply. The helpers here
// build UpstreamFailure values, one from a curl code with an optional errno and text, the other
// from a bare cause and text. Rows compares complete triples for failures with a fixed message,
// and LastRowQuotesTheDescription covers what falls through to the general "Upstream Error". The
// remaining tests take the case where the source did answer, but with an error status, and check
// the number, phrase and message separately.
UpstreamFailure curl(CURLcode code, int os_errno = 0, std::string description = "curl text") {
  // The default text "curl text" contains none of the words that the rows rely on, such as "timed
  // out" or "HTTP/0.9", so a row that leaves it in place is decided by code and errno alone.
  return {Cause::Curl, static_cast<int>(code), os_errno, std::move(description)};
}
// Code and errno stay 0, which leaves only the cause and the text to decide the result.
UpstreamFailure of(Cause cause, std::string description) { return {cause, 0, 0, std::move(description)}; }

const std::string kTimeout = "Kaynak sunucu zamanında yanıt vermedi.";
const std::string kCert =
    "Kaynağın SSL sertifikası doğrulanamadı. Ayarlar > Bağlantı bölümünden SSL doğrulamasını kapatmayı dene.";
const std::string kSsl = "Kaynakla güvenli bağlantı kurulamadı (SSL).";
const std::string kDns = "Kaynak sunucunun adresi bulunamadı. Adresi ve internet bağlantını kontrol et.";
const std::string kRefused = "Kaynak sunucu bağlantıyı reddetti. Adres veya port yanlış olabilir.";
const std::string kReset = "Kaynak sunucu bağlantıyı kesti.";
const std::string kBad = "Kaynak sunucu geçersiz bir yanıt verdi.";
const std::string kInvalid = "Adres geçersiz.";

}  // namespace

TEST(ClassifyError, Rows) {
  struct Case {
    const char* name;
    UpstreamFailure failure;
    ErrorTriple triple;
  };
  const ErrorTriple timeout{504, "Upstream Timeout", kTimeout};
  const ErrorTriple cert{502, "SSL Certificate Error", kCert};
  const ErrorTriple ssl{502, "SSL Error", kSsl};
  const ErrorTriple dns{502, "DNS Lookup Failed", kDns};
  const ErrorTriple refused{502, "Connection Refused", kRefused};
  const ErrorTriple reset{502, "Connection Reset", kReset};
  const ErrorTriple bad{502, "Bad Upstream Response", kBad};
  const ErrorTriple invalid{400, "Invalid URL", kInvalid};
  // Some codes appear twice because the code alone does not settle them. CURLE_SSL_CONNECT_ERROR
  // gives 504 when its text says "timed out" and 502 "SSL Error" otherwise, so the time-out test
  // has to win over the TLS one. CURLE_UNSUPPORTED_PROTOCOL gives 502 when the text names
  // HTTP/0.9, where the source is at fault, but 400 for "gopher", where the address is.
  const Case cases[] = {
      {"our own time-out", of(Cause::Timeout, "no data within 10 s"), timeout},
      {"curl time-out", curl(CURLE_OPERATION_TIMEDOUT), timeout},
      {"TLS failure that reports a time-out", curl(CURLE_SSL_CONNECT_ERROR, 0, "SSL connection timed out"), timeout},
      {"text cause: timed out", of(Cause::Other, "read timed out"), timeout},
      {"certificate", curl(CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem: self-signed certificate"),
       cert},
      {"CA file", curl(CURLE_SSL_CACERT_BADFILE), cert},
      {"issuer", curl(CURLE_SSL_ISSUER_ERROR), cert},
      // Certificates are judged by curl's code alone: no text of libcurl's spells it so.
      {"text of another library's certificate failure", of(Cause::Other, "[SSL: CERTIFICATE_VERIFY_FAILED] x"),
       {502, "Upstream Error", "Kaynağa bağlanılamadı: [SSL: CERTIFICATE_VERIFY_FAILED] x"}},
      {"TLS connect", curl(CURLE_SSL_CONNECT_ERROR, 0, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL"), ssl},
      {"TLS cipher", curl(CURLE_SSL_CIPHER), ssl},
      {"TLS certificate status", curl(CURLE_SSL_INVALIDCERTSTATUS), ssl},
      {"name resolution", curl(CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: nowhere.invalid"), dns},
      {"proxy name resolution", curl(CURLE_COULDNT_RESOLVE_PROXY), dns},
      {"refused", curl(CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect to 127.0.0.1 port 9"), refused},
      {"closed before any status line", curl(CURLE_GOT_NOTHING, 0, "Empty reply from server"), reset},
      {"reset while receiving", curl(CURLE_RECV_ERROR, ECONNRESET), reset},
      {"aborted while receiving", curl(CURLE_RECV_ERROR, ECONNABORTED), reset},
      {"broken pipe while sending", curl(CURLE_SEND_ERROR, EPIPE), reset},
      {"weird reply", curl(CURLE_WEIRD_SERVER_REPLY, 0, "Unsupported HTTP version in response"), bad},
      {"HTTP/0.9 reply", curl(CURLE_UNSUPPORTED_PROTOCOL, 0, "Received HTTP/0.9 when not allowed"), bad},
      {"malformed address", curl(CURLE_URL_MALFORMAT, 0, "Port number was not a decimal number"), invalid},
      {"unsupported scheme", curl(CURLE_UNSUPPORTED_PROTOCOL, 0, "Protocol \"gopher\" not supported"), invalid},
      {"redirect into the server", of(Cause::SelfRedirect, "Tevke'nin kendi adresine yönlendirme"), invalid},
      {"connection into the machine", of(Cause::SelfAddress, "Tevke'nin kendi adresine bağlantı"), invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.failure), c.triple) << c.name;
}

TEST(ClassifyError, LastRowQuotesTheDescription) {
  struct Case {
    const char* name;
    UpstreamFailure failure;
    std::string message;
  };
  // 190 letters and 10 two-byte letters make exactly 200 characters in 210 bytes. A cut at 200
  // bytes would keep only five of the "ğ", so the expected message tells the two ways of counting
  // apart.
  const std::string long_text = std::string(190, 'x') + "ğğğğğğğğğğ" + "tail beyond two hundred";
  // Several rows are near misses of the table above: CURLE_COULDNT_CONNECT with ENETUNREACH
  // instead of ECONNREFUSED, or CURLE_RECV_ERROR with EIO instead of ECONNRESET. They show that
  // code and errno must match together. The stray byte 0xFF comes out as EF BF BD, the UTF-8 form
  // of U+FFFD, which keeps the message valid UTF-8.
  const Case cases[] = {
      {"unreachable network", curl(CURLE_COULDNT_CONNECT, ENETUNREACH, "Failed to connect: Network is unreachable"),
       "Kaynağa bağlanılamadı: Failed to connect: Network is unreachable"},
      {"receive error of another kind", curl(CURLE_RECV_ERROR, EIO, "Recv failure: Input/output error"),
       "Kaynağa bağlanılamadı: Recv failure: Input/output error"},
      {"refused-like errno on another code", curl(CURLE_RECV_ERROR, ECONNREFUSED, "Recv failure"),
       "Kaynağa bağlanılamadı: Recv failure"},
      {"HTTP/0.9 text on another code", curl(CURLE_RECV_ERROR, 0, "HTTP/0.9"), "Kaynağa bağlanılamadı: HTTP/0.9"},
      // A text cause matches only the text tests: its words mean nothing else.
      {"text cause that names a reset", of(Cause::Other, "Connection reset by peer"),
       "Kaynağa bağlanılamadı: Connection reset by peer"},
      {"cut from another thread", of(Cause::Closed, "closed"), "Kaynağa bağlanılamadı: closed"},
      {"empty description", of(Cause::Other, ""), "Kaynağa bağlanılamadı: "},
      // The first 200 characters, not bytes.
      {"long description", of(Cause::Other, long_text),
       "Kaynağa bağlanılamadı: " + std::string(190, 'x') + "ğğğğğğğğğğ"},
      {"invalid bytes", of(Cause::Other, "bad \xFF byte"), "Kaynağa bağlanılamadı: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const ErrorTriple t = classify_error(c.failure);
    // Status and reason are the same for each row, so the table carries only the message.
    EXPECT_EQ(t.status, 502) << c.name;
    EXPECT_EQ(t.reason, "Upstream Error") << c.name;
    EXPECT_EQ(t.message, c.message) << c.name;
  }
}

TEST(RelayHttpErrorParts, Status) {
  // 100 and 599 are the outermost values passed on unchanged; their neighbours 99 and 600 already
  // become 502.
  const std::pair<int, int> cases[] = {{404, 404}, {100, 100}, {302, 302}, {599, 599},
                                       {600, 502}, {999, 502}, {99, 502},  {0, 502}};
  for (const auto& [in, out] : cases) EXPECT_EQ(relayed_status(in), out) << in;
}

TEST(RelayHttpErrorParts, Reason) {
  // Filtering comes before both the length limit and the fallback. "ü" plus 70 letters still
  // yields 60 letters, where cutting to 60 bytes first would leave 58. "Ğğüşİö" loses everything
  // and so gets the same default as an empty phrase, while a single space survives and does not.
  // Carriage return and line feed have to go because either would break up the status line that
  // carries the phrase.
  const std::pair<std::string, std::string> cases[] = {
      {"Not Found", "Not Found"},
      {"", "Upstream HTTP Error"},
      {"Bulunamadı Sayfa", "Bulunamad Sayfa"},   // Turkish letters go, ASCII around them stays
      {"Ğğüşİö", "Upstream HTTP Error"},
      {std::string(80, 'R'), std::string(60, 'R')},
      {"\tTab\r\nbed\x7f", "Tabbed"},
      {" ", " "},
      {"ü" + std::string(70, 'a'), std::string(60, 'a')},  // the cut counts what is kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_reason(in), out) << in;
}

// The message keeps the number the source sent, even one that relayed_status replaces: for 999 the
// text says 999 although the relayed status is 502.
TEST(RelayHttpErrorParts, Message) {
  EXPECT_EQ(http_error_message(404), "Kaynak sunucu HTTP 404 döndürdü.");
  EXPECT_EQ(http_error_message(502), "Kaynak sunucu HTTP 502 döndürdü.");
  EXPECT_EQ(http_error_message(999), "Kaynak sunucu HTTP 999 döndürdü.");
}
