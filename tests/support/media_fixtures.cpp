// Media fixtures through the ffmpeg program and their inspection through ffprobe.
#include "media_fixtures.h"

#include "relay_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace tevke::test {
namespace {

namespace fs = std::filesystem;

// The folder is made on the first call and kept in a function-local static, so threads that arrive
// together still create it once. The process id in the name keeps test programs running side by
// side out of each other's files.
fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tvk_media_" + std::to_string(::getpid()));
    fs::create_directories(d);
    // The handler builds the path again instead of using dir. It is registered while dir is still
    // being initialized, and exit work runs in reverse order, so dir has already been destroyed
    // when the handler runs.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("tvk_media_" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

// One lock for clip_bytes and rendition: a second caller waits until the first has finished its
// ffmpeg run and then finds the files made. Neither may call the other, since the lock is not
// recursive.
std::mutex& make_mutex() {
  static std::mutex m;
  return m;
}

// Runs a command line; its output goes to `log`.
bool run_quiet(const std::string& command, const fs::path& log) {
  // The redirection is appended at the end, so in a line joined with && it covers the last command
  // only. Any exit status but 0 counts as failure.
  return std::system((command + " >" + log.string() + " 2>&1").c_str()) == 0;
}

std::string slurp(const fs::path& path) { return read_file(path.string()); }

// The sources of every clip: a moving test picture and a 440 Hz tone, 25 frames/s.
std::string inputs(int seconds) {
  // Both sources are endless. The -t stands after the two inputs and therefore limits the output,
  // so callers must append encoding options and the output name, not another input.
  return "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
         std::to_string(seconds);
}

// The counter gives each call its own file, also across threads. The unnamed stream is closed at
// the end of its statement, so the bytes are on disk before the path is returned. The caller
// removes the file.
fs::path temp_file(const std::string& bytes, const std::string& suffix) {
  static std::atomic<int> n{0};
  const fs::path p = work_dir() / ("probe_" + std::to_string(n++) + suffix);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Collects standard output until the command closes it. The exit status is not reported: a command
// that fails gives whatever it printed, often nothing, and callers must judge by the text.
std::string capture(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace

// With 25 frames/s, -g 25 puts key frames at most one second apart. The source tone has one
// channel; -ac 6 or -ac 2 makes the channel count that the row states.
const std::vector<MediaClip>& media_clips() {
  static const std::vector<MediaClip> clips = {
      {"ac3_51", "h264", "ac3", 6, "-c:v libx264 -preset ultrafast -g 25 -c:a ac3 -ac 6 -b:a 384k"},
      {"eac3_51", "h264", "eac3", 6, "-c:v libx264 -preset ultrafast -g 25 -c:a eac3 -ac 6 -b:a 384k"},
      {"mpeg2_mp2", "mpeg2video", "mp2", 2, "-c:v mpeg2video -b:v 3M -g 12 -c:a mp2 -ac 2 -b:a 192k"},
      {"hevc_aac", "hevc", "aac", 2,
       "-c:v libx265 -preset ultrafast -x265-params log-level=error -g 25 -c:a aac -ac 2"},
      {"h264_aac", "h264", "aac", 2, "-c:v libx264 -preset ultrafast -g 25 -c:a aac -ac 2"},
  };
  return clips;
}

// The file name is the cache key, so each mix of clip, length and container is encoded once:
// "ac3_51", 3 and "mpegts" give ac3_51_3.mpegts. The lock is held through the final read as well.
std::string clip_bytes(const std::string& name, int seconds, const std::string& container) {
  std::lock_guard<std::mutex> lock(make_mutex());
  const fs::path out = work_dir() / (name + "_" + std::to_string(seconds) + "." + container);
  if (!fs::exists(out)) {
    const MediaClip* clip = nullptr;
    for (const auto& c : media_clips())
      if (c.name == name) clip = &c;
    if (!clip) {
      ADD_FAILURE() << "no clip " << name;
      return {};
    }
    // ffmpeg writes to a .part name and only a finished file gets the real one, so an aborted run
    // is never taken for a cached clip. The -f is needed because the .part ending tells ffmpeg no
    // format.
    const fs::path part = out.string() + ".part";
    if (!run_quiet("ffmpeg -nostdin -v error -y " + inputs(seconds) + " " + clip->ffmpeg_codecs + " -f " + container +
                       " " + part.string(),
                   work_dir() / (name + ".log"))) {
      ADD_FAILURE() << "ffmpeg could not make " << name << ": " << slurp(work_dir() / (name + ".log"));
      return {};
    }
    fs::rename(part, out);
  }
  return slurp(out);
}

namespace {

// Makes an HLS rendition in `dir` (named after the working folder) once with `ffmpeg`
// arguments run inside it, after `prepare`; returns every file but ffmpeg's log and
// helpers, by name.
std::map<std::string, std::string> rendition(const std::string& folder, const std::function<void(const fs::path&)>& prepare,
                                             const std::string& arguments) {
  // Later calls with the same folder name skip both prepare and ffmpeg and read the files again,
  // so a folder name must stand for one set of arguments.
  std::lock_guard<std::mutex> lock(make_mutex());
  const fs::path dir = work_dir() / folder;
  if (!fs::exists(dir / "index.m3u8")) {
    fs::create_directories(dir);
    prepare(dir);
    // Running inside the folder keeps the names in the playlist relative. Four seconds cut at
    // -hls_time 1 give about four segments, and -hls_list_size 0 keeps all of them in the
    // playlist.
    if (!run_quiet("cd " + dir.string() + " && ffmpeg -nostdin -v error -y " + inputs(4) + " " + arguments +
                       " -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod index.m3u8",
                   work_dir() / (folder + ".log"))) {
      ADD_FAILURE() << "ffmpeg could not make the HLS rendition " << folder << ": " << slurp(work_dir() / (folder + ".log"));
      return {};
    }
  }
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The helper keyinfo holds a path on this machine and is left out, while k.key stays because
    // the playlist refers to it. The log lies beside the folder, not in it, and needs no filter.
    if (name != "keyinfo") files[name] = slurp(entry.path());
  }
  return files;
}

}  // namespace

std::map<std::string, std::string> hls_aes_rendition() {
  return rendition(
      "hls_aes",
      [](const fs::path& dir) {
        // AES-128 needs a key of exactly 16 bytes, hence binary mode and no line end.
        std::ofstream(dir / "k.key", std::ios::binary) << std::string("0123456789abcdef");
        // The first line is the key's address as written into the playlist, the second the path
        // from which ffmpeg reads it.
        std::ofstream(dir / "keyinfo") << "k.key\n" << (dir / "k.key").string() << "\n";
      },
      "-c:v libx264 -preset ultrafast -g 25 -c:a ac3 -ac 6 -b:a 384k -hls_key_info_file keyinfo"
      " -hls_segment_filename s%d.ts");
}

// The segments hold only fragments; the track setup is in init.mp4, so a reader needs that file
// before any of them.
std::map<std::string, std::string> hls_fmp4_rendition() {
  return rendition(
      "hls_fmp4", [](const fs::path&) {},
      "-c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 -g 25 -c:a ac3 -ac 6"
      " -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename s%d.m4s");
}

// Input 1 is the tone, so -map 1:a leaves the test picture out altogether.
std::map<std::string, std::string> hls_radio_rendition() {
  return rendition("hls_radio", [](const fs::path&) {}, "-map 1:a -c:a aac -ac 2 -hls_segment_filename s%d.ts");
}

// The offset is part of the folder name, so renditions with different offsets are cached apart: 10
// goes to hls_ac3_10.
std::map<std::string, std::string> hls_ac3_rendition(int offset_seconds) {
  return rendition("hls_ac3_" + std::to_string(offset_seconds), [](const fs::path&) {},
                   "-c:v libx264 -preset ultrafast -g 25 -c:a ac3 -ac 6 -b:a 384k -output_ts_offset " +
                       std::to_string(offset_seconds) + " -hls_segment_filename s%d.ts");
}

// The .ts ending is used for any container, as ffprobe goes by the content. -count_frames makes it
// decode the streams to fill nb_read_frames. Without output the parse throws, which becomes null.
Json probe_media(const std::string& bytes) {
  const fs::path p = temp_file(bytes, ".ts");
  const std::string out = capture(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,channels,sample_rate,nb_read_frames,duration:format=duration -of json " +
      p.string() + " 2>/dev/null");
  fs::remove(p);
  try {
    return Json::parse(out);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The hashes cover packet payloads, not the container around them, so equal lists from two files
// show that a stream was copied without encoding it again.
std::vector<std::string> packet_hashes(const std::string& bytes, const std::string& stream_type) {
  const fs::path p = temp_file(bytes, ".ts");
  const std::string out = capture("ffprobe -v error -select_streams " + stream_type +
                                  " -show_entries packet=data_hash -show_data_hash MD5 -of csv=p=0 " + p.string() +
                                  " 2>/dev/null");
  fs::remove(p);
  std::vector<std::string> hashes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Keeps the text from the marker on and skips lines without a hash.
    const auto at = line.find("MD5:");
    if (at != std::string::npos) hashes.push_back(line.substr(at));
  }
  return hashes;
}

std::vector<double> packet_times(const std::string& bytes, const std::string& stream_type) {
  const fs::path p = temp_file(bytes, ".ts");
  const std::string out = capture("ffprobe -v error -select_streams " + stream_type +
                                  " -show_entries packet=dts_time -of csv=p=0 " + p.string() + " 2>/dev/null");
  fs::remove(p);
  std::vector<double> times;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Packets without a decoding time are left out, so the list can be shorter than the packet
    // count. std::stod stops at the first character that is no part of the number, so a trailing
    // comma does no harm.
    if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
  }
  return times;
}

// A null from a failed probe_media comes out as null here too, so the two calls can be chained
// without a check between them.
Json stream_of(const Json& probe, const std::string& type) {
  if (!probe.is_object() || !probe.contains("streams")) return nullptr;
  for (const auto& s : probe["streams"])
    if (s.value("codec_type", "") == type) return s;
  return nullptr;
}

}  // namespace tevke::test
