// The conversion route through the real server in this process: clips in the codecs a
// browser cannot decode come out as H.264 + AAC with their length and frames, H.264 +
// AAC passes untouched, a film comes out as fragmented MP4 from a chosen time on its own
// timeline, an encrypted HLS rendition behind a redirect converts, sources
// whose clocks jump or repeat (and radio) come out as one continuous stream, failures
// before the first byte are /proxy's, a newer request supersedes, a player that leaves
// stops everything, and the bound on conversions refuses the next one.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/media_fixtures.h"
#include "support/relay_support.h"
#include "support/resources.h"
#include "support/server_runner.h"

#include "tevke/common/json.h"
#include "tevke/transcode/codec_name.h"
#include "tevke/transcode/input_timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

namespace tevke {
namespace {

using namespace std::chrono_literals;

using test::FixtureSource;
using test::RawReply;
using test::Reply;
using test::Resources;
using test::Script;
using test::ServerRunner;
using test::registry_size;

// Each test starts a server in this process and most add a scripted source, then request a source
// address through the conversion route and inspect the reply. Media replies go through a probe and
// packet lists, and are compared with the source clip or with known lengths; failures are compared
// with /proxy or fixed messages. Two table tests call the timeline and codec name code directly,
// without a server. The stream tests hold connections open and wait for the server's counters to
// return to zero before they go on, since a conversion may end a little after its player has gone.
constexpr double kFrame = 1.0 / 25;  // the clips' frame duration
// The longest that a wait for conversions, registry entries or resources to go away may take.
constexpr auto kSettle = 20s;

RawReply get(int port, const std::string& target) { return test::http_request(port, "GET", target); }

double number(const Json& j, const char* key) {
  // NAN makes a missing value fail the checks that use it, because a comparison with NAN is false;
  // a 0 could pass for a real measurement.
  if (!j.is_object() || !j.contains(key)) return NAN;
  const Json& v = j[key];
  // The probe's JSON holds some numbers as text and some as numbers, so both are read.
  return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
}

// The length of the sound a stream holds, from its frame count.
double audio_seconds(const Json& stream) {
  // The stream has to be an object, since value() throws on other JSON types.
  const std::string codec = stream.value("codec_name", "");
  // Samples in one frame, by codec. 125 AC-3 frames at 48000 Hz give 125 * 1536 / 48000 = 4 s. A
  // codec not named here is counted as 1536 too, so a new clip codec with another frame size needs
  // its own branch.
  const double per_frame = codec == "aac" ? 1024 : codec == "mp2" || codec == "mp3" ? 1152 : 1536;  // AC-3, E-AC-3
  return number(stream, "nb_read_frames") * per_frame / number(stream, "sample_rate");
}

// What the player received has the source's picture and sound as H.264 and AAC stereo
// 48 kHz, with the source's length and frame count (within a frame).
void expect_converted(const std::string& out, const std::string& source) {
  const Json got = test::probe_media(out), want = test::probe_media(source);
  // A failed ASSERT leaves this helper, not the test that called it, so a loop over clips goes on
  // to the next one.
  ASSERT_TRUE(got.is_object()) << "ffprobe cannot read the converted stream";
  const Json v = test::stream_of(got, "video"), a = test::stream_of(got, "audio");
  const Json sv = test::stream_of(want, "video"), sa = test::stream_of(want, "audio");
  ASSERT_TRUE(v.is_object() && a.is_object()) << got.dump();
  EXPECT_EQ(v.value("codec_name", ""), "h264");
  EXPECT_EQ(a.value("codec_name", ""), "aac");
  EXPECT_EQ(a.value("sample_rate", ""), "48000");
  EXPECT_EQ(a.value("channels", 0), 2);
  EXPECT_NEAR(number(v, "nb_read_frames"), number(sv, "nb_read_frames"), 1) << got.dump();
  // The small extra keeps a difference of exactly one frame from failing through rounding.
  EXPECT_NEAR(number(v, "duration"), number(sv, "duration"), kFrame + 1e-6) << got.dump();
  // The sound's length from what was decoded: the source's frames against the AAC frames,
  // less the one frame of priming the AAC encoder puts in front.
  EXPECT_NEAR(audio_seconds(a) - 1024.0 / 48000, audio_seconds(sa), kFrame + 1e-6) << got.dump() << want.dump();
  EXPECT_NEAR(number(got["format"], "duration"), number(want["format"], "duration"), kFrame + 1e-6);
}

// =====================================================================================
// What comes out

TEST(TranscodeMedia, EveryClipComesOutAsH264AndAacWithItsLengthAndFrames) {
  ServerRunner server;
  FixtureSource source;
  for (const auto& clip : test::media_clips()) {
    SCOPED_TRACE(clip.name);
    const std::string bytes = test::clip_bytes(clip.name);
    ASSERT_FALSE(bytes.empty());
    const Json in = test::probe_media(bytes);
    // Makes sure that the clip holds the codecs its name promises. A clip that was H.264 and AAC
    // already would pass the later checks without showing that anything was converted.
    ASSERT_EQ(test::stream_of(in, "video").value("codec_name", ""), clip.video_codec);
    ASSERT_EQ(test::stream_of(in, "audio").value("codec_name", ""), clip.audio_codec);
    ASSERT_EQ(test::stream_of(in, "audio").value("channels", 0), clip.audio_channels);
    source.on("/" + clip.name + ".ts", Reply::text(bytes, "video/mp2t"));
    const RawReply r = get(server.port(), test::transcode_target(source.url("/" + clip.name + ".ts")));
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 400);
    EXPECT_EQ(r.header("Content-Type"), "video/mp2t");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // The size of the output is not known when the headers go out, so the reply has no length and
    // its end is the end of the connection.
    EXPECT_FALSE(r.has_header("Content-Length"));
    expect_converted(r.body, bytes);
  }
}

TEST(TranscodeMedia, H264AndAacPassWithoutBeingEncodedAgain) {
  ServerRunner server;
  FixtureSource source;
  const std::string bytes = test::clip_bytes("h264_aac");
  source.on("/kanal.ts", Reply::text(bytes, "video/mp2t"));
  const RawReply r = get(server.port(), test::transcode_target(source.url("/kanal.ts")));
  ASSERT_EQ(r.status, 200);
  for (const char* type : {"v", "a"}) {
    SCOPED_TRACE(type);
    const auto in = test::packet_hashes(bytes, type), out = test::packet_hashes(r.body, type);
    // Two empty lists would be equal, so the comparison below means something only when packets
    // were found.
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(out, in) << "the packets were changed";
  }
  // Mixed: only the part the browser cannot decode is encoded again.
  const std::string ac3 = test::clip_bytes("ac3_51");
  source.on("/ac3.ts", Reply::text(ac3, "video/mp2t"));
  const RawReply mixed = get(server.port(), test::transcode_target(source.url("/ac3.ts")));
  ASSERT_EQ(mixed.status, 200);
  // Equal hashes show that the picture was copied. The sound is left out of the comparison because
  // AC-3 has to become AAC.
  EXPECT_EQ(test::packet_hashes(mixed.body, "v"), test::packet_hashes(ac3, "v"));
}

// A film converted from a chosen time: fragmented MP4 whose times are the film's own, so
// that a MediaSource places it on the film's timeline, starting at the key frame at or
// before the time asked for (the clips have one every second), reached with Range; the
// film's length and the stream's codecs in the headers.
TEST(TranscodeMedia, AFilmFromAChosenTimeOnItsOwnTimeline) {
  ServerRunner server;
  FixtureSource source;
  constexpr int kSeconds = 12;
  // The clips have a key frame each second, so a start of 6.5 begins at 6.0 and 3.2 begins at 3.0,
  // while 9 is a key frame itself. The empty start tests the default.
  const struct {
    const char* clip;
    const char* container;
    const char* start;  // as the query carries it; "" for none
    double first;       // the first picture's time
  } rows[] = {
      {"ac3_51", "matroska", "6.5", 6.0},   // the sound is encoded, the picture copied
      {"ac3_51", "matroska", "", 0.0},
      {"ac3_51", "mp4", "9", 9.0},
      {"hevc_aac", "matroska", "3.2", 3.0},  // the picture is encoded
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.clip) + "." + row.container + " from " + row.start);
    const std::string film = test::clip_bytes(row.clip, kSeconds, row.container);
    ASSERT_FALSE(film.empty());
    // The mp4 row is served under the Matroska type as well, so that row passes without a
    // Content-Type that fits the bytes.
    Reply file = Reply::text(film, "video/x-matroska");
    // Lets the source answer Range requests, which the check at the end of this loop depends on.
    file.ranges = true;
    const std::string path = std::string("/") + row.clip + "." + row.container;
    source.on(path, file);
    // An empty start leaves the parameter out altogether, which is a different request from one
    // that carries "start=" with no value.
    const std::string extra = std::string("&to=mp4") + (*row.start ? std::string("&start=") + row.start : "");
    const RawReply r = get(server.port(), test::transcode_target(source.url(path), extra));
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 400);
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    // The length is that of the whole film, not of what remains: a start at 6.5 still reports 12.
    EXPECT_NEAR(std::stod(r.header("X-Tevke-Duration")), kSeconds, 0.1);
    // The six hex digits must be capitals, and the sound must be named as AAC-LC even where the
    // source had AC-3.
    EXPECT_TRUE(std::regex_match(r.header("X-Tevke-Codecs"), std::regex("avc1\\.[0-9A-F]{6},mp4a\\.40\\.2")))
        << r.header("X-Tevke-Codecs");
    // fragmented, without an edit list that would move it back to 0
    EXPECT_EQ(r.body.substr(4, 4), "ftyp");
    // "mvex" in the header announces fragments and "moof" opens one. "elst" would be the edit
    // list.
    EXPECT_NE(r.body.find("mvex"), std::string::npos);
    EXPECT_NE(r.body.find("moof"), std::string::npos);
    EXPECT_EQ(r.body.find("elst"), std::string::npos);

    const Json got = test::probe_media(r.body);
    const Json v = test::stream_of(got, "video"), a = test::stream_of(got, "audio");
    ASSERT_TRUE(v.is_object() && a.is_object()) << got.dump();
    EXPECT_EQ(v.value("codec_name", ""), "h264");
    EXPECT_EQ(a.value("codec_name", ""), "aac");
    EXPECT_EQ(a.value("channels", 0), 2);
    const auto video = test::packet_times(r.body, "v"), audio = test::packet_times(r.body, "a");
    // front() and back() below are undefined on an empty list.
    ASSERT_FALSE(video.empty() || audio.empty());
    // within a frame and the few hundredths that a start at 0 moves everything by,
    // since no time may be negative and the AAC encoder's first frame begins before 0
    EXPECT_NEAR(video.front(), row.first, 0.05);
    // The last picture begins one frame before the end, at 12 - 0.04 = 11.96.
    EXPECT_NEAR(video.back(), kSeconds - kFrame, 0.05);
    // From 6.0 there are (12 - 6) * 25 = 150 pictures, and from 9.0 there are 75.
    EXPECT_NEAR(static_cast<double>(video.size()), (kSeconds - row.first) * 25, 1);
    // Looser than for the picture, because sound packets do not fall on the key frame's time.
    EXPECT_NEAR(audio.front(), row.first, 0.1);
    EXPECT_GT(audio.back(), kSeconds - 0.1);
    // A film taken from 0 needs no jump, so its requests prove nothing here.
    if (row.first > 0) {
      // the file was entered where the time lies, not read from its beginning
      bool ranged = false;
      for (const auto& q : source.requests_for(path)) {
        const std::string range = q.header("Range");
        // One request that starts past byte 0 is enough. "bytes=0-" does not count, since it reads
        // from the beginning.
        ranged = ranged || (range.starts_with("bytes=") && range != "bytes=0-");
      }
      EXPECT_TRUE(ranged);
    }
  }
}

