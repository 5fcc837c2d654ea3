// The /transcode route: the relay's conversion. It shares /proxy's query, guards, failure
// replies and stream registry (a newer GET for the address stops the older stream,
// either way), holds one of the server's conversion places, and stops the conversion
// the moment the player leaves. The conversion itself is tevke/transcode.
#include "tevke/app/transcode_route.h"

#include "tevke/app/proxy_route.h"
#include "tevke/http/peer_watch.h"
#include "tevke/relay/failure.h"
#include "tevke/relay/stream_registry.h"
#include "tevke/transcode/conversion.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tevke::app {
namespace {

using transcode::Conversion;

// A conversion that was cut (superseded, or its player left) ends within moments; a new
// request waits this long for a place before it is refused.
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

// The stream's form from the query's "to": MPEG-TS (none, or "ts"), or fragmented MP4
// for a film ("mp4"); none for anything else.
std::optional<transcode::Container> container_of(const QueryMap& query) {
  const auto found = query.find("to");
  const std::string to = found == query.end() || found->second.empty() ? "" : found->second.front();
  if (to.empty() || to == "ts") return transcode::Container::MpegTs;
  if (to == "mp4") return transcode::Container::FragmentedMp4;
  return std::nullopt;
}

// Seconds from the query's "start" (0 when absent); none when it is not a number of
// seconds, at most a year.
std::optional<double> start_of(const QueryMap& query) {
  const auto found = query.find("start");
  if (found == query.end() || found->second.empty() || found->second.front().empty()) return 0.0;
  const std::string& text = found->second.front();
  if (text.size() > 20 || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !(seconds >= 0) || seconds > 366.0 * 24 * 3600) return std::nullopt;
  return seconds;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

void serve_transcode(http::Exchange& ex, const RequestContext& ctx, const QueryMap& query, PlayerServer& server,
                     bool head) {
  if (!server.upstream_request(query, "GET", false, nullptr, ctx.remote)) {
    return ex.reply_json(error_object("Geçersiz adres."), 400, "Invalid URL");
  }
  const auto container = container_of(query);
  const auto start = start_of(query);
  if (!container) return ex.reply_json(error_object("Geçersiz dönüştürme biçimi."), 400, "Invalid Form");
  if (!start) return ex.reply_json(error_object("Geçersiz başlangıç zamanı."), 400, "Invalid Start");
  const bool film = *container == transcode::Container::FragmentedMp4;
  const char* type = film ? "video/mp4" : "video/mp2t";
  const std::string& url = first_value(query, "url");
  if (head) {
    ex.start_reply(200);
    ex.add_header("Content-Type", type);
    ex.add_header("Cache-Control", "no-store");
    return ex.end_headers();
  }

  // Every address of the source, sub-resources included, is built and opened like a
  // /proxy request: the same channel headers, address checks, client and time-outs.
  auto client = server.upstream_client();
  auto fetch = [&server, client, ctx, base = query](const std::string& address,
                                                   const std::optional<transcode::ByteRange>& range) {
    QueryMap q = base;
    q["url"] = {address};
    auto r = server.upstream_request(q, "GET", false, nullptr, ctx.remote);
    if (!r) throw transcode::AddressRefused(address);
    if (range) {
      r->headers.emplace_back("Range", "bytes=" + std::to_string(range->start) + "-" +
                                           (range->end ? std::to_string(*range->end) : std::string()));
    }
    return client->open(*r, ctx.upstream());
  };
  transcode::ConversionSettings settings;
  settings.container = *container;
  auto conversion = std::make_shared<Conversion>(fetch, settings);
  const std::shared_ptr<relay::UpstreamResponse> entry = std::make_shared<ConversionEntry>(conversion, url);

  // A newer GET for an address supersedes the stream relaying it, /proxy or /transcode;
  // the place of a conversion that was cut frees within moments.
  relay::StreamRegistry& streams = server.streams();
  streams.take_over(url, [&] { return entry; });
  struct Release {
    relay::StreamRegistry& streams;
    const std::string& url;
    const std::shared_ptr<relay::UpstreamResponse>& entry;
    ~Release() { streams.release(url, entry); }
  } release{streams, url, entry};

  auto& places = server.conversions();
  auto slot = places.acquire(SUPERSEDE_WAIT);
  if (!slot) {
    Json obj = error_object(places.limit() == 0
                                ? "Yayın dönüştürme bu sunucuda kapalı."
                                : "Şu anda dönüştürülebilecek en fazla yayın (" + std::to_string(places.limit()) +
                                      ") dönüştürülüyor. Başka bir dönüştürülen kanalı kapatıp yeniden dene.");
    obj["limit"] = places.limit();
    return ex.reply_json(obj, 503, "Conversions Busy");
  }

  http::PeerWatch watch(ex.connection_ptr(), [conversion] { conversion->cancel(); });
  bool started = false;
  try {
    try {
      conversion->open(url, *start);
    } catch (const relay::HttpStatusError& e) {
      if (!watch.gone()) relay_http_error(ex, e);
      return;
    }
    conversion->run([&](std::string_view bytes) {
      if (started) return ex.write(bytes);
      started = true;
      ex.start_reply(200);
      ex.add_header("Content-Type", type);
      ex.add_header("Cache-Control", "no-store");
      if (film) {
        // what the player's MediaSource needs before the first byte: the film's length
        // and the codecs of its buffer
        if (const auto length = conversion->duration()) ex.add_header("X-Tevke-Duration", seconds_text(*length));
        ex.add_header("X-Tevke-Codecs", conversion->codecs());
      }
      ex.end_headers(bytes);
    });
  } catch (const transcode::AddressRefused&) {
    if (!started) ex.reply_json(error_object("Geçersiz adres."), 400, "Invalid URL");
  } catch (const relay::UpstreamError& e) {
    if (started || e.failure().cause == relay::UpstreamFailure::Cause::Closed || watch.gone()) return;
    const auto triple = relay::classify_error(e.failure());
    ex.reply_json(error_object(triple.message), triple.status, triple.reason);
  } catch (const transcode::NotMedia&) {
    ex.reply_json(error_object("Kaynak bir görüntü ya da ses yayını değil; dönüştürülemedi."), 415, "Not Media");
  } catch (const transcode::Cancelled&) {
    // Superseded, or the player left: nothing to say.
  } catch (const transcode::MediaError&) {
    if (!started && !conversion->cancelled())
      ex.reply_json(error_object("Yayın dönüştürülemedi: kaynağın biçimi çözülemedi."), 502, "Conversion Failed");
  } catch (const http::ClientGone&) {
    // The player went away while the stream was written.
  }
}

}  // namespace tevke::app
