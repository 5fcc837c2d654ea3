// Playback inside the application window: two fixture channels with H.264 video and AAC
// audio (HLS, and a live MPEG-TS stream), made with ffmpeg; a page that plays one of
// them with the application's own player and reports the video element's counters to
// the fixture source; and GStreamer plugin folders restricted to chosen packages.
#pragma once

#include "../support/fixture_source.h"
#include "../support/process.h"
#include "harness.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tevke::test::desktop {

// The media files, made once per test program (24 s of a test picture and a tone):
// hls/index.m3u8 with 2 s segments, live.ts, short.ts (the first RESTART_SECONDS of it),
// and radio/index.m3u8 (the tone alone). Empty with a reason when ffmpeg failed.
struct Media {
  std::filesystem::path folder;
  std::string error;
};
const Media& channel_media();
inline constexpr int RESTART_SECONDS = 8;

// One state of the page as it reported it.
struct PlaybackReport {
  std::string state;  // the player's: loading, playing, buffering, paused, error...
  std::string text;   // the player's message for that state
  double time = 0;    // video.currentTime, s
  long frames = -1;   // getVideoPlaybackQuality().totalVideoFrames
  long decoded = -1;  // webkitDecodedFrameCount, else the frames not dropped
  long audio = -1;    // the decoded sound so far, through Web Audio (-1: not listening yet)
  int ready = -1;       // video.readyState
  bool paused = false;  // video.paused
  double buffered_from = -1;  // the start of the first buffered range, s
  double buffered = -1;       // the end of the last buffered range, s
  int restarts = 0;           // starts the player began again, held before their first frame
  std::string describe() const;
};

// The channels' source on 127.0.0.1 (create it inside the test's own loopback), which
// also takes the page's reports.
class ChannelSource {
 public:
  explicit ChannelSource(const Media& media);
  std::string hls_url() const { return source_.url("/hls/index.m3u8"); }
  // Sent at a little above its own rate and without a length, as a live channel is.
  std::string ts_url() const { return source_.url("/live.ts"); }
  // Radio: the tone alone, as HLS.
  std::string radio_url() const { return source_.url("/radio/index.m3u8"); }
  // Live as ts_url(), short.ts three times: its clock starts again every RESTART_SECONDS,
  // as a source's does when it switches to an advert.
  std::string restart_url() const { return source_.url("/restart.ts"); }
  std::string report_url() const { return source_.url("/report"); }
  // How many requests for one of the addresses above arrived.
  std::size_t requests_for(const std::string& url) const;
  std::vector<PlaybackReport> reports() const;

 private:
  FixtureSource source_;
};

// The test page: plays `channel` through the application's Player (web/app/player.js)
// and sends `report_url` its state every 0.25 s and on each change. A start that ends
// in the player's "no picture" time-out is repeated once (counted in the reports).
std::string player_page(const std::string& channel, const std::string& report_url);

// Fills `web` with the application's files (app/, vendor/) and `index_html` as its page.
void install_page(const std::filesystem::path& web, const std::string& index_html);
// A copy of the launcher in `folder` whose `web` folder install_page filled.
std::filesystem::path app_with_player(const std::filesystem::path& folder,
                                      const std::string& index_html);

// Waits until the reports show playback going on: a stretch of at least 3 s of
// currentTime during which the decoded video frames and the decoded sound both rose
// (for a channel without a picture: the sound rose and no frame was counted), ending at
// or after `past` s. Gives up at once when the player reports an error.
struct Expected {
  bool picture = true;
  double past = 0;
};
struct Playback {
  bool advanced = false;
  std::string seen;  // the stretch, or the last report
};
Playback playback_advances(const ChannelSource& source, std::chrono::seconds limit,
                           const Expected& expected = {});

// Waits for a report in state "error"; its message, or empty after `limit`.
std::string playback_error(const ChannelSource& source, std::chrono::seconds limit);

// The window's sound under the tests: there is no sound card. A PulseAudio server of the
// test's own with only a null sink takes the sound, as a desktop's server would (the
// window's GStreamer plays to it through its PulseAudio output), and consumes it in step
// with its clock, silently. Stopped with the object.
class SoundServer {
 public:
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  // Empty when it runs; else why not.
  const std::string& error() const { return error_; }
  // PULSE_SERVER for the window.
  std::pair<std::string, std::string> env() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> daemon_;
  std::string error_;
};

// The GStreamer plugin files (…/gstreamer-1.0/*.so) that installed `package` ships,
// from `dpkg -L`; empty when it is not installed.
std::vector<std::filesystem::path> plugins_of(const std::string& package);
// Every GStreamer plugin file of this system.
std::vector<std::filesystem::path> all_plugins();

// The environment that makes GStreamer (in the launcher and in its web process) see only
// the plugins in `folder`, with a registry of its own in `registry`: links to `plugins`
// are made in `folder`.
std::vector<std::pair<std::string, std::string>> restricted_gstreamer(
    const std::filesystem::path& folder, const std::filesystem::path& registry,
    const std::vector<std::filesystem::path>& plugins);
// The variables that restricted_gstreamer overrides and that must be unset beside it.
std::vector<std::string> gstreamer_unset();

}  // namespace tevke::test::desktop
