// Guide reading and the table of guides held: decode, parse, index, report in Turkish.
#include "tevke/guide/guide_store.h"

#include "tevke/common/text.h"
#include "tevke/guide/xmltv_reader.h"
#include "tevke/relay/decoder.h"
#include "tevke/relay/failure.h"

#include <algorithm>

namespace tevke::guide {
namespace {

// A failed read is tried again after this long.
constexpr std::chrono::seconds RETRY_FAILED{60};

// "12.345": thousands marked with dots, as Turkish writes them.
std::string count_text(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in wherever a multiple of three digits is still to come: 12345 gets it before
    // index 2, with three left, giving "12.345". The test for i > 0 keeps "123" from starting with
    // a dot.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

bool looks_like_html(std::string_view start) {
  const std::string lower = ascii_lower(trim_ascii(start.substr(0, std::min<std::size_t>(start.size(), 256))));
  // rfind with position 0 is a starts-with test. The two find calls also catch a page whose tags
  // come after something else, such as a comment, within the first 256 bytes.
  return lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0 ||
         lower.find("<html") != std::string::npos || lower.find("<body") != std::string::npos;
}

}  // namespace

// `ok` and `partial` keep their false defaults, and the index is an empty one rather than null, so
// a caller can query a failed load like any other.
std::shared_ptr<const GuideLoad> failed_load(std::string url, std::string message) {
  auto load = std::make_shared<GuideLoad>();
  load->url = std::move(url);
  load->index = std::make_shared<const GuideIndex>();
  load->message = std::move(message);
  load->loaded_at = std::chrono::system_clock::now();
  return load;
}

// Each chunk read goes through the decoder, if there is one, then `consume`, the parser and the
// builder. The flags record why reading stopped; together they decide `complete`, and from that
// `ok`, `partial` and the message.
GuideLoad read_guide(relay::UpstreamResponse& response, std::string url, const GuideLimits& limits) {
  const auto began = std::chrono::steady_clock::now();
  GuideLoad load;
  load.url = std::move(url);
  // Declared before the parser built on it, so that it is destroyed after it.
  GuideIndexBuilder builder;
  XmltvReader parser(builder);
  std::unique_ptr<relay::BodyDecoder> decoder = relay::BodyDecoder::for_encoding(response.header("Content-Encoding"));

  std::unique_ptr<char[]> buf(new char[relay::CHUNK]);
  std::string start;  // the first decoded bytes, to tell an HTML page
  bool first = true;
  bool broken_coding = false;
  bool read_failed = false;
  bool too_large = false;
  bool parsing = true;
  // Hands decoded bytes to the parser; false once reading should stop.
  const auto consume = [&](std::string_view piece) {
    if (start.size() < 256) start.append(piece.substr(0, 256 - start.size()));
    load.bytes += piece.size();
    parsing = parser.feed(piece);
    // Checked after the piece is parsed, so a limit can be passed by up to one piece. Exactly
    // reaching a limit is still allowed.
    too_large = load.bytes > limits.max_body_bytes || builder.programme_count() > limits.max_programmes;
    return parsing && !too_large;
  };
  try {
    bool more = true;
    while (more) {
      const std::size_t n = response.read_some(buf.get(), relay::CHUNK);
      if (n == 0) break;
      const std::string_view in(buf.get(), n);
      // Only the first chunk is looked at, and only when the header named no decoder. The casts
      // matter where char is signed: 0x8B would otherwise compare as -117.
      if (first && !decoder && n >= 2 && static_cast<unsigned char>(in[0]) == 0x1F &&
          static_cast<unsigned char>(in[1]) == 0x8B)
        decoder = relay::BodyDecoder::gzip();
      first = false;
      if (!decoder) {
        more = consume(in);
        continue;
      }
      // Step by step: a body of any expansion ratio never stands decoded whole.
      try {
        decoder->push(in);
        while (more) {
          const std::string_view out = decoder->next();
          // Nothing more comes out of this input, so the outer loop reads the next chunk.
          if (out.empty()) break;
          more = consume(out);
        }
      } catch (const std::runtime_error&) {
        // Caught inside the loop so that what was already parsed is kept; clearing `more` ends
        // both loops.
        broken_coding = true;
        more = false;
      }
    }
    // Output still held by the decoder is parsed too, but only after a body that ran to its end: a
    // failed read jumps past this block.
    if (decoder && !broken_coding && !too_large && parsing) {
      std::string rest;
      decoder->finish(rest);
      consume(rest);
    }
  } catch (const relay::UpstreamError&) {
    read_failed = true;
  }
  response.close();
  // The parser is told of the document's end only if nothing went wrong before; a cut body never
  // gets that far.
  const bool complete = !broken_coding && !too_large && !read_failed && parsing && parser.finish();

  const std::size_t channels = builder.channel_count();
  load.index = std::make_shared<const GuideIndex>(builder.finish());
  const std::size_t programmes = load.index->programme_count();
  const std::string kept = count_text(programmes) + " program";
  load.loaded_at = std::chrono::system_clock::now();
  load.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // A complete guide is ok even with no programmes. A cut one needs at least one channel or
  // programme: three channels and no programmes is ok and partial, nothing at all is not ok.
  load.ok = parser.is_xmltv() && (complete || programmes > 0 || channels > 0);
  load.partial = !complete && load.ok;

  if (complete) return load;
  // The first matching cause gives the message, so the order counts. A broken compression that
  // yielded no bytes is not called empty but left to its own branch below.
  if (load.bytes == 0 && !broken_coding) {
    load.message = "Rehber boş geldi.";
  } else if (!parser.is_xmltv() && !parser.empty()) {
    load.message = looks_like_html(start) ? "Rehber adresi bir web sayfası döndürdü, XMLTV rehberi değil."
                                          : "Rehber XMLTV biçiminde değil (kök öğe <tv> olmalı).";
  } else if (!parser.unread_charset().empty()) {
    load.message = "Rehberin karakter kodlaması okunamıyor: " + parser.unread_charset() + ".";
  } else if (parser.empty() && !parser.error().empty()) {
    load.message = looks_like_html(start) ? "Rehber adresi bir web sayfası döndürdü, XMLTV rehberi değil."
                                          : "Rehber XML değil; okunamadı.";
  } else if (too_large) {
    load.message = "Rehber çok büyük; ilk " + kept + " kullanılıyor.";
  } else if (broken_coding) {
    load.message = "Rehberin sıkıştırması bozuk; okunabilen " + kept + " kullanılıyor.";
  } else if (read_failed || parser.cut_off()) {
    load.message = "Rehber yarıda kesildi; okunabilen " + kept + " kullanılıyor.";
  } else {
    load.message = "Rehberde bozuk XML var (" + parser.error() + "); öncesindeki " + kept + " kullanılıyor.";
  }
  if (!load.ok && load.message.empty()) load.message = "Rehber okunamadı.";
  return load;
}

// At least one slot is kept; with none, every guide would be evicted as soon as it was read.
GuideStore::GuideStore(std::chrono::seconds refresh_after, std::size_t max_guides, GuideLimits limits)
    : refresh_after_(refresh_after), max_guides_(std::max<std::size_t>(max_guides, 1)), limits_(limits) {}

// Called without the lock, so a slow source holds up only those asking for the same address.
std::shared_ptr<const GuideLoad> GuideStore::fetch(const relay::UpstreamRequest& request, const Open& open) const {
  auto failed = [&](std::string message) { return failed_load(request.url, std::move(message)); };
  std::shared_ptr<relay::UpstreamResponse> response;
  try {
    response = open(request);
  } catch (const relay::HttpStatusError& e) {
    const int code = e.response()->status();
    e.response()->close();
    return failed("Rehber alınamadı: " + relay::http_error_message(code));
  } catch (const relay::UpstreamError& e) {
    return failed("Rehber alınamadı: " + relay::classify_error(e.failure()).message);
  }
  return std::make_shared<const GuideLoad>(read_guide(*response, request.url, limits_));
}

std::shared_ptr<const GuideLoad> GuideStore::get(const relay::UpstreamRequest& request, const Open& open,
                                                 bool refresh) {
  std::unique_lock<std::mutex> lock(lock_);
  // Looked up again after every wait: another thread's eviction may have removed it.
  done_.wait(lock, [&] { return !slots_[request.url].loading; });
  Slot& slot = slots_[request.url];
  slot.used = std::chrono::steady_clock::now();
  if (slot.load) {
    const auto age = std::chrono::steady_clock::now() - slot.loaded;
    // A good load is reused until `refresh_after_`, a failed one for a minute: at 59 seconds the
    // failure is returned again, at 60 the address is read anew.
    const bool stale = age >= (slot.load->ok ? std::chrono::steady_clock::duration(refresh_after_)
                                             : std::chrono::steady_clock::duration(RETRY_FAILED));
    if (!refresh && !stale) return slot.load;
  }
  // Set before unlocking: it makes others asking for this address wait, and keeps eviction and
  // clear() from removing the slot.
  slot.loading = true;
  lock.unlock();
  std::shared_ptr<const GuideLoad> load;
  try {
    load = fetch(request, open);
  } catch (...) {
    lock.lock();
    // Without this reset and the wake-up, those waiting for the address would wait for good.
    slots_[request.url].loading = false;
    done_.notify_all();
    throw;
  }
  lock.lock();
  Slot& after = slots_[request.url];  // loading slots are never evicted
  after.loading = false;
  after.load = load;
  after.loaded = std::chrono::steady_clock::now();
  // Runs once `loading` is cleared, so this slot can be chosen too; the caller still gets its
  // guide through the local `load`.
  evict_locked();
  // Waiters for all addresses share one condition, so waking a single thread might pick one whose
  // address is still loading.
  done_.notify_all();
  return load;
}

// The caller must hold `lock_`.
void GuideStore::evict_locked() {
  while (slots_.size() > max_guides_) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.loading) continue;
      if (oldest == slots_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    // Every slot is being read, so the table stays over its bound for now; each read that succeeds
    // calls this again.
    if (oldest == slots_.end()) return;
    slots_.erase(oldest);
  }
}

void GuideStore::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    // The reading thread will come back to this slot to store its load and clear the flag, so it
    // stays.
    if (it->second.loading) {
      ++it;
    } else {
      it = slots_.erase(it);
    }
  }
}

}  // namespace tevke::guide