TEST(TranscodeMedia, AnEncryptedHlsRenditionBehindARedirect) {
  ServerRunner server;
  FixtureSource source;
  const auto files = test::hls_aes_rendition();
  ASSERT_TRUE(files.count("index.m3u8") && files.count("k.key") && files.count("s0.ts"));
  // A rendition written without encryption would convert just as well and leave the key handling
  // untested.
  ASSERT_NE(files.at("index.m3u8").find("METHOD=AES-128"), std::string::npos);
  for (const auto& [name, bytes] : files) {
    source.on("/yayin/" + name, Reply::text(bytes, name == "index.m3u8" ? "application/vnd.apple.mpegurl" : "video/mp2t"));
  }
  // The playlist's addresses must be resolved against where the redirect ended. Resolved against
  // "/kanal", a segment "s0.ts" would be asked for at "/s0.ts", which is not registered.
  source.on("/kanal", Reply::redirect(302, "/yayin/index.m3u8"));
  // The two extra parameters arrive percent-encoded and must reach the source decoded:
  // "Kanal%2F1.0" becomes the User-Agent "Kanal/1.0".
  const RawReply r = get(server.port(), test::transcode_target(source.url("/kanal"), "&ua=Kanal%2F1.0&ref=http%3A%2F%2Fk.example%2F"));
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 400);
  const Json got = test::probe_media(r.body);
  EXPECT_EQ(test::stream_of(got, "video").value("codec_name", ""), "h264");
  EXPECT_EQ(test::stream_of(got, "audio").value("codec_name", ""), "aac");
  EXPECT_EQ(test::stream_of(got, "audio").value("channels", 0), 2);
  // Four seconds at 25 frames a second make 100.
  EXPECT_NEAR(number(test::stream_of(got, "video"), "nb_read_frames"), 100, 1);
  EXPECT_NEAR(number(got["format"], "duration"), 4.0, 2 * kFrame);
  // Every sub-resource came through the relay's client, with the channel's headers.
  for (const char* path : {"/kanal", "/yayin/index.m3u8", "/yayin/k.key", "/yayin/s0.ts", "/yayin/s3.ts"}) {
    SCOPED_TRACE(path);
    const auto requests = source.requests_for(path);
    // A single request per address shows that nothing was fetched twice, and it guards requests[0]
    // below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "Kanal/1.0");
    EXPECT_EQ(requests[0].header("Referer"), "http://k.example/");
  }
}

