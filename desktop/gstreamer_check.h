// Whether the Linux window's web view can play the usual channels: H.264 video with AAC
// audio, as the players feed them (fragmented MP4 through Media Source Extensions).
// WebKitGTK plays media through GStreamer, whose decoders, parsers and demuxers come in
// separate Debian packages; a missing one makes every such channel fail. The rule runs
// over a small reader interface, so that it can be checked with a fake registry; the
// real reader loads GStreamer at run time, as the web view is loaded.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tevke::desktop {

enum class MediaRole { decoder, parser, demuxer, audio_output };

// Read access to the media framework's element registry.
class MediaRegistry {
 public:
  virtual ~MediaRegistry() = default;
  // Whether an element of that role takes `caps` (GStreamer caps text) on its input.
  virtual bool has(MediaRole role, const std::string& caps) const = 0;
};

// One part that playback needs, and the Debian package that ships its usual element.
struct MediaPart {
  const char* name;  // for the user, in Turkish
  MediaRole role;
  const char* caps;
  const char* package;
};

// What WebKitGTK's media pipeline needs for H.264/AAC channels and sound, in the order
// reported. The basic elements (typefind, app source and sink, converters) come with
// gstreamer1.0-plugins-base, which WebKitGTK's own package depends on. Debian 12's
// gstreamer1.0-plugins-bad has H.264 and AAC decoders too (openh264, faad); the note
// names gstreamer1.0-libav, FFmpeg's, which decodes more of what channels send. The
// sound output (PulseAudio's, also served by PipeWire) is in gstreamer1.0-plugins-good.
inline constexpr std::array<MediaPart, 6> MEDIA_PARTS{{
    {"H.264 görüntü çözücüsü", MediaRole::decoder, "video/x-h264", "gstreamer1.0-libav"},
    {"AAC ses çözücüsü", MediaRole::decoder, "audio/mpeg, mpegversion=(int)4",
     "gstreamer1.0-libav"},
    {"H.264 ayrıştırıcısı", MediaRole::parser, "video/x-h264", "gstreamer1.0-plugins-bad"},
    {"AAC ayrıştırıcısı", MediaRole::parser, "audio/mpeg, mpegversion=(int)4",
     "gstreamer1.0-plugins-good"},
    {"MP4 ayırıcısı", MediaRole::demuxer, "video/quicktime", "gstreamer1.0-plugins-good"},
    {"ses çıkışı", MediaRole::audio_output, "audio/x-raw", "gstreamer1.0-plugins-good"},
}};

struct MissingMedia {
  std::vector<std::string> parts;     // names from MEDIA_PARTS, in its order
  std::vector<std::string> packages;  // their packages, in the same order, without repeats
  bool empty() const { return parts.empty(); }
};

// The parts of MEDIA_PARTS that `registry` lacks. Throws only what the reader throws.
MissingMedia missing_media_in(const MediaRegistry& registry);

// missing_media_in over this system's GStreamer, the one the web view loads (its plugin
// path and registry follow GStreamer's own environment variables). Nothing when
// GStreamer cannot be loaded or initialised: then nothing is known. Call it from one
// thread at a time; it may take seconds when GStreamer rebuilds its registry. Never
// throws.
std::optional<MissingMedia> missing_media();

// The user's note for missing parts, e.g. "Eksik GStreamer eklentisi: H.264 görüntü
// çözücüsü, AAC ses çözücüsü. Kurmak için: sudo apt install gstreamer1.0-libav"; empty
// when nothing is missing.
std::string missing_media_note(const MissingMedia& missing);

}  // namespace tevke::desktop
