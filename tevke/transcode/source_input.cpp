// The AVIOContext over an upstream response and the callbacks through which an HLS
// input opens its variants, segments, keys and init sections.
#include "tevke/transcode/source_input.h"

#include "tevke/common/text.h"
#include "tevke/transcode/av_handles.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace tevke::transcode {
namespace {

// FFmpeg's read buffer of one input.
constexpr int BUFFER_SIZE = 65536;

// FFmpeg's option code reaches the field by its byte offset, so this entry has to keep matching
// InputOpaque's layout.
const AVOption INPUT_OPTIONS[] = {
    {"location", "the address after redirects", offsetof(InputOpaque, location), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass INPUT_CLASS = [] {
  AVClass c{};
  c.class_name = "tevke source";
  c.item_name = av_default_item_name;
  c.option = INPUT_OPTIONS;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}();

// The class of our AVIOContexts (avio_alloc_context leaves theirs unset): no options of
// its own, the input's opaque as its one child, so that asking the context for
// "location" finds the input's.
void* avio_child(void* obj, void* prev) { return prev ? nullptr : static_cast<AVIOContext*>(obj)->opaque; }

// FFmpeg calls this until it returns null. The first call finds *iter empty, stores INPUT_CLASS
// there and returns it; the second sees it set, returns null and empties *iter again.
const AVClass* avio_child_class(void** iter) {
  const AVClass* c = *iter ? nullptr : &INPUT_CLASS;
  *iter = const_cast<AVClass*>(c);
  return c;
}

const AVOption NO_OPTIONS[] = {{nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr}};

const AVClass AVIO_CLASS = [] {
  AVClass c{};
  c.class_name = "AVIOContext";
  c.item_name = av_default_item_name;
  c.option = NO_OPTIONS;
  c.version = LIBAVUTIL_VERSION_INT;
  c.child_next = avio_child;
  c.child_class_iterate = avio_child_class;
  return c;
}();

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// A value counts only when the whole text is a number from zero up: "500" gives 500, while a
// missing key, "", "12x" and "-1" give nullopt.
std::optional<std::int64_t> dict_number(AVDictionary* options, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(options, key, nullptr, 0);
  if (!e || !e->value || !*e->value) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(e->value, &end, 10);
  if (*end != '\0' || v < 0) return std::nullopt;
  return v;
}

std::string dict_text(AVDictionary* options, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(options, key, nullptr, 0);
  return e && e->value ? e->value : "";
}

// The whole size a response announces: Content-Length of a 200, the total of a 206's
// Content-Range; -1 when unknown.
std::int64_t announced_size(const relay::UpstreamResponse& response) {
  long long n = 0;
  if (response.status() == 200) {
    return parse_whole_number(response.header("Content-Length"), n) ? n : -1;
  }
  // A 206's own Content-Length is the length of the part, so the total has to come from
  // Content-Range: "bytes 0-499/1234" gives 1234, and a total given as "*" gives -1.
  const std::string range = response.header("Content-Range");
  const auto slash = range.rfind('/');
  if (response.status() == 206 && slash != std::string::npos && parse_whole_number(range.substr(slash + 1), n)) return n;
  return -1;
}

// The callers are C code, which no exception may cross, so a failed open is reported as an AVERROR
// code. On failure *pb is left as it was.
int io_open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  auto* source = static_cast<Source*>(s->opaque);
  if (!source || !url || (flags & AVIO_FLAG_WRITE)) return AVERROR(EPERM);
  std::string_view address = url;
  AVDictionary* opts = options ? *options : nullptr;
  std::optional<AesCbcDecryptor> aes;
  // An AES-128 segment: FFmpeg names it "crypto+<address>" with the key and the IV as
  // options; the decryption is ours, the address is fetched like any other.
  if (starts_with_nocase(address, "crypto+")) {
    address.remove_prefix(7);
    try {
      aes = AesCbcDecryptor::from_hex(dict_text(opts, "key"), dict_text(opts, "iv"));
    } catch (const std::exception&) {
      return AVERROR(ENOMEM);
    }
    if (!aes) return AVERROR(EINVAL);
  }
  std::optional<ByteRange> range;
  if (const auto offset = dict_number(opts, "offset")) {
    range = ByteRange{*offset, std::nullopt};
    // end_offset is the first byte after the part, while ByteRange includes its end: offset 1000
    // with end_offset 1500 asks for bytes 1000 to 1499. An end_offset not above the offset leaves
    // the range open-ended.
    if (const auto end = dict_number(opts, "end_offset"); end && *end > *offset) range->end = *end - 1;
  }
  try {
    // Everything else, "file:", "data:" and every other scheme included, meets the
    // fetcher's address check and is refused there.
    auto input = std::make_unique<SourceInput>(*source, std::string(address), range, std::move(aes), false);
    *pb = input.release()->avio();
    return 0;
  } catch (...) {
    // The source kept the failure.
    return source->cancelled() ? AVERROR_EXIT : AVERROR(EIO);
  }
}

int io_close2(AVFormatContext*, AVIOContext* pb) {
  delete SourceInput::of(pb);
  return 0;
}

int interrupted(void* opaque) { return static_cast<const Source*>(opaque)->cancelled() ? 1 : 0; }

}  // namespace

// opaque_ holds this object's address, so the input has to stay where it was made for as long as
// the context lives.
SourceInput::SourceInput(Source& source, std::string url, const std::optional<ByteRange>& range,
                         std::optional<AesCbcDecryptor> aes, bool seekable_if_possible)
    : source_(source), url_(std::move(url)), opaque_{&INPUT_CLASS, nullptr, this}, aes_(std::move(aes)) {
  response_ = source_.open(url_, range);
  try {
    const std::string location = response_->url().empty() ? url_ : response_->url();
    opaque_.location = av_strdup(location.c_str());
    size_ = announced_size(*response_);
    // Decrypted inputs are never seekable, because the decryptor works through the stream in order
    // and seek_to() does not restart it.
    const bool seekable = seekable_if_possible && !aes_ && size_ > 0 &&
                          ascii_lower(response_->header("Accept-Ranges")) == "bytes";
    auto* buffer = static_cast<unsigned char*>(av_malloc(BUFFER_SIZE));
    if (buffer) {
      avio_ = avio_alloc_context(buffer, BUFFER_SIZE, 0, &opaque_, &SourceInput::read_packet, nullptr,
                                 seekable ? &SourceInput::seek : nullptr);
      if (!avio_) av_free(buffer);
    }
    if (!opaque_.location || !avio_) throw MediaError("input", AVERROR(ENOMEM));
    avio_->av_class = &AVIO_CLASS;
    avio_->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
  } catch (...) {
    close_response();
    av_freep(&opaque_.location);
    throw;
  }
}

SourceInput::~SourceInput() {
  if (avio_) {
    // The buffer is freed through the context, since FFmpeg may have put another in place of the
    // one allocated; avio_context_free does not free it.
    av_freep(&avio_->buffer);
    avio_context_free(&avio_);
  }
  close_response();
  av_freep(&opaque_.location);
}

// The read callback's address marks a context as ours. It is compared before opaque is cast,
// because another context's opaque would point to something else.
SourceInput* SourceInput::of(AVIOContext* avio) {
  if (!avio || avio->read_packet != &SourceInput::read_packet || !avio->opaque) return nullptr;
  return static_cast<InputOpaque*>(avio->opaque)->input;
}

void SourceInput::close_response() noexcept {
  if (!response_) return;
  // The source lets go first, so that a later cancel() does not reach a response already closed.
  source_.release(response_);
  response_->close();
  response_.reset();
}

int SourceInput::read_packet(void* opaque, std::uint8_t* buf, int size) {
  return static_cast<InputOpaque*>(opaque)->input->read(buf, size);
}

// Plain inputs are read straight into FFmpeg's buffer; encrypted ones pass through the decryptor
// into plain_ and are handed out from there. The loop goes on when a chunk yields no plain bytes,
// since 0 is no valid result for FFmpeg. With 65000 bytes in plain_ and a size of 32768, one call
// returns 32768 and the next 32232.
int SourceInput::read(std::uint8_t* buf, int size) {
  if (size <= 0) return 0;
  std::string raw;
  while (true) {
    if (source_.cancelled()) return AVERROR_EXIT;
    if (plain_pos_ < plain_.size()) {
      const std::size_t n = std::min(plain_.size() - plain_pos_, static_cast<std::size_t>(size));
      std::memcpy(buf, plain_.data() + plain_pos_, n);
      plain_pos_ += n;
      position_ += static_cast<std::int64_t>(n);
      return static_cast<int>(n);
    }
    if (ended_ || !response_) return AVERROR_EOF;
    std::size_t n = 0;
    try {
      if (!aes_) {
        n = response_->read_some(reinterpret_cast<char*>(buf), static_cast<std::size_t>(size));
      } else {
        raw.resize(relay::CHUNK);
        n = response_->read_some(raw.data(), raw.size());
      }
    } catch (...) {
      source_.record_read_failure(std::current_exception());
      return source_.cancelled() ? AVERROR_EXIT : AVERROR(EIO);
    }
    // A read cut by cancel() must not pass for the end of the resource.
    if (source_.cancelled()) return AVERROR_EXIT;
    if (!aes_) {
      if (n == 0) {
        ended_ = true;
        return AVERROR_EOF;
      }
      position_ += static_cast<std::int64_t>(n);
      return static_cast<int>(n);
    }
    plain_.clear();
    plain_pos_ = 0;
    if (n == 0) {
      // With ended_ set, no further read reaches the response. When finish() succeeds, the loop
      // first hands out what it left in plain_, and only then returns AVERROR_EOF.
      ended_ = true;
      if (!aes_->finish(plain_)) return AVERROR_INVALIDDATA;
    } else {
      aes_->feed(std::string_view(raw.data(), n), plain_);
    }
  }
}

std::int64_t SourceInput::seek(void* opaque, std::int64_t offset, int whence) {
  SourceInput& self = *static_cast<InputOpaque*>(opaque)->input;
  whence &= ~AVSEEK_FORCE;
  // AVSEEK_SIZE only asks for the size and moves nothing. For the real moves, with size_ 1000 and
  // position_ 200, SEEK_CUR +50 gives 250 and SEEK_END -100 gives 900.
  if (whence == AVSEEK_SIZE) return self.size_ >= 0 ? self.size_ : AVERROR(ENOSYS);
  std::int64_t target = offset;
  if (whence == SEEK_CUR) target = self.position_ + offset;
  if (whence == SEEK_END) target = self.size_ + offset;
  return self.seek_to(target);
}

// Moves by asking for the resource again from target on. The new response is opened and checked
// before the old one is closed, so a failed seek leaves response_ and position_ as they were.
std::int64_t SourceInput::seek_to(std::int64_t target) {
  if (target == position_ && !ended_) return target;
  if (target < 0 || target > size_) return AVERROR(EINVAL);
  if (source_.cancelled()) return AVERROR_EXIT;
  std::shared_ptr<relay::UpstreamResponse> next;
  try {
    next = source_.open(url_, ByteRange{target, std::nullopt});
  } catch (...) {
    return source_.cancelled() ? AVERROR_EXIT : AVERROR(EIO);
  }
  // Only a 206 can start at target; a plain 200 starts at byte 0, which is right just for a target
  // of 0.
  if (target > 0 && next->status() != 206) {
    source_.release(next);
    next->close();
    return AVERROR(ESPIPE);
  }
  close_response();
  response_ = std::move(next);
  position_ = target;
  ended_ = false;
  plain_.clear();
  plain_pos_ = 0;
  return target;
}

// The source is stored twice because the callbacks find it differently: io_open through the
// context's opaque, interrupted() through the argument FFmpeg passes it.
void install_source_io(AVFormatContext* ctx, Source& source) {
  ctx->opaque = &source;
  ctx->io_open = &io_open;
  ctx->io_close2 = &io_close2;
  ctx->interrupt_callback.callback = &interrupted;
  ctx->interrupt_callback.opaque = &source;
}

}  // namespace tevke::transcode