TEST(TranscodeMedia, AFragmentedMp4HlsMasterWithSegmentsThatHaveNoMediaExtension) {
  ServerRunner server;
  FixtureSource source;
  auto files = test::hls_fmp4_rendition();
  ASSERT_TRUE(files.count("index.m3u8") && files.count("init.mp4"));
  // IPTV servers name segments as they like: "parca.php?n=0" instead of "s0.m4s".
  std::string playlist = files.at("index.m3u8");
  ASSERT_NE(playlist.find("#EXT-X-MAP:URI=\"init.mp4\""), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "s" + std::to_string(i) + ".m4s";
    const auto at = playlist.find(name);
    // replace() would throw if the name were not found, and the playlist in the message tells
    // more.
    ASSERT_NE(at, std::string::npos) << playlist;
    playlist.replace(at, name.size(), "parca.php?n=" + std::to_string(i));
  }
  source.on("/tv/media.m3u8", Reply::text(playlist, "application/vnd.apple.mpegurl"));
  source.on("/tv/init.mp4", Reply::text(files.at("init.mp4"), "video/mp4"));
  // The query is not part of the registered path, so one handler serves the four segments. It
  // holds its own copy of the files, because the source is declared before them and outlives them.
  source.on("/tv/parca.php", [files](const test::RecordedRequest& r) -> FixtureSource::Behaviour {
    // For "/tv/parca.php?n=2" the text after "n=" is "2", which selects "s2.m4s".
    const std::string n = r.target.substr(r.target.find("n=") + 2);
    return Reply::text(files.at("s" + n + ".m4s"), "application/octet-stream");
  });
  // The master names its media playlist by a relative address and declares HEVC and AC-3, neither
  // of which may appear in the output.
  source.on("/tv/master.m3u8", Reply::text("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"hvc1.1.6.L90.B0,ac-3\"\n"
                                           "media.m3u8\n", "application/vnd.apple.mpegurl"));
  const RawReply r = get(server.port(), test::transcode_target(source.url("/tv/master.m3u8")));
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 400);
  const Json got = test::probe_media(r.body);
  EXPECT_EQ(test::stream_of(got, "video").value("codec_name", ""), "h264");
  EXPECT_EQ(test::stream_of(got, "audio").value("codec_name", ""), "aac");
  EXPECT_NEAR(number(test::stream_of(got, "video"), "nb_read_frames"), 100, 1);
  // The four segments share one initialisation part, which is fetched a single time.
  EXPECT_EQ(source.requests_for("/tv/init.mp4").size(), 1u);
  EXPECT_EQ(source.requests_for("/tv/parca.php").size(), 4u);
}

