// The conversion's course: open the source through our own inputs, choose the best
// video and audio stream, copy or encode each, mux into MPEG-TS, stop on cancel.
#include "tevke/transcode/conversion.h"

#include "tevke/transcode/audio_encode_path.h"
#include "tevke/transcode/codec_name.h"
#include "tevke/transcode/input_timeline.h"
#include "tevke/transcode/source_input.h"
#include "tevke/transcode/stream_path.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace tevke::transcode {
namespace {

// FFmpeg writes its notes to standard error; the server keeps it quiet unless
// TEVKE_AV_LOG names a level (e.g. 32 for notes, 48 for debugging).
void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* level = std::getenv("TEVKE_AV_LOG");
    av_log_set_level(level && *level ? std::atoi(level) : AV_LOG_QUIET);
  });
}

bool usable(const AVStream* st) {
  const AVCodecParameters* p = st->codecpar;
  if (p->codec_id == AV_CODEC_ID_NONE) return false;
  if (p->codec_type == AVMEDIA_TYPE_VIDEO) return p->width > 0 && p->height > 0 && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
  if (p->codec_type == AVMEDIA_TYPE_AUDIO) return p->ch_layout.nb_channels > 0 && p->sample_rate > 0;
  return false;
}

}  // namespace

// What open() builds; destroyed in reverse order: the paths and the output first, then
// the input context (which closes whatever HLS still has open), then the main input.
struct Conversion::Streams {
  std::unique_ptr<SourceInput> main;
  AVFormatContext* in = nullptr;
  int video = -1, audio = -1;
  std::unique_ptr<InputTimeline> timeline;
  std::unique_ptr<MediaOutput> out;
  std::unique_ptr<StreamPath> video_path, audio_path;

  ~Streams() {
    video_path.reset();
    audio_path.reset();
    out.reset();
    avformat_close_input(&in);
  }
};

Conversion::Conversion(Fetcher fetch, ConversionSettings settings)
    : settings_(std::move(settings)), source_(std::move(fetch)) {
  quiet_ffmpeg();
}

Conversion::~Conversion() { streams_.reset(); }

void Conversion::fail_open(int code) {
  if (const std::exception_ptr failure = source_.first_failure()) std::rethrow_exception(failure);
  if (source_.cancelled() || code == AVERROR_EXIT) throw Cancelled();
  if (code == AVERROR(ENOMEM)) throw MediaError("open", code);
  throw NotMedia();
}

