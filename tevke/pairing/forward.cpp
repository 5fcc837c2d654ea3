// Requests to another installation's LAN pairing listener.
#include "tevke/pairing/forward.h"

#include "tevke/common/ip.h"
#include "tevke/common/text.h"
#include "tevke/common/url.h"
#include "tevke/common/utf8.h"
#include "tevke/common/version.h"
#include "tevke/pairing/pair_hub.h"

#include <regex>

namespace tevke::pairing {
namespace {

// Checks a peer address typed by the user, sends one HTTP request to it and reduces whatever
// happens to a status and a JSON object. PairHub::forward uses one shared client and goes through
// the free forward, which lets lan_target reject an address before anything is sent. forward_to
// then does the exchange. Upstream failures and unusable replies become a 502 made by refusal,
// while a usable object keeps the peer's own status, so a caller must look at both.
constexpr std::string_view kAddressMessage =
    "Adres geçersiz. Diğer cihazın ekranında yazan adresi gir (örn. 192.168.1.50:28765).";
constexpr std::string_view kTimeoutMessage =
    "Diğer cihaz yanıt vermedi. İki cihazın da aynı Wi-Fi ağında olduğundan emin ol.";
constexpr std::string_view kUnreachableMessage =
    "Diğer cihaza ulaşılamadı. Adresi, aynı Wi-Fi ağında olduğunuzu ve eşleştirme ekranının açık olduğunu kontrol et.";
constexpr std::string_view kTooLargeMessage = "Diğer cihazdan gelen yanıt çok büyük.";
constexpr std::string_view kNotPeerMessage = "Bu adresteki cihaz Tevke eşleştirmesine yanıt vermiyor.";

std::pair<int, Json> refusal(int status, std::string_view message) {
  Json obj;
  obj["ok"] = false;
  obj["error"] = message;
  return {status, obj};
}

// Accepts either sign of a time-out: the failure's cause, or the words "timed out" in its
// description when the cause is something else.
bool is_time_out(const relay::UpstreamFailure& f) {
  return f.cause == relay::UpstreamFailure::Cause::Timeout || f.description.find("timed out") != std::string::npos;
}

}  // namespace

std::optional<LanTarget> lan_target(std::string_view value) {
  static const std::regex shape(R"(^(\d{1,3}(?:\.\d{1,3}){3}):(\d{1,5})$)");
  const std::string text(trim_ascii(value));
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  if (!is_private_v4(m[1].str())) return std::nullopt;
  const int port = std::stoi(m[2].str());
  if (port < 1 || port > 65535) return std::nullopt;
  return LanTarget{m[1].str(), port};
}

relay::ClientOptions peer_client_options() {
  relay::ClientOptions options;
  options.follow_redirects = false;
  options.use_proxy = false;
  return options;
}

std::pair<int, Json> forward_to(const relay::UpstreamClient& client, const LanTarget& target, std::string_view path,
                                const std::optional<std::string>& body, double timeout) {
  relay::UpstreamRequest request;
  request.method = body ? "POST" : "GET";
  request.url = "http://" + target.address + ":" + std::to_string(target.port) + std::string(path);
  request.headers = {{"User-Agent", std::string("Tevke/") + VERSION}, {"Accept", "application/json"}};
  if (body) request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  request.body = body;

  int status = 0;
  std::string reply;
  try {
    std::shared_ptr<relay::UpstreamResponse> response;
    // One byte more than allowed is read, so that a reply of exactly PAIR_MAX_BODY bytes passes
    // and a longer one shows itself by size without being read whole.
    std::size_t limit = PAIR_MAX_BODY + 1;
    try {
      response = client.open(request, timeout);
    } catch (const relay::HttpStatusError& e) {
      // A refused request still carries a reply worth passing on, such as a 410 with its JSON
      // error, so it is read like a success but under its own limit. JSON cut off by that limit
      // fails to parse and ends as a 502.
      response = e.response();
      limit = PEER_REFUSAL_LIMIT;
    }
    status = response->status();
    try {
      reply = response->read_up_to(limit);
    } catch (...) {
      response->close();
      throw;
    }
    response->close();
  } catch (const relay::UpstreamError& e) {
    return refusal(502, is_time_out(e.failure()) ? kTimeoutMessage : kUnreachableMessage);
  }

  if (reply.size() > PAIR_MAX_BODY) return refusal(502, kTooLargeMessage);
  // Strict UTF-8, and JSON without a byte-order mark in front.
  if (!utf8_valid(reply) || reply.rfind("\xEF\xBB\xBF", 0) == 0) return refusal(502, kNotPeerMessage);
  Json object;
  try {
    object = Json::parse(reply);
  } catch (const Json::exception&) {
    return refusal(502, kNotPeerMessage);
  }
  // Valid JSON such as [] or 1 is turned down too, because callers are promised an object.
  if (!object.is_object()) return refusal(502, kNotPeerMessage);
  return {status, std::move(object)};
}

std::pair<int, Json> forward(const relay::UpstreamClient& client, std::string_view target, std::string_view path,
                             const std::optional<std::string>& body, double timeout) {
  auto peer = lan_target(target);
  if (!peer) return refusal(400, kAddressMessage);
  return forward_to(client, *peer, path, body, timeout);
}

std::string push_query(std::string_view token, std::string_view code) {
  std::string query;
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"t", token}, {"c", code}}) {
    // Skipping empty values also decides the separator: token "a b" with code "12" gives
    // "t=a+b&c=12", while an empty token gives just "c=12".
    if (value.empty()) continue;
    if (!query.empty()) query += '&';
    query += std::string(key) + "=" + percent_encode(value, PercentKeep::Form);
  }
  return query;
}

std::pair<int, Json> PairHub::forward(std::string_view target, std::string_view path,
                                      const std::optional<std::string>& body) const {
  // Built once and only read afterwards, by any number of requests at once.
  static const relay::UpstreamClient client(peer_client_options());
  return pairing::forward(client, target, path, body);
}

}  // namespace tevke::pairing
