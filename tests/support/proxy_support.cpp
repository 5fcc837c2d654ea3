// What the /proxy suites share.
#include "proxy_support.h"

#include "relay_support.h"

namespace tevke::test {

const std::string kStreamHead = head_of("HTTP/1.1 200 OK", {"Content-Type: video/mp2t", "Connection: close"});

// For 404 this gives the error text "Kaynak sunucu HTTP 404 döndürdü." and the number 404 as
// status.
std::string status_json(int code) {
  return "{\"error\": \"Kaynak sunucu HTTP " + std::to_string(code) +
         " döndürdü.\", \"status\": " + std::to_string(code) + "}";
}

// The message goes in without JSON escaping, so it must hold no quotes, backslashes or control
// characters.
std::string message_json(std::string_view message) { return "{\"error\": \"" + std::string(message) + "\"}"; }

// Only `url` is encoded; `extra` joins the target as it stands.
RawReply get(ServerRunner& server, const std::string& url, const std::string& extra,
             const std::vector<std::string>& headers) {
  return http_request(server.port(), "GET", proxy_target(url, extra), headers);
}

RawReply head(ServerRunner& server, const std::string& url, const std::string& extra,
              const std::vector<std::string>& headers) {
  return http_request(server.port(), "HEAD", proxy_target(url, extra), headers);
}

}  // namespace tevke::test