// The line a source's packets are placed on, as a table: (stream, decoding time,
// duration) in 1/90000 s in, decoding times out.
TEST(InputTimeline, AJumpBecomesOneOffsetForEveryLaterPacketOfEveryStream) {
  // S is one second in ticks of 1/90000.
  constexpr std::int64_t S = 90000, NONE = AV_NOPTS_VALUE;
  struct Packet {
    int stream;
    std::int64_t dts, duration, want;
  };
  // In the restart case stream 0 is due at 12 s when its clock falls to 0, so the offset becomes
  // 12 s. Stream 1 was due at 11 s but takes the same offset and lands on 12 s, which keeps
  // picture and sound together. In the leap case a packet at 31 s arrives where 2 s is due, so 29
  // s are taken off and 32 s becomes 3 s. The 5 s gap and the 50 ms step back stay as they are.
  const struct {
    const char* name;
    bool jumps;
    std::vector<Packet> packets;
  } cases[] = {
      {"a steady clock passes", true, {{0, 0, 3600, 0}, {0, 3600, 3600, 3600}, {1, 1800, 1920, 1800}, {0, 7200, 3600, 7200}}},
      {"a clock that starts again goes on where it was due, for both streams", true,
       {{0, 10 * S, S, 10 * S}, {1, 10 * S, S, 10 * S}, {0, 11 * S, S, 11 * S}, {0, 0, S, 12 * S}, {1, 0, S, 12 * S}, {0, S, S, 13 * S}}},
      {"a leap of 30 s is taken out", true, {{0, 0, S, 0}, {0, S, S, S}, {0, 31 * S, S, 2 * S}, {0, 32 * S, S, 3 * S}}},
      {"a gap of 5 s is kept (the source was silent)", true, {{0, 0, S, 0}, {0, 6 * S, S, 6 * S}}},
      {"a step back of 50 ms is left to the muxer", true, {{0, S, 0, S}, {0, S - 4500, 0, S - 4500}}},
      {"formats whose clock does not jump pass as they are", false, {{0, 10 * S, S, 10 * S}, {0, 0, S, 0}}},
      {"a packet without a decoding time keeps none, its presentation time moves", true,
       {{0, 10 * S, S, 10 * S}, {0, 0, S, 11 * S}, {0, NONE, 0, NONE}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new line per case, since the offset and the due times carry over from packet to packet.
    transcode::InputTimeline line(c.jumps);
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      const Packet& p = c.packets[i];
      AVPacket packet{};
      packet.stream_index = p.stream;
      packet.dts = p.dts;
      // Presentation lies 7200 ticks, or 80 ms, after decoding, so a shift applied to one time and
      // not the other shows. A packet with no decoding time gets a fixed 5 s.
      packet.pts = p.dts == NONE ? 5 * S : p.dts + 7200;
      packet.duration = p.duration;
      line.place(packet, AVRational{1, 90000});
      EXPECT_EQ(packet.dts, p.want) << "packet " << i;
      // the presentation time moves with it; without a decoding time, by the offset
      const std::int64_t want_pts = p.dts == NONE ? 5 * S + line.offset_us() * 9 / 100 : packet.dts + 7200;
      // Microseconds become ticks by * 9 / 100. In the last case the clock restarts where 11 s is
      // due, so the offset is 11000000 us or 990000 ticks, and 5 s becomes 16 s.
      EXPECT_EQ(packet.pts, want_pts) << "packet " << i;
    }
  }
}

// A playlist's segments, from its first "#EXTINF" to its end mark, the media addresses
// put under `folder`.
std::string segments_under(const std::string& playlist, const std::string& folder) {
  std::string out;
  // A playlist without "#EXTINF" makes substr throw. The lines before it are dropped, as the
  // caller puts its own header in front.
  std::istringstream lines(playlist.substr(playlist.find("#EXTINF")));
  for (std::string line; std::getline(lines, line);) {
    // The end mark has to go, or a second list joined behind this one would lie past the end.
    if (line == "#EXT-X-ENDLIST") break;
    // Tags and blank lines stay as they are, and an address such as "s0.ts" becomes "a/s0.ts".
    out += (line.empty() || line[0] == '#' ? line : folder + "/" + line) + "\n";
  }
  return out;
}

// Live sources' clocks jump and stutter: a period that starts its clock again (an
// advert, a restarted encoder), a clock that leaps ahead, radio whose first sound packets
// share a time. The conversion goes on as one stream whose times only grow, with all of
// the source's picture and sound, instead of ending at the jump.
TEST(CodecName, WhatAMediaSourceIsToldTheStreamCarries) {
  // Header bytes win over the profile and level fields: the second and third rows say 100 and 40
  // but are named from the bytes after \x67. With no header the fields are used, and with neither,
  // or with a header cut off after \x67, the name falls back to avc1.640028. A codec that is
  // neither H.264 nor AAC keeps its plain name. The strings are built with a length because they
  // contain zero bytes, where a plain literal would be cut short.
  const struct {
    AVCodecID codec;
    std::string header;  // out-of-band header bytes
    int profile, level;
    const char* name;
  } rows[] = {
      {AV_CODEC_ID_H264, std::string("\x01\x64\x00\x1F\xFF", 5), FF_PROFILE_UNKNOWN, FF_LEVEL_UNKNOWN, "avc1.64001F"},
      {AV_CODEC_ID_H264, std::string("\x00\x00\x00\x01\x67\x42\xC0\x1E\x00\x00\x01\x68", 12), 100, 40, "avc1.42C01E"},
      {AV_CODEC_ID_H264, std::string("\x00\x00\x01\x09\x00\x00\x01\x67\x4D\x40\x28", 11), 100, 40, "avc1.4D4028"},
      {AV_CODEC_ID_H264, "", FF_PROFILE_H264_CONSTRAINED_BASELINE, 30, "avc1.42401E"},
      {AV_CODEC_ID_H264, "", FF_PROFILE_H264_HIGH, 31, "avc1.64001F"},
      {AV_CODEC_ID_H264, "", FF_PROFILE_UNKNOWN, FF_LEVEL_UNKNOWN, "avc1.640028"},
      {AV_CODEC_ID_H264, std::string("\x00\x00\x01\x67", 4), FF_PROFILE_UNKNOWN, FF_LEVEL_UNKNOWN, "avc1.640028"},
      {AV_CODEC_ID_AAC, "", FF_PROFILE_AAC_LOW, FF_LEVEL_UNKNOWN, "mp4a.40.2"},
      {AV_CODEC_ID_AAC, "", FF_PROFILE_AAC_HE, FF_LEVEL_UNKNOWN, "mp4a.40.5"},
      {AV_CODEC_ID_AAC, "", FF_PROFILE_UNKNOWN, FF_LEVEL_UNKNOWN, "mp4a.40.2"},
      {AV_CODEC_ID_AC3, "", FF_PROFILE_UNKNOWN, FF_LEVEL_UNKNOWN, "ac3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AVCodecParameters* par = avcodec_parameters_alloc();
    ASSERT_NE(par, nullptr);
    par->codec_id = row.codec;
    par->profile = row.profile;
    par->level = row.level;
    // Without a header the pointer stays null and the size 0, as the allocation left them.
    if (!row.header.empty()) {
      // avcodec_parameters_free releases this buffer, so it must come from FFmpeg's own allocator.
      // The zeroed padding is required by FFmpeg, whose readers may run past the end.
      par->extradata = static_cast<std::uint8_t*>(av_mallocz(row.header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(par->extradata, row.header.data(), row.header.size());
      // The padding is not part of the header and is left out of the size.
      par->extradata_size = static_cast<int>(row.header.size());
    }
    // A failed EXPECT goes on, so the parameters are still freed.
    EXPECT_EQ(transcode::rfc6381_name(*par), row.name);
    avcodec_parameters_free(&par);
  }
}

TEST(TranscodeMedia, ClocksThatJumpOrRepeatBecomeOneContinuousStream) {
  ServerRunner server;
  FixtureSource source;
  const auto radio = test::hls_radio_rendition();
  // The same kind of rendition twice, the second with its clock 30 s further on.
  const auto first = test::hls_ac3_rendition(0), ahead = test::hls_ac3_rendition(30);
  ASSERT_TRUE(radio.count("index.m3u8") && first.count("s3.ts") && ahead.count("s3.ts"));
  // The folders keep the renditions apart, since they use the same file names.
  for (const auto& [folder, files] : {std::pair{"radio", radio}, std::pair{"a", first}, std::pair{"b", ahead}}) {
    for (const auto& [name, bytes] : files) source.on("/" + std::string(folder) + "/" + name, Reply::text(bytes, "video/mp2t"));
  }
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  const std::string cut = "#EXT-X-DISCONTINUITY\n", end = "#EXT-X-ENDLIST\n";
  // The restart case plays folder "a" twice, so its clock returns to the beginning after 4 s. The
  // leap case goes from "a" to "b". Both last 4 + 4 = 8 s, and a jump that leaked into the output
  // would change that.
  const struct {
    const char* name;
    std::string playlist;
    double seconds;  // of sound and picture
    bool picture;
  } cases[] = {
      {"radio", head + segments_under(radio.at("index.m3u8"), "radio") + end, 4, false},
      {"the clock starts again", head + segments_under(first.at("index.m3u8"), "a") + cut + segments_under(first.at("index.m3u8"), "a") + end, 8, true},
      {"the clock leaps 30 s ahead", head + segments_under(first.at("index.m3u8"), "a") + cut + segments_under(ahead.at("index.m3u8"), "b") + end, 8, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new address per case keeps the cases independent of one another.
    const std::string path = "/list" + std::to_string(n++) + ".m3u8";
    source.on(path, Reply::text(c.playlist, "application/vnd.apple.mpegurl"));
    const RawReply r = get(server.port(), test::transcode_target(source.url(path)));
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 400);
    const Json got = test::probe_media(r.body);
    const Json v = test::stream_of(got, "video"), a = test::stream_of(got, "audio");
    ASSERT_TRUE(a.is_object()) << got.dump();
    EXPECT_EQ(a.value("codec_name", ""), "aac");
    EXPECT_NEAR(audio_seconds(a), c.seconds, 0.1) << got.dump();
    // Radio must come out without a video stream, not with an empty or invented one.
    EXPECT_EQ(v.is_object(), c.picture) << got.dump();
    if (c.picture) {
      EXPECT_NEAR(number(v, "nb_read_frames"), c.seconds * 25, 1) << got.dump();
    }
    for (const char* type : {"a", "v"}) {
      if (*type == 'v' && !c.picture) continue;
      SCOPED_TRACE(type);
      const std::vector<double> times = test::packet_times(r.body, type);
      // Also keeps front() and back() below from meeting an empty list.
      ASSERT_GT(times.size(), 10u);
      // Equal times fail too, which is what the radio case is about.
      for (std::size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << "packet " << i;
      // The span runs between two packet starts, so it falls short of the full length by one
      // packet: 7.96 s for 8 s of picture.
      EXPECT_NEAR(times.back() - times.front(), c.seconds, 0.15);
    }
  }
}

// =====================================================================================
// Failures before the first byte: the same status, reason and message as /proxy

TEST(TranscodeFailures, BeforeTheFirstByteTheyAreProxysOwn) {
  app::ServerSettings settings;
  // Bounds the wait on the source that does not answer, which is met twice, once per route.
  settings.timeout = 1.0;
  ServerRunner server(settings);
  FixtureSource source;
  source.on("/yok", Reply::status_only(404, "Not Found"));
  source.on("/yasak", Reply::status_only(403, "Forbidden"));
  source.on("/bozuk", Script().send("SSH-2.0-OpenSSH_9.2\r\n"));
  source.on("/kesik", Script().close());
  source.on("/sessiz", Script().hang());
  source.on("/geri", Reply::redirect(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/api/health"));
  // The list mixes sources that fail when contacted with addresses that can be refused on sight,
  // including the server's own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"error status", source.url("/yok")},
      {"another error status", source.url("/yasak")},
      {"not HTTP", source.url("/bozuk")},
      {"closed at once", source.url("/kesik")},
      {"no answer", source.url("/sessiz")},
      {"redirect into the server", source.url("/geri")},
      {"refused", "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/a.ts"},
      {"port not a number", "http://127.0.0.1:99x/a.ts"},
      {"not http", "ftp://kaynak.example/a.ts"},
      {"the server itself", "http://127.0.0.1:" + std::to_string(server.port()) + "/api/settings?insecure=1"},
      {"no address", ""},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    const RawReply proxy = get(server.port(), test::proxy_target(url));
    const RawReply conversion = get(server.port(), test::transcode_target(url));
    ASSERT_TRUE(proxy.ok && conversion.ok);
    // Without this, two successful replies would count as agreement.
    EXPECT_NE(proxy.status, 200);
    // The expected values are what /proxy answers at this moment, so a changed message there has
    // to change here as well.
    EXPECT_EQ(conversion.status, proxy.status);
    EXPECT_EQ(conversion.reason, proxy.reason);
    EXPECT_EQ(conversion.body, proxy.body);
    EXPECT_EQ(conversion.header("Content-Type"), "application/json; charset=utf-8");
  }
  // One of the addresses asked the server to fetch its own settings route with insecure=1; the
  // setting being off shows that neither route did.
  EXPECT_FALSE(server.server().insecure());
}

TEST(TranscodeFailures, ASourceThatIsNotMediaIsToldInTurkish) {
  ServerRunner server;
  FixtureSource source;
  // The source answers 200 for the three addresses, so the failure comes from the content: a web
  // page, a playlist with no segments, and a transport stream that is nothing but sync bytes.
  source.on("/sayfa", Reply::text("<!doctype html><html><body>Merhaba</body></html>", "text/html"));
  source.on("/bos.m3u8", Reply::text("#EXTM3U\n#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl"));
  source.on("/gurultu.ts", Reply::text(std::string(200000, '\x47'), "video/mp2t"));
  for (const char* path : {"/sayfa", "/bos.m3u8", "/gurultu.ts"}) {
    SCOPED_TRACE(path);
    const RawReply r = get(server.port(), test::transcode_target(source.url(path)));
    EXPECT_EQ(r.status, 415) << r.raw.substr(0, 300);
    EXPECT_EQ(r.reason, "Not Media");
    EXPECT_EQ(test::json_body(r).value("error", ""), "Kaynak bir görüntü ya da ses yayını değil; dönüştürülemedi.");
  }
}

TEST(TranscodeFailures, HeadAnswersWithoutConverting) {
  ServerRunner server;
  FixtureSource source;
  source.on("/a.ts", Reply::text(test::clip_bytes("ac3_51"), "video/mp2t"));
  const RawReply r = test::http_request(server.port(), "HEAD", test::transcode_target(source.url("/a.ts")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "video/mp2t");
  EXPECT_TRUE(r.body.empty());
  // The type is answered from the request alone, without a connection to the source.
  EXPECT_EQ(source.request_count(), 0u);
  // HEAD still checks the address, so one that GET would refuse is refused here too.
  EXPECT_EQ(test::http_request(server.port(), "HEAD", test::transcode_target("ftp://x/")).status, 400);
  const RawReply film = test::http_request(server.port(), "HEAD", test::transcode_target(source.url("/a.ts"), "&to=mp4"));
  EXPECT_EQ(film.status, 200);
  EXPECT_EQ(film.header("Content-Type"), "video/mp4");
  EXPECT_EQ(source.request_count(), 0u);
}

TEST(TranscodeFailures, AFormOrStartThatCannotBeIsRefused) {
  ServerRunner server;
  FixtureSource source;
  source.on("/a.mkv", Reply::text(test::clip_bytes("ac3_51"), "video/x-matroska"));
  // "1e5" and "1.2.3" are here because a lenient number parser would take the first whole and the
  // start of the second. The rows without "to=mp4" show that the start is checked in the default
  // form as well.
  const struct {
    const char* extra;
    const char* reason;
    const char* message;
  } rows[] = {
      {"&to=webm", "Invalid Form", "Geçersiz dönüştürme biçimi."},
      {"&to=mp4&start=-1", "Invalid Start", "Geçersiz başlangıç zamanı."},
      {"&to=mp4&start=abc", "Invalid Start", "Geçersiz başlangıç zamanı."},
      {"&start=1e5", "Invalid Start", "Geçersiz başlangıç zamanı."},
      {"&start=1.2.3", "Invalid Start", "Geçersiz başlangıç zamanı."},
      {"&start=99999999999", "Invalid Start", "Geçersiz başlangıç zamanı."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extra);
    const RawReply r = get(server.port(), test::transcode_target(source.url("/a.mkv"), row.extra));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, row.reason);
    EXPECT_EQ(test::json_body(r).value("error", ""), row.message);
  }
  // The parameters are judged before the source is contacted.
  EXPECT_EQ(source.request_count(), 0u);
}

// =====================================================================================
// Live streams: superseding, players that leave, the bound

// A live-like source: the clip's bytes a piece every 40 ms, then silence.
Reply live(const std::string& bytes) {
  Reply r = Reply::text(bytes, "video/mp2t");
  // Live streams have no known length, so the reply carries none.
  r.length = false;
  // With the 40 ms interval this gives about 400 KB a second.
  r.trickle_bytes = 16384;
  r.trickle_every = 40ms;
  // The connection stays open after the last byte, so a conversion of this source does not end by
  // itself and has to be stopped.
  r.hang_after = true;
  return r;
}

TEST(TranscodeStreams, ANewerRequestForTheAddressSupersedesTheOlder) {
  ServerRunner server;
  FixtureSource source;
  source.on("/canli.ts", live(test::clip_bytes("mpeg2_mp2", 20)));
  const std::string url = source.url("/canli.ts");
  // Both routes share the rule, so a conversion can replace a relay and a relay can replace a
  // conversion.
  const std::vector<std::pair<std::string, std::string>> orders = {
      {test::transcode_target(url), test::transcode_target(url)},
      {test::transcode_target(url), test::proxy_target(url)},
      {test::proxy_target(url), test::transcode_target(url)},
  };
  for (const auto& [first_target, second_target] : orders) {
    SCOPED_TRACE(first_target.substr(0, 10) + " then " + second_target.substr(0, 10));
    test::StreamClient first(server.port(), "GET", first_target);
    // Ten transport stream packets of 188 bytes prove that the first stream is running before the
    // second request is made.
    ASSERT_TRUE(first.read_body_bytes(188 * 10, 15s)) << first.received().substr(0, 300);
    test::StreamClient second(server.port(), "GET", second_target);
    ASSERT_TRUE(second.read_body_bytes(188 * 10, 15s)) << second.received().substr(0, 300);
    EXPECT_TRUE(first.read_to_close(10s)) << "the older stream goes on";
    // The older stream had already been answered, so being replaced cuts its body short and cannot
    // change its status.
    EXPECT_EQ(first.reply().status, 200);
    // The newer stream has to leave too, or the counters would not reach zero and the next order
    // would start with a stream still running.
    second.close();
    EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }, kSettle));
    EXPECT_TRUE(test::eventually([&] { return server.server().conversions().running() == 0; }, kSettle));
  }
}

TEST(TranscodeStreams, APlayerThatLeavesStopsEverythingAtOnce) {
  ServerRunner server;
  FixtureSource source;
  source.on("/canli.ts", live(test::clip_bytes("hevc_aac", 20)));
  // Stalls before anything can be decoded: the conversion is still opening its source.
  source.on("/sessiz.ts", Script().send("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n").hang());
  // Once, so that what FFmpeg and x264 make once per process is there before the baseline.
  {
    test::StreamClient warm(server.port(), "GET", test::transcode_target(source.url("/canli.ts")));
    ASSERT_TRUE(warm.read_body_bytes(188 * 20, 15s));
  }
  // The baseline is worth something only when the warm-up's conversion and its source connection
  // are gone.
  ASSERT_TRUE(test::eventually([&] { return server.server().conversions().running() == 0; }, kSettle));
  ASSERT_TRUE(source.wait_open_connections(0, kSettle));
  // A player may close its connection in the ordinary way or reset it, and both have to be
  // noticed.
  for (const bool abortive : {false, true}) {
    for (const char* path : {"/canli.ts", "/sessiz.ts"}) {
      SCOPED_TRACE(std::string(path) + (abortive ? " reset" : " closed"));
      // Taken anew for each round, so that a small growth in one is not blamed on the next.
      const Resources baseline = test::resources_now();
      {
        test::StreamClient player(server.port(), "GET", test::transcode_target(source.url(path)));
        if (std::string(path) == "/canli.ts") {
          ASSERT_TRUE(player.read_body_bytes(188 * 50, 15s));
        } else {
          // The silent source gives no body to wait for, so its open connection is the sign that
          // the conversion has begun.
          ASSERT_TRUE(source.wait_open_connections(1, 5s));
        }
        EXPECT_EQ(server.server().conversions().running(), 1);
        if (abortive) player.reset(); else player.close();
      }
      // The source's connection goes at once, not after a time-out.
      EXPECT_TRUE(source.wait_open_connections(0, 3s)) << "the conversion still reads its source";
      // The source's connection may close before the conversion itself has finished, so the
      // counters get a longer wait of their own.
      EXPECT_TRUE(test::eventually([&] { return server.server().conversions().running() == 0; }, kSettle));
      EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }, kSettle));
      const Resources now = test::settle_to(baseline, kSettle);
      EXPECT_TRUE(test::within(now, baseline)) << "before: " << baseline.text() << "; after: " << now.text();
      // Allows 2 MiB of growth, as a heap does not return to exactly the same size.
      EXPECT_LT(now.heap_kib, baseline.heap_kib + 2048) << "before: " << baseline.text() << "; after: " << now.text();
    }
  }
}