void Conversion::open(const std::string& url, double start) {
  auto s = std::make_unique<Streams>();
  // The main input's own failures (refused address, source error, time-out) go to the
  // caller as they are, before FFmpeg sees anything.
  s->main = std::make_unique<SourceInput>(source_, url, std::nullopt, std::nullopt, true);
  s->in = avformat_alloc_context();
  if (!s->in) throw MediaError("input", AVERROR(ENOMEM));
  s->in->pb = s->main->avio();
  install_source_io(s->in, source_);
  s->in->fps_probe_size = 5;
  AVDictionary* options = nullptr;
  // HLS must open every address anew through io_open: its keep-alive reuse and
  // parallel requests would use FFmpeg's own HTTP.
  av_dict_set(&options, "http_persistent", "0", 0);
  av_dict_set(&options, "http_multiple", "0", 0);
  // IPTV segments often have no media extension (".php?...", none at all); whatever
  // the address, our fetcher decides.
  av_dict_set(&options, "allowed_segment_extensions", "ALL", 0);
  av_dict_set(&options, "extension_picky", "0", 0);
  // No protocol of FFmpeg's is allowed, should anything bypass io_open.
  av_dict_set(&options, "protocol_whitelist", "tevke", 0);
  // The name is the base of the HLS input's relative references until the main
  // input's "location" (the address after redirects) replaces it.
  int r = avformat_open_input(&s->in, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) fail_open(r);
  r = avformat_find_stream_info(s->in, nullptr);
  if (r < 0 || source_.cancelled()) fail_open(r < 0 ? r : AVERROR_EXIT);

  for (unsigned i = 0; i < s->in->nb_streams; ++i) s->in->streams[i]->discard = AVDISCARD_ALL;
  s->video = av_find_best_stream(s->in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (s->video >= 0 && !usable(s->in->streams[s->video])) s->video = -1;
  s->audio = av_find_best_stream(s->in, AVMEDIA_TYPE_AUDIO, -1, s->video, nullptr, 0);
  if (s->audio >= 0 && !usable(s->in->streams[s->audio])) s->audio = -1;
  if (s->video < 0 && s->audio < 0) {
    if (const std::exception_ptr failure = source_.first_failure()) std::rethrow_exception(failure);
    throw NotMedia();
  }

  const std::int64_t begins = s->in->start_time == AV_NOPTS_VALUE ? 0 : s->in->start_time;
  if (start > 0 && std::isfinite(start)) {
    // To the key frame at or before it; a source that cannot seek plays from its start.
    const auto target = begins + static_cast<std::int64_t>(start * AV_TIME_BASE);
    if (avformat_seek_file(s->in, -1, INT64_MIN, target, target, 0) < 0 && source_.cancelled()) fail_open(AVERROR_EXIT);
  }
  const bool film = settings_.container == Container::FragmentedMp4;
  s->timeline = std::make_unique<InputTimeline>((s->in->iformat->flags & AVFMT_TS_DISCONT) != 0, film ? -begins : 0);
  s->out = std::make_unique<MediaOutput>(settings_.container, [this] { source_.cancel(); });
  if (s->video >= 0) {
    const AVStream* st = s->in->streams[s->video];
    s->in->streams[s->video]->discard = AVDISCARD_DEFAULT;
    plan_.video_codec = avcodec_get_name(st->codecpar->codec_id);
    plan_.video_copied = st->codecpar->codec_id == AV_CODEC_ID_H264;
    s->video_path = plan_.video_copied ? make_copy_path(st, *s->out) : make_video_encode_path(st, *s->out, settings_.video);
  }
  if (s->audio >= 0) {
    const AVStream* st = s->in->streams[s->audio];
    s->in->streams[s->audio]->discard = AVDISCARD_DEFAULT;
    plan_.audio_codec = avcodec_get_name(st->codecpar->codec_id);
    plan_.audio_copied = st->codecpar->codec_id == AV_CODEC_ID_AAC;
    s->audio_path = plan_.audio_copied ? make_copy_path(st, *s->out) : make_audio_encode_path(st, *s->out);
  }
  streams_ = std::move(s);
}

std::optional<double> Conversion::duration() const {
  if (!streams_ || streams_->in->duration == AV_NOPTS_VALUE || streams_->in->duration <= 0) return std::nullopt;
  return static_cast<double>(streams_->in->duration) / AV_TIME_BASE;
}

std::string Conversion::codecs() const {
  if (!streams_) return {};
  std::string names;
  const AVFormatContext* out = streams_->out->context();
  for (unsigned i = 0; i < out->nb_streams; ++i) {
    if (!names.empty()) names += ',';
    names += rfc6381_name(*out->streams[i]->codecpar);
  }
  return names;
}

void Conversion::run(const Sink& sink) {
  if (!streams_) throw std::logic_error("Conversion::run before open");
  Streams& s = *streams_;
  s.out->start(sink);
  PacketPtr packet = make_packet();
  while (!source_.cancelled()) {
    const int r = av_read_frame(s.in, packet.get());
    if (r == AVERROR(EAGAIN)) continue;
    if (r < 0) break;  // the end, or a source that broke off: the stream ends
    s.timeline->place(*packet, s.in->streams[packet->stream_index]->time_base);
    if (packet->stream_index == s.video && s.video_path) {
      s.video_path->push(packet.get());
    } else if (packet->stream_index == s.audio && s.audio_path) {
      s.audio_path->push(packet.get());
    }
    av_packet_unref(packet.get());
  }
  if (source_.cancelled()) {
    // Cancelled (a newer request, a player that left) or the sink failed: the sink's
    // failure wins; otherwise the stream just stops.
    s.out->rethrow_sink_failure();
    return;
  }
  if (s.video_path) s.video_path->push(nullptr);
  if (s.audio_path) s.audio_path->push(nullptr);
  s.out->finish();
}

}  // namespace tevke::transcode
