// A real HLS client through the relay: ffmpeg plays fixture media (a master playlist with
// two TS variants, an AES-128 encrypted variant with its key, an fMP4 variant with its
// init section) that a source serves behind a redirect to another host and port, and
// decodes exactly what it decodes from the same files on disk. The source sees every
// playlist, segment, key and init request with the channel's headers.
#include "support/fixture_source.h"
#include "support/process.h"
#include "support/relay_support.h"
#include "support/server_runner.h"

#include "tevke/common/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using test::FixtureSource;
using test::Process;
using test::Reply;
using test::ServerRunner;

const std::string kFixtures = std::string(TEVKE_FIXTURE_DIR) + "/hls";
const std::string kUserAgent = "TevkeTest/1.0 (kanal 7)";
const std::string kReferer = "http://site.example/izle";

bool have_ffmpeg() { return std::filesystem::exists("/usr/bin/ffmpeg"); }

// Relay links end in the relay's own path, not in the segment's extension, which this
// ffmpeg's HLS reader checks by default; a browser player does not look at it.
const std::vector<std::string> kRelayInput = {"-extension_picky", "0"};

// The content type a careless source would give each file.
std::string type_for(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  if (ext == ".mp4") return "video/mp4";
  return "application/octet-stream";  // segments and the key
}

// The frames that ffmpeg decodes from `inputs`, as framemd5 lines: the stream headers
// as they are, the frame lines sorted (their interleaving may differ between one input
// with several programs and several inputs).
struct Decoded {
  int status = -1;
  std::vector<std::string> headers;
  std::vector<std::string> frames;
  std::string errors;
};

Decoded decode(const std::vector<std::string>& inputs, const std::vector<std::string>& input_options = {}) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
  for (const auto& in : inputs) {
    argv.insert(argv.end(), input_options.begin(), input_options.end());
    argv.push_back("-i");
    argv.push_back(in);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    argv.push_back("-map");
    argv.push_back(std::to_string(i));
  }
  for (const std::string a : {"-f", "framemd5", "-"}) argv.push_back(a);
  Process ffmpeg(argv);
  Decoded d;
  d.status = ffmpeg.wait(120s).value_or(-1);
  d.errors = ffmpeg.err();
  std::istringstream lines(ffmpeg.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#software", 0) == 0) continue;
    (line.rfind("#", 0) == 0 ? d.headers : d.frames).push_back(line);
  }
  std::sort(d.frames.begin(), d.frames.end());
  return d;
}

class HlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // The files under /media/hls/ of the origin; the entry redirects there.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kFixtures)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".sh") continue;
      const std::string rel = std::filesystem::relative(entry.path(), kFixtures).generic_string();
      Reply r = Reply::text(test::read_file(entry.path().string()), type_for(entry.path()));
      origin_.on("/media/hls/" + rel, r);
      files_.push_back("/media/hls/" + rel);
    }
    entry_.on("/start/master.m3u8", Reply::redirect(302, origin_.url("/media/hls/master.m3u8")));
    entry_.on("/start/enc.m3u8", Reply::redirect(301, origin_.url("/media/hls/enc/index.m3u8")));
    entry_.on("/start/fmp4.m3u8", Reply::redirect(307, origin_.url("/media/hls/fmp4/index.m3u8")));
  }

  // The relay address that a player would open for an entry address.
  std::string relayed(const std::string& entry_path) {
    return "http://127.0.0.1:" + std::to_string(server_.port()) +
           test::proxy_target(entry_.url(entry_path), "&ua=" + percent_encode_unreserved(kUserAgent) +
                                                          "&ref=" + percent_encode_unreserved(kReferer));
  }

  // Every file under `dir` was asked for, and every request carried the channel's
  // headers.
  void expect_all_requested(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> wanted;
    for (const auto& f : files_)
      if (f.rfind("/media/hls/" + dir, 0) == 0) wanted.push_back(f);
    wanted.insert(wanted.end(), extra.begin(), extra.end());
    for (const auto& path : wanted) {
      SCOPED_TRACE(path);
      const auto asked = origin_.requests_for(path);
      EXPECT_FALSE(asked.empty());
      for (const auto& r : asked) {
        EXPECT_EQ(r.header("User-Agent"), kUserAgent);
        EXPECT_EQ(r.header("Referer"), kReferer);
      }
    }
  }

  FixtureSource entry_, origin_;
  ServerRunner server_;
  std::vector<std::string> files_;
};