TEST(TranscodeStreams, PastTheBoundTheNextConversionIsRefusedClearly) {
  app::ServerSettings settings;
  // One running conversion is enough to fill the server.
  settings.max_conversions = 1;
  ServerRunner server(settings);
  FixtureSource source;
  source.on("/bir.ts", live(test::clip_bytes("ac3_51", 20)));
  source.on("/iki.ts", Reply::text(test::clip_bytes("ac3_51"), "video/mp2t"));
  {
    test::StreamClient first(server.port(), "GET", test::transcode_target(source.url("/bir.ts")));
    // The first must be producing output, so that it holds the one place when the second asks.
    ASSERT_TRUE(first.read_body_bytes(188 * 10, 15s));
    const RawReply busy = get(server.port(), test::transcode_target(source.url("/iki.ts")));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.reason, "Conversions Busy");
    const Json body = test::json_body(busy);
    EXPECT_EQ(body.value("limit", 0), 1);
    EXPECT_EQ(body.value("error", ""),
              "Şu anda dönüştürülebilecek en fazla yayın (1) dönüştürülüyor. Başka bir dönüştürülen kanalı kapatıp yeniden dene.");
    // The refusal comes before the source is contacted.
    EXPECT_EQ(source.requests_for("/iki.ts").size(), 0u);
    // /proxy is not bound by it.
    EXPECT_EQ(get(server.port(), test::proxy_target(source.url("/iki.ts"))).status, 200);
  }
  // The first player left at the end of the block, but its place is free only once its conversion
  // has stopped.
  ASSERT_TRUE(test::eventually([&] { return server.server().conversions().running() == 0; }, kSettle));
  EXPECT_EQ(get(server.port(), test::transcode_target(source.url("/iki.ts"))).status, 200);

  app::ServerSettings off;
  // Zero turns conversion off instead of lifting the bound. The status is the same 503, and the
  // message tells the two apart.
  off.max_conversions = 0;
  ServerRunner none(off);
  const RawReply refused = get(none.port(), test::transcode_target(source.url("/iki.ts")));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(test::json_body(refused).value("error", ""), "Yayın dönüştürme bu sunucuda kapalı.");
}

}  // namespace
}  // namespace tevke
