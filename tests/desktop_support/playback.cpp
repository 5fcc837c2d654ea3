// Playback inside the application window: fixture channels, the reporting page, and
// restricted GStreamer plugin sets.
#include "playback.h"

#include "../support/process.h"
#include "harness.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

namespace tevke::test::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Makes fixture media with ffmpeg, serves it from a local source and judges from the page's own
// reports whether it plays. The page player_page() writes sends its counters as the query of
// requests to /report; ChannelSource turns the logged requests back into PlaybackReport values,
// which playback_advances() and playback_error() poll. channel_media() must have run first,
// because ChannelSource reads its files on construction. The rest sets up what the window runs in:
// a sound server with a null sink, and a folder of links that limits which GStreamer plugins are
// found.
constexpr int MEDIA_SECONDS = 24;

// The test picture (unless `picture` is false) and a tone for `seconds`, into `outputs`.
std::string run_ffmpeg(const std::vector<std::string>& outputs, int seconds = MEDIA_SECONDS,
                       bool picture = true) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
  if (picture)
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25"});
  // -t comes after the inputs, so it limits the output. Both generated sources run without end,
  // and ffmpeg would not stop by itself without it.
  argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t",
                           std::to_string(seconds)});
  if (picture)
    argv.insert(argv.end(), {"-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt",
                             "yuv420p", "-g", "50"});
  argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k"});
  argv.insert(argv.end(), outputs.begin(), outputs.end());
  Process ffmpeg(argv);
  const auto status = ffmpeg.wait(300s);
  if (status != 0) return "ffmpeg failed: " + ffmpeg.err();
  return {};
}

// Undoes the form encoding of the page's URLSearchParams, where a space is sent as '+' and a real
// plus as %2B: "a+b%3D1" gives "a b=1". Escapes are decoded byte by byte, so a UTF-8 letter sent
// as two escapes comes out whole. A '%' without two characters after it is copied as it is.
std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Together with the loop's own step this passes the three characters of the escape.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Reads one report from a request target such as "/report?state=playing&time=1.250". Unknown names
// are ignored, and a field that is missing keeps its default from PlaybackReport, as do all of
// them when there is no query.
PlaybackReport parse_report(const std::string& target) {
  PlaybackReport r;
  const auto query = target.find('?');
  if (query == std::string::npos) return r;
  std::istringstream fields(target.substr(query + 1));
  for (std::string field; std::getline(fields, field, '&');) {
    const auto eq = field.find('=');
    const std::string name = field.substr(0, eq);
    // Decoding comes after the splits at '&' and '=', so that a message holding either character,
    // sent escaped, stays in one piece.
    const std::string value = eq == std::string::npos ? "" : url_decode(field.substr(eq + 1));
    try {
      if (name == "state") r.state = value;
      else if (name == "text") r.text = value;
      else if (name == "time") r.time = std::stod(value);
      else if (name == "frames") r.frames = std::stol(value);
      else if (name == "decoded") r.decoded = std::stol(value);
      else if (name == "audio") r.audio = std::stol(value);
      else if (name == "ready") r.ready = std::stoi(value);
      else if (name == "paused") r.paused = value == "true";
      else if (name == "buffered") r.buffered = std::stod(value);
      else if (name == "from") r.buffered_from = std::stod(value);
      else if (name == "restarts") r.restarts = std::stoi(value);
    } catch (const std::exception&) {
      // a counter the page could not read stays at -1
    }
  }
  return r;
}

}  // namespace

std::string PlaybackReport::describe() const {
  std::ostringstream s;
  s << "state=" << state << " text=\"" << text << "\" time=" << time << " frames=" << frames
    << " decoded=" << decoded << " audio=" << audio << " readyState=" << ready
    << " paused=" << paused << " buffered=" << buffered_from << "-" << buffered
    << " restarts=" << restarts;
  return s.str();
}

