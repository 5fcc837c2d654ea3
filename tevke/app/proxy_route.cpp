// The /proxy route: streams a source to the player (playlists rewritten, bodies decoded,
// types corrected, older streams of the same address cut). The upstream client owns the
// transfer; this route owns the reply.
#include "tevke/app/proxy_route.h"

#include "tevke/common/text.h"
#include "tevke/common/utf8.h"
#include "tevke/relay/decoder.h"
#include "tevke/relay/failure.h"
#include "tevke/relay/hls_rewrite.h"
#include "tevke/relay/kind.h"
#include "tevke/relay/stream_registry.h"
#include "tevke/relay/upstream_request.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tevke::app {
namespace {

using relay::CHUNK;
using relay::UpstreamError;
using relay::UpstreamFailure;
using relay::UpstreamResponse;

// The size at which gathering a playlist stops.
constexpr std::size_t PLAYLIST_LIMIT = 16777216;
// Bytes gathered before the playlist decision.
constexpr std::size_t FIRST_BYTES = 64;
// Bytes of an error body read and dropped before the error is relayed.
constexpr std::size_t DRAIN_LIMIT = 2048;

// The upstream headers that may reach the player, in this order.
constexpr const char* PASS_HEADERS[] = {"Content-Type", "Content-Length", "Content-Range",
                                        "Accept-Ranges", "Last-Modified", "ETag"};

Json error_object(std::string_view message) {
  Json obj;
  obj["error"] = message;
  return obj;
}

// A reset or abort of the upstream connection, or a read of a response that was cut:
// like a player that went away, this ends a stream without a report.
bool upstream_went_away(const UpstreamFailure& f) {
  if (f.cause == UpstreamFailure::Cause::Closed) return true;
  return f.os_errno == ECONNRESET || f.os_errno == ECONNABORTED || f.os_errno == EPIPE;
}

// The body as the player gets it, piece by piece: each upstream read as it came or,
// with a decoder, its output in bounded steps, so that a read that expands a
// thousandfold is never held whole.
class BodyPieces {
 public:
  BodyPieces(UpstreamResponse& response, std::unique_ptr<relay::BodyDecoder> decoder, bool sniff_gzip)
      : response_(response), decoder_(std::move(decoder)), sniff_gzip_(sniff_gzip), buf_(new char[CHUNK]) {}

  // The next piece; empty at the end of the body, the decoder's remaining output having
  // come before it. Throws what reading and decoding throw.
  std::string_view next() {
    while (true) {
      if (decoder_) {
        const std::string_view piece = decoder_->next();
        if (!piece.empty()) return piece;
      }
      if (ended_) return {};
      if (!buf_) buf_.reset(new char[CHUNK]);
      const std::size_t n = response_.read_some(buf_.get(), CHUNK);
      if (n == 0) {
        ended_ = true;
        if (!decoder_) return {};
        rest_.clear();
        decoder_->finish(rest_);
        return rest_;
      }
      // An unannounced gzip body, recognised by its first bytes when the player asks.
      if (first_read_ && !decoder_ && sniff_gzip_ && n >= 2 && static_cast<unsigned char>(buf_[0]) == 0x1F &&
          static_cast<unsigned char>(buf_[1]) == 0x8B) {
        decoder_ = relay::BodyDecoder::gzip();
      }
      first_read_ = false;
      if (!decoder_) return {buf_.get(), n};
      decoder_->push(std::string_view(buf_.get(), n));
    }
  }
  bool decoding() const { return decoder_ != nullptr; }
  // Gives the read buffer back while the body goes another way; the next read makes a
  // new one.
  void release_buffer() { buf_.reset(); }

