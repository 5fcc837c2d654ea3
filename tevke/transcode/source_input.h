// FFmpeg's inputs over Tevke's upstream client: an AVIOContext that reads one upstream
// response (the main input, or whatever an HLS input opens), and the format context's
// io_open/io_close2 callbacks, which open every sub-resource through the same Source.
// FFmpeg's own protocols never run: an address that is neither "http"/"https" nor an
// AES-128 "crypto+" wrapper of one is refused like any other refused address.
#pragma once

#include "tevke/transcode/aes_cbc_decryptor.h"
#include "tevke/transcode/source.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tevke::transcode {

// Every input's opaque pointer: an AVOptions object (it begins with its AVClass) that
// our AVIOContexts name as their child. Its one option, "location", tells the HLS
// demuxer the address after redirects, the base of the playlist's relative references.
struct InputOpaque {
  const AVClass* av_class;
  char* location;  // av_strdup'ed; freed with the input
  class SourceInput* input;
};

// One input. Owned by whoever opened it: the conversion for the main input, FFmpeg
// (through io_close2) for sub-resources. One thread.
class SourceInput {
 public:
  // Opens `url` through the source (throws what Source::open throws) and builds the
  // AVIOContext. `seekable_if_possible`: a response that announces its size and
  // byte ranges may be seeked by asking again with Range.
  SourceInput(Source& source, std::string url, const std::optional<ByteRange>& range,
              std::optional<AesCbcDecryptor> aes, bool seekable_if_possible);
  ~SourceInput();
  SourceInput(const SourceInput&) = delete;
  SourceInput& operator=(const SourceInput&) = delete;

  AVIOContext* avio() const { return avio_; }
  // The input that owns `avio` (one of ours), or null.
  static SourceInput* of(AVIOContext* avio);

 private:
  static int read_packet(void* opaque, std::uint8_t* buf, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  int read(std::uint8_t* buf, int size);
  std::int64_t seek_to(std::int64_t target);
  void close_response() noexcept;

  Source& source_;
  const std::string url_;
  InputOpaque opaque_;
  std::shared_ptr<relay::UpstreamResponse> response_;
  std::optional<AesCbcDecryptor> aes_;
  std::string plain_;  // decrypted bytes not yet handed out
  std::size_t plain_pos_ = 0;
  bool ended_ = false;
  std::int64_t position_ = 0;
  std::int64_t size_ = -1;  // the whole resource's size when known
  AVIOContext* avio_ = nullptr;
};

// Installs the callbacks on a format context (before avformat_open_input): io_open
// opens through `source`, io_close2 frees what io_open made, the interrupt callback
// reports the source's cancellation. `source` must outlive the context.
void install_source_io(AVFormatContext* ctx, Source& source);

}  // namespace tevke::transcode
