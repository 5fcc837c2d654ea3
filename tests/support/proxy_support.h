// What the /proxy suites share: the messages of the classified failures, the JSON of
// relayed errors, and GET and HEAD of a relay target on the server under test.
#pragma once

#include "http_client.h"
#include "server_runner.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tevke::test {

inline constexpr const char* kInvalidAddress = "{\"error\": \"Geçersiz adres.\"}";
inline constexpr const char* kConnectionReset = "Kaynak sunucu bağlantıyı kesti.";
inline constexpr const char* kBadResponse = "Kaynak sunucu geçersiz bir yanıt verdi.";
inline constexpr const char* kTimeout = "Kaynak sunucu zamanında yanıt vermedi.";
inline constexpr const char* kRefused = "Kaynak sunucu bağlantıyı reddetti. Adres veya port yanlış olabilir.";
inline constexpr const char* kAddressInvalid = "Adres geçersiz.";
inline constexpr const char* kDns = "Kaynak sunucunun adresi bulunamadı. Adresi ve internet bağlantını kontrol et.";
inline constexpr const char* kCertificate =
    "Kaynağın SSL sertifikası doğrulanamadı. Ayarlar > Bağlantı bölümünden SSL doğrulamasını kapatmayı dene.";
inline constexpr const char* kTls = "Kaynakla güvenli bağlantı kurulamadı (SSL).";
inline constexpr const char* kMpegurl = "application/vnd.apple.mpegurl";

inline constexpr std::size_t PLAYLIST_LIMIT = 16777216;
inline constexpr std::size_t CHUNK = 65536;

// The head of a source's MPEG-TS stream that ends when the source closes.
extern const std::string kStreamHead;

// The JSON of a relayed error status.
std::string status_json(int code);
// The JSON of a classified failure.
std::string message_json(std::string_view message);

// GET and HEAD of proxy_target(url, extra) with `headers`.
RawReply get(ServerRunner& server, const std::string& url, const std::string& extra = {},
             const std::vector<std::string>& headers = {});
RawReply head(ServerRunner& server, const std::string& url, const std::string& extra = {},
              const std::vector<std::string>& headers = {});

}  // namespace tevke::test