 private:
  UpstreamResponse& response_;
  std::unique_ptr<relay::BodyDecoder> decoder_;
  const bool sniff_gzip_;
  std::unique_ptr<char[]> buf_;
  std::string rest_;  // the decoder's last output
  bool first_read_ = true;
  bool ended_ = false;
};

// The rest of the body through a kernel pipe: each read moves what the source has sent
// into the pipe, and from there to the player at once. A read takes what has arrived,
// up to one read's worth; once a read comes back full (a source that sends faster than
// the player takes), the pipe grows so that one read can take up to 1 MiB: the bytes
// still go on as soon as they are there, with a sixteenth of the system calls. False,
// with nothing read, when the body cannot go this way.
bool relay_without_copy(UpstreamResponse& response, BodyPieces& pieces, http::Exchange& ex) {
  constexpr std::size_t kLargeRead = 1u << 20;
  std::optional<KernelPipe> pipe = KernelPipe::open();
  if (!pipe) return false;
  const NoBrokenPipeSignal no_signal;
  std::size_t want = CHUNK;
  bool grown = false;
  for (bool first = true;; first = false) {
    const std::optional<std::size_t> n = response.read_into(*pipe, want);
    if (!n) {
      if (first) return false;
      throw std::logic_error("a body that moved through a pipe must go on through it");
    }
    if (*n == 0) return true;
    if (first) pieces.release_buffer();  // a live stream would hold it to its end
    // The pipe's room is counted in pieces as well as bytes: sixteen pieces of what the
    // network brought can fill it short of 64 KiB. So a read that came back at least
    // half full while more was waiting means the same as a full one.
    const bool ahead = !grown && (*n == want || (*n >= want / 2 && response.waiting() > 0));
    ex.write_from(*pipe, *n);
    if (ahead) {
      grown = true;
      want = std::max(want, std::min(pipe->grow(kLargeRead), kLargeRead));
    }
  }
}

}  // namespace

void relay_http_error(http::Exchange& ex, const relay::HttpStatusError& error) {
  UpstreamResponse& response = *error.response();
  const int code = relay::relayed_status(response.status());
  // Taken before the release below, which drops the response's head.
  const std::string reason = relay::clean_reason(response.reason());
  try {
    char buf[DRAIN_LIMIT];
    std::size_t drained = 0;
    while (drained < DRAIN_LIMIT) {
      const std::size_t n = response.read_some(buf, DRAIN_LIMIT - drained);
      if (n == 0) break;
      drained += n;
    }
  } catch (const std::exception&) {
    // The source closed or stalled; the error is relayed all the same.
  }
  response.close();
  Json obj;
  obj["error"] = relay::http_error_message(code);
  obj["status"] = code;
  ex.reply_json(obj, code, reason);
}