const Media& channel_media() {
  // The static makes the files on the first call only. A failure is kept as well: later calls
  // return the same error without running ffmpeg again.
  static const auto made = [] {
    auto media = std::make_unique<Media>();
    static TempDir dir;  // removed when the program ends
    media->folder = dir.path();
    fs::create_directories(dir / "hls");
    fs::create_directories(dir / "radio");
    const auto hls = [&](const char* folder) -> std::vector<std::string> {
      return {"-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
              "-hls_segment_filename", (dir / folder / "seg%d.ts").string(),
              (dir / folder / "index.m3u8").string()};
    };
    media->error = run_ffmpeg(hls("hls"));
    // Each step runs only while no earlier one failed, so `error` holds the first failure and the
    // files after it are not made.
    if (media->error.empty()) media->error = run_ffmpeg({"-f", "mpegts", (dir / "live.ts").string()});
    if (media->error.empty())
      media->error = run_ffmpeg({"-f", "mpegts", (dir / "short.ts").string()}, RESTART_SECONDS);
    if (media->error.empty()) media->error = run_ffmpeg(hls("radio"), MEDIA_SECONDS, false);
    return media;
  }();
  return *made;
}

ChannelSource::ChannelSource(const Media& media) {
  for (const char* folder : {"hls", "radio"})
    for (const auto& entry : fs::directory_iterator(media.folder / folder)) {
      const auto name = entry.path().filename().string();
      // Playlist and segments share a folder, so the extension decides the content type each is
      // served with.
      const bool playlist = entry.path().extension() == ".m3u8";
      source_.on(std::string("/") + folder + "/" + name,
                 Reply::text(read_file(entry.path()),
                             playlist ? "application/vnd.apple.mpegurl" : "video/mp2t"));
    }
  // Live: sent without a length at a little above its own rate (`pace` times it), a
  // quarter of a second's worth every quarter of a second.
  const auto live = [](std::string body, int seconds, double pace) {
    Reply reply = Reply::text(std::move(body), "video/mp2t");
    reply.length = false;
    // Bytes per quarter second, times the pace. For example, a 2,400,000-byte body of 24 s gives
    // 100,000 a second, 25,000 a quarter, and 37,500 at pace 1.5, so the whole stream is sent in
    // about 16 s.
    reply.trickle_bytes = static_cast<std::size_t>(reply.body.size() / seconds / 4 * pace);
    reply.trickle_every = 250ms;
    return reply;
  };
  source_.on("/live.ts", live(read_file(media.folder / "live.ts"), MEDIA_SECONDS, 1.5));
  // closer to its own rate, so that it is still being sent when playback is past a restart
  const auto once = read_file(media.folder / "short.ts");
  // Three copies of 8 s make 24 s, with timestamps that jump back at 8 s and 16 s. At pace 1.25
  // sending takes about 19 s, well beyond the first jump.
  source_.on("/restart.ts", live(once + once + once, 3 * RESTART_SECONDS, 1.25));
  // The answer carries nothing; the data is in the request itself, which the source logs and
  // reports() reads back.
  source_.on("/report", Reply::status_only(204, "No Content"));
}

// Strips scheme, host and port, since the source logs requests by path: the search for '/' starts
// behind the "//". The address must have a path, as the ones this class hands out do.
std::size_t ChannelSource::requests_for(const std::string& url) const {
  const auto path = url.find('/', url.find("//") + 2);
  return source_.requests_for(url.substr(path)).size();
}

std::vector<PlaybackReport> ChannelSource::reports() const {
  std::vector<PlaybackReport> all;
  for (const auto& request : source_.requests_for("/report"))
    all.push_back(parse_report(request.target));
  return all;
}

