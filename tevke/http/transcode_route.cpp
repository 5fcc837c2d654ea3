// GET /transcode: the relay's conversion route. It takes /proxy's query and guards,
// reports failures before the first byte with /proxy's triples, shares the stream
// registry with /proxy (a newer GET for the address stops the older stream, either
// way), holds one of the server's conversion places, and stops the conversion the
// moment the player leaves. The conversion itself is tevke/transcode.
#include "tevke/http/tevke_handler.h"

#include "tevke/http/peer_watch.h"
#include "tevke/relay/failure.h"
#include "tevke/relay/upstream_request.h"
#include "tevke/transcode/conversion.h"

namespace tevke {
namespace {

using transcode::Conversion;

// A cut conversion ends within moments; a newer request for its address waits this
// long for its place.
constexpr std::chrono::milliseconds SUPERSEDE_WAIT{3000};

Json error_object(std::string_view message) {
  Json obj;
  obj["error"] = message;
  return obj;
}

// The registry's entry for a conversion: cutting it (a newer GET for the address)
// cancels the conversion, if it still runs.
class ConversionEntry final : public relay::UpstreamResponse {
 public:
  ConversionEntry(std::weak_ptr<Conversion> conversion, std::string url)
      : conversion_(std::move(conversion)), url_(std::move(url)) {}
  int status() const override { return 200; }
  const std::string& reason() const override { return reason_; }
  const std::string& url() const override { return url_; }
  std::string header(std::string_view) const override { return {}; }
  std::size_t read_some(char*, std::size_t) override { return 0; }
  void cut() noexcept override {
    if (auto c = conversion_.lock()) c->cancel();
  }
  void close() noexcept override {}

 private:
  std::weak_ptr<Conversion> conversion_;
  std::string url_;
  std::string reason_;
};

}  // namespace

void TevkeHandler::handle_transcode(const QueryMap& query, bool head) {
  auto [request, url] = upstream_request(query, "GET", false);
  if (!request) return send_json(error_object("Geçersiz adres."), 400, "Invalid URL");
  if (head) {
    send_response(200);
    send_header("Content-Type", "video/mp2t");
    send_header("Cache-Control", "no-store");
    return end_headers();
  }

  // A newer GET for an address supersedes the stream relaying it, /proxy or /transcode.
  std::shared_ptr<relay::UpstreamResponse> older;
  {
    std::lock_guard<std::mutex> lock(server_->streams_lock);
    auto it = server_->streams.find(url);
    if (it != server_->streams.end()) {
      older = std::move(it->second);
      server_->streams.erase(it);
    }
  }
  if (older) older->cut();

  auto& places = server_->conversions();
  auto slot = places.acquire(older ? SUPERSEDE_WAIT : std::chrono::milliseconds(0));
  if (!slot) {
    Json obj = error_object(places.limit() == 0
                                ? "Yayın dönüştürme bu sunucuda kapalı."
                                : "Şu anda dönüştürülebilecek en fazla yayın (" + std::to_string(places.limit()) +
                                      ") dönüştürülüyor. Başka bir dönüştürülen kanalı kapatıp yeniden dene.");
    obj["limit"] = places.limit();
    return send_json(obj, 503, "Conversions Busy");
  }

  // Every address of the source, sub-resources included, is built and opened like a
  // /proxy request: the same channel headers, address checks and client.
  auto opener = server_->opener();
  auto fetch = [this, opener, base = query](const std::string& address,
                                            const std::optional<transcode::ByteRange>& range) {
    QueryMap q = base;
    q["url"] = {address};
    auto r = relay::build_upstream_request(q, "GET", false, nullptr, server_->user_agent,
                                           [this](std::string_view u) { return server_->is_self_url(u); });
    if (!r) throw transcode::AddressRefused(address);
    if (range) {
      r->headers.emplace_back("Range", "bytes=" + std::to_string(range->start) + "-" +
                                           (range->end ? std::to_string(*range->end) : std::string()));
    }
    return opener->open(*r, server_->upstream_timeout);
  };
  auto conversion = std::make_shared<Conversion>(fetch);
  const std::shared_ptr<relay::UpstreamResponse> entry = std::make_shared<ConversionEntry>(conversion, url);
  {
    std::lock_guard<std::mutex> lock(server_->streams_lock);
    server_->streams[url] = entry;
  }
  struct Cleanup {
    TevkeServer& server;
    const std::string& url;
    const std::shared_ptr<relay::UpstreamResponse>& entry;
    ~Cleanup() {
      std::lock_guard<std::mutex> lock(server.streams_lock);
      auto it = server.streams.find(url);
      if (it != server.streams.end() && it->second == entry) server.streams.erase(it);
    }
  } cleanup{*server_, url, entry};
  http::PeerWatch watch(connection_ptr(), [conversion] { conversion->cancel(); });

  bool started = false;
  try {
    try {
      conversion->open(url);
    } catch (const relay::HttpStatusError& e) {
      if (!watch.gone()) relay_http_error(e);
      return;
    }
    conversion->run([&](std::string_view bytes) {
      if (started) return write(bytes);
      started = true;
      send_response(200);
      send_header("Content-Type", "video/mp2t");
      send_header("Cache-Control", "no-store");
      end_headers(bytes);
    });
  } catch (const transcode::AddressRefused&) {
    if (!started) send_json(error_object("Geçersiz adres."), 400, "Invalid URL");
  } catch (const relay::UpstreamError& e) {
    if (started || e.failure().cause == relay::UpstreamFailure::Cause::Closed || watch.gone()) return;
    const auto triple = relay::classify_error(e.failure());
    send_json(error_object(triple.message), triple.status, triple.reason);
  } catch (const transcode::NotMedia&) {
    send_json(error_object("Kaynak bir görüntü ya da ses yayını değil; dönüştürülemedi."), 415, "Not Media");
  } catch (const transcode::Cancelled&) {
    // Superseded, or the player left: nothing to say.
  } catch (const transcode::MediaError&) {
    if (!started && !conversion->cancelled())
      send_json(error_object("Yayın dönüştürülemedi: kaynağın biçimi çözülemedi."), 502, "Conversion Failed");
  } catch (const http::ClientGone&) {
    // The player went away while the stream was written.
  }
}

}  // namespace tevke