void serve_proxy(http::Exchange& ex, const RequestContext& ctx, const QueryMap& query, PlayerServer& server,
                 bool head) {
  const auto request = server.upstream_request(query, head ? "HEAD" : "GET", true, ex.head().find("Range"), ctx.remote);
  if (!request) return ex.reply_json(error_object("Geçersiz adres."), 400, "Invalid URL");
  const std::string& url = first_value(query, "url");
  const bool raw_mode = first_value(query, "mode") == "raw";
  const bool sniff_gzip = first_value(query, "gunzip") == "1";

  // A GET takes the address over: an older stream of it is cut before the source is
  // asked again. A HEAD cuts nothing and is not registered.
  relay::StreamRegistry& streams = server.streams();
  const auto open = [&] { return server.upstream_client()->open(*request, ctx.upstream()); };
  std::shared_ptr<UpstreamResponse> response;
  try {
    response = head ? open() : streams.take_over(url, open);
  } catch (const relay::HttpStatusError& e) {
    return relay_http_error(ex, e);
  } catch (const UpstreamError& e) {
    const auto triple = relay::classify_error(e.failure());
    return ex.reply_json(error_object(triple.message), triple.status, triple.reason);
  }

  // Cleanup, whatever happens: the registry entry goes if it is still ours, then the
  // upstream response is closed.
  struct Cleanup {
    relay::StreamRegistry& streams;
    const std::string& url;
    const std::shared_ptr<UpstreamResponse>& response;
    bool head;
    ~Cleanup() {
      if (!head) streams.release(url, response);
      response->close();
    }
  } cleanup{streams, url, response, head};
  const auto still_ours = [&] { return !head && streams.holds(url, response); };

  try {
    const int status = response->status();
    const std::string final_url = response->url().empty() ? url : response->url();
    const std::string ctype = response->header("Content-Type");
    std::unique_ptr<relay::BodyDecoder> decoder = relay::BodyDecoder::for_encoding(response->header("Content-Encoding"));

    if (head) {
      ex.start_reply(status);
      for (const char* name : PASS_HEADERS) {
        const std::string value = response->header(name);
        if (value.empty() || (decoder && std::string_view(name) == "Content-Length")) continue;
        ex.add_header(name, value);
      }
      ex.end_headers();
      return;
    }

    BodyPieces pieces(*response, std::move(decoder), sniff_gzip);
    std::string first;
    while (first.size() < FIRST_BYTES) {
      const std::string_view piece = pieces.next();
      if (piece.empty()) break;
      first.append(piece);
    }

    if (!raw_mode && relay::looks_like_m3u(first)) {
      std::string body = std::move(first);
      // A length announced by the source (when nothing is decoded) sizes the buffer once.
      long long announced = 0;
      if (!pieces.decoding() && parse_whole_number(response->header("Content-Length"), announced) && announced > 0)
        body.reserve(static_cast<std::size_t>(std::min<long long>(announced, PLAYLIST_LIMIT)) + CHUNK);
      while (body.size() < PLAYLIST_LIMIT) {
        const std::string_view piece = pieces.next();
        if (piece.empty()) break;
        body.append(piece);
      }
      make_utf8_valid(body);
      // Rewritten in pieces straight to the player: the rewritten text of a long
      // playlist is about twice its size, and fresh memory of that size costs more than
      // the counting pass that gives its length first.
      const std::string suffix = relay::passthrough_query(query);
      const relay::PlaylistRewrite playlist(body, final_url, suffix);
      ex.start_sized_reply(200, playlist.size(), "application/vnd.apple.mpegurl");
      bool head_sent = false;
      playlist.write([&](std::string_view piece) {
        if (std::exchange(head_sent, true)) {
          ex.write(piece);
        } else {
          ex.end_headers(piece);
        }
      });
      if (!head_sent) ex.end_headers();
      return;
    }

    // Media: the source's status, the headers that may pass, a corrected type.
    const auto guess = relay::ext_type_guess(final_url);
    ex.start_reply(status);
    for (const char* name_text : PASS_HEADERS) {
      const std::string_view name = name_text;
      std::string value = response->header(name);
      if (value.empty()) continue;
      if (pieces.decoding() && (name == "Content-Length" || name == "Content-Range" || name == "Accept-Ranges"))
        continue;
      if (name == "Content-Type" && guess) {
        const std::string lower = ascii_lower(value);
        if (lower.rfind("video/", 0) != 0 && lower.rfind("audio/", 0) != 0 && lower.find("mpegurl") == std::string::npos)
          value = std::string(*guess);
      }
      ex.add_header(name, value);
    }
    if (ctype.empty() && guess) ex.add_header("Content-Type", *guess);
    ex.add_header("Cache-Control", "no-store");
    ex.end_headers(first);
    // The first read may have been a whole one; a live stream would hold it to its end.
    std::string().swap(first);

    // The body: every read (or step of its decoded output) goes to the player at once.
    // A body with nothing to decode that the client reads from its connection itself
    // moves from socket to socket through a kernel pipe, never copied through here.
    if (!pieces.decoding() && relay_without_copy(*response, pieces, ex)) return;
    for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) ex.write(piece);
  } catch (const UpstreamError& e) {
    // A read that timed out, and any upstream failure of a stream that is no longer
    // ours (cut by a newer request) or of a HEAD, end the reply where it is.
    if (e.failure().cause == UpstreamFailure::Cause::Timeout || !still_ours()) return;
    if (upstream_went_away(e.failure())) return;
    throw;
  } catch (const http::ClientGone&) {
    return;  // the player went away
  }
}

}  // namespace tevke::app