// Both addresses are pasted into single-quoted script strings without escaping, so they must hold
// no quote or backslash, and `report_url` no query, since the page adds its own '?'. Listening
// starts at the first "playing" state, and until then audio is reported as -1. Once the element
// feeds the audio graph its sound leaves only through it, hence the link on to the destination.
// Sound is added up at each report as distance from 128, the silent level, so the sum never falls.
std::string player_page(const std::string& channel, const std::string& report_url) {
  return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tevke</title>
<style>html, body { margin: 0; background: #07080c; } video { width: 640px; height: 360px; }</style>
</head><body><video id="v" playsinline></video>
<script type="module">
import { Player } from './app/player.js';
const video = document.getElementById('v');
let state = 'idle', text = '';
// The decoded sound, read through Web Audio: the summed deviation from silence of every
// sample block seen so far (the channel's tone keeps it rising while sound is decoded).
let analyser = null, samples = null, sound = 0;
function listen() {
  if (analyser) return;
  const context = new AudioContext();
  analyser = context.createAnalyser();
  samples = new Uint8Array(analyser.fftSize);
  context.createMediaElementSource(video).connect(analyser);
  analyser.connect(context.destination);
  context.resume();
}
function report() {
  if (analyser) {
    analyser.getByteTimeDomainData(samples);
    for (const v of samples) sound += Math.abs(v - 128);
  }
  const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : null;
  const fields = new URLSearchParams({
    state, text, time: video.currentTime.toFixed(3),
    frames: quality ? quality.totalVideoFrames : -1,
    decoded: video.webkitDecodedFrameCount ?? (quality ? quality.totalVideoFrames - quality.droppedVideoFrames : -1),
    audio: analyser ? sound : -1,
    ready: video.readyState, paused: video.paused,
    buffered: video.buffered.length ? video.buffered.end(video.buffered.length - 1).toFixed(3) : -1,
    from: video.buffered.length ? video.buffered.start(0).toFixed(3) : -1,
    restarts: player.startRestarts,
  });
  fetch(')" + report_url + R"(?' + fields, { mode: 'no-cors', cache: 'no-store' }).catch(() => {});
}
// The player begins a start again by itself when WebKitGTK's media pipeline stays before
// its first frame (readyState 1) with everything buffered, as it now and then does on a
// busy machine; the reports count those restarts.
const channel = { name: 'Deneme', url: ')" + channel + R"(' };
const player = new Player(video, {
  onState(s, info) {
    state = s;
    text = (info && info.text) || '';
    if (s === 'playing') listen();
    report();
  },
});
player.play(channel);
setInterval(report, 250);
</script></body></html>
)";
}

void install_page(const fs::path& web, const std::string& index_html) {
  const fs::path source = fs::path(TEVKE_SOURCE_DIR) / "web";
  for (const char* part : {"app", "vendor"}) {
    // Copying onto existing files would fail, so a part already there is left alone. A second call
    // therefore only replaces index.html. `web` itself must already exist.
    if (fs::exists(web / part)) continue;
    fs::copy(source / part, web / part, fs::copy_options::recursive);
  }
  write_file(web / "index.html", index_html);
}

fs::path app_with_player(const fs::path& folder, const std::string& index_html) {
  // This goes first because it makes the `web` folder that install_page() then fills.
  const auto program = app_with_page(folder, index_html);
  install_page(folder / "web", index_html);
  return program;
}

// Each poll scans all reports from the start, so the starting point stays the same once found
// while the latest report moves on. `seen` is refreshed on every poll, so after a time-out it
// still tells how far playback got.
Playback playback_advances(const ChannelSource& source, std::chrono::seconds limit,
                           const Expected& expected) {
  Playback result{false, "no report from the page"};
  wait_until(
      [&] {
        const auto reports = source.reports();
        if (reports.empty()) return false;
        const auto& last = reports.back();
        result.seen = last.describe();
        if (last.state == "error") {  // given up: no use waiting; show how it went
          result.seen.clear();
          std::string previous;
          for (const auto& r : reports) {
            std::ostringstream step;
            step << r.state << " readyState=" << r.ready << " paused=" << r.paused
                 << " buffered=" << r.buffered_from << "-" << r.buffered << " time=" << r.time;
            // Reports come every quarter second, so runs of equal lines are folded into one to
            // leave just the changes.
            if (step.str() != previous) result.seen += step.str() + "\n";
            previous = step.str();
          }
          result.seen += last.text;
          return true;
        }
        // the first report that shows playing with decoded sound (and picture), against
        // the latest
        const PlaybackReport* first = nullptr;
        // Sound must already be above 0 here, because the page starts listening only when playing
        // begins; a report from before that would make any later value look like a rise.
        for (const auto& r : reports)
          if (r.state == "playing" && r.audio > 0 && (r.frames > 0 || !expected.picture)) {
            first = &r;
            break;
          }
        if (!first) return false;
        result.seen = "from " + first->describe() + " to " + last.describe();
        // Without a picture the counters may be 0 or, where the page could not read them, -1; both
        // count as no frames.
        const bool picture = expected.picture
                                 ? last.frames > first->frames && last.decoded > first->decoded
                                 : last.frames <= 0 && last.decoded <= 0;
        // With a start at 0.4 s and `past` 0, the latest report must reach 3.4 s; with `past` 10
        // it must reach 10 s.
        result.advanced = last.time >= first->time + 3.0 && last.time >= expected.past &&
                          picture && last.audio > first->audio;
        return result.advanced;
      },
      limit);
  return result;
}