TEST_F(HlsClient, MasterPlaylistWithTwoVariants) {
  const Decoded via_relay = decode({relayed("/start/master.m3u8")}, kRelayInput);
  ASSERT_EQ(via_relay.status, 0) << via_relay.errors;
  // The second variant is named by an absolute path, which does not exist on disk: the
  // reference decodes both variant playlists as two inputs.
  const Decoded from_disk = decode({kFixtures + "/v0/index.m3u8", kFixtures + "/v1/index.m3u8"});
  ASSERT_EQ(from_disk.status, 0) << from_disk.errors;
  EXPECT_EQ(via_relay.headers, from_disk.headers);
  EXPECT_EQ(via_relay.frames, from_disk.frames);
  // Two seconds at 10 frames a second in each variant, and the sound of both.
  EXPECT_EQ(std::count_if(via_relay.frames.begin(), via_relay.frames.end(),
                          [](const std::string& l) { return l.rfind("0,", 0) == 0 || l.rfind("2,", 0) == 0; }),
            40);
  expect_all_requested("v", {"/media/hls/master.m3u8"});
  EXPECT_EQ(entry_.requests_for("/start/master.m3u8").size(), 1u);
}

TEST_F(HlsClient, EncryptedVariantWithItsKey) {
  const Decoded via_relay = decode({relayed("/start/enc.m3u8")}, kRelayInput);
  ASSERT_EQ(via_relay.status, 0) << via_relay.errors;
  const Decoded from_disk = decode({kFixtures + "/enc/index.m3u8"}, {"-allowed_extensions", "ALL"});
  ASSERT_EQ(from_disk.status, 0) << from_disk.errors;
  EXPECT_EQ(via_relay.headers, from_disk.headers);
  EXPECT_EQ(via_relay.frames, from_disk.frames);
  EXPECT_GE(via_relay.frames.size(), 20u);
  expect_all_requested("enc/");
}

TEST_F(HlsClient, FragmentedMp4VariantWithItsInitSection) {
  const Decoded via_relay = decode({relayed("/start/fmp4.m3u8")}, kRelayInput);
  ASSERT_EQ(via_relay.status, 0) << via_relay.errors;
  const Decoded from_disk = decode({kFixtures + "/fmp4/index.m3u8"});
  ASSERT_EQ(from_disk.status, 0) << from_disk.errors;
  EXPECT_EQ(via_relay.headers, from_disk.headers);
  EXPECT_EQ(via_relay.frames, from_disk.frames);
  EXPECT_GE(via_relay.frames.size(), 20u);
  expect_all_requested("fmp4/");
}

TEST_F(HlsClient, ProbeOfTheMasterThroughTheRelay) {
  // ffprobe reads the streams of both variants through the rewritten links.
  Process ffprobe({"/usr/bin/ffprobe", "-v", "error", "-extension_picky", "0", "-show_entries",
                   "stream=index,codec_type,width,height", "-of", "csv=p=0", relayed("/start/master.m3u8")});
  ASSERT_EQ(ffprobe.wait(120s).value_or(-1), 0) << ffprobe.err();
  // Each stream is listed under its program and on its own: the same lines twice.
  std::set<std::string> lines;
  std::istringstream out(ffprobe.out());
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) lines.insert(line);
  EXPECT_EQ(lines, (std::set<std::string>{"0,video,160,90", "1,audio", "2,video,320,180", "3,audio"}));
}

}  // namespace
}  // namespace tevke