std::string playback_error(const ChannelSource& source, std::chrono::seconds limit) {
  std::string message;
  wait_until(
      [&] {
        // Looks through all reports, not just the latest, so an error is still found when the
        // player has since moved to another state.
        for (const auto& r : source.reports())
          if (r.state == "error") {
            message = r.text;
            return true;
          }
        return false;
      },
      limit);
  return message;
}

SoundServer::SoundServer() {
  const std::string socket = (dir_ / "native").string();
  Process::Options options;
  // its cookie, state and runtime files in its own folder
  options.env = {{"HOME", dir_.path().string()},
                 {"XDG_RUNTIME_DIR", dir_.path().string()},
                 {"PULSE_RUNTIME_PATH", dir_.path().string()}};
  // The server loads no default configuration (-n), only the two modules named here. It must not
  // exit when idle, since no client is connected at first. Anonymous access is needed because its
  // cookie lies in its own folder, where the window does not look.
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no",
                               "--exit-idle-time=-1", "--use-pid-file=no",
                               "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                               "-L", "module-null-sink sink_name=tevke_test",
                               "--log-target=stderr"},
      options);
  // The wait also ends when the process dies, so a failed start need not use up the 20 s. The
  // second check is needed because the socket may exist although the server has already exited.
  if (!wait_until([&] { return fs::exists(socket) || !daemon_->running(); }, 20s) ||
      !daemon_->running())
    error_ = "pulseaudio did not start (scripts/bootstrap installs it): " + daemon_->err();
}

SoundServer::~SoundServer() {
  if (daemon_ && daemon_->running()) {
    // The server is given time to end before the members go. `dir_` is declared before `daemon_`,
    // so the folder is removed after the process object.
    daemon_->signal(SIGTERM);
    daemon_->wait(10s);
  }
}

std::pair<std::string, std::string> SoundServer::env() const {
  return {"PULSE_SERVER", "unix:" + (dir_ / "native").string()};
}

std::vector<fs::path> plugins_of(const std::string& package) {
  Process list({"/usr/bin/dpkg", "-L", package});
  std::vector<fs::path> plugins;
  if (list.wait(60s) != 0) return plugins;
  std::istringstream lines(list.out());
  for (std::string line; std::getline(lines, line);) {
    const fs::path file = line;
    // dpkg lists everything the package installs, folders and documents included. Only .so files
    // directly in a gstreamer-1.0 folder are kept, which leaves out ordinary shared libraries.
    if (file.extension() == ".so" && file.parent_path().filename() == "gstreamer-1.0" &&
        fs::is_regular_file(file))
      plugins.push_back(file);
  }
  return plugins;
}

std::vector<fs::path> all_plugins() {
  // The plugin folder is where the base plugins are.
  const auto base = plugins_of("gstreamer1.0-plugins-base");
  std::vector<fs::path> plugins;
  // Without the base package the plugin folder is unknown, and the result is empty even if other
  // plugins are installed.
  if (base.empty()) return plugins;
  for (const auto& entry : fs::directory_iterator(base.front().parent_path()))
    if (entry.path().extension() == ".so") plugins.push_back(entry.path());
  return plugins;
}

// Links already in `folder` stay, so a second call with a shorter list does not narrow the set;
// use a new folder for each set. The system path is replaced rather than extended, which hides the
// installed plugins. A separate registry keeps GStreamer's cached plugin list for this set apart
// from the user's.
std::vector<std::pair<std::string, std::string>> restricted_gstreamer(
    const fs::path& folder, const fs::path& registry, const std::vector<fs::path>& plugins) {
  fs::create_directories(folder);
  for (const auto& plugin : plugins)
    if (!fs::exists(folder / plugin.filename()))
      fs::create_symlink(plugin, folder / plugin.filename());
  return {{"GST_PLUGIN_SYSTEM_PATH_1_0", folder.string()},
          {"GST_PLUGIN_SYSTEM_PATH", folder.string()},
          {"GST_REGISTRY_1_0", registry.string()},
          {"GST_REGISTRY", registry.string()}};
}

// GStreamer searches these paths in addition to the system path, so a value inherited from the
// caller would bring back plugins the restricted folder leaves out.
std::vector<std::string> gstreamer_unset() {
  return {"GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0"};
}

}  // namespace tevke::test::desktop
