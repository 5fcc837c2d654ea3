// Playback in the application window on a virtual display: an H.264/AAC channel, as HLS
// and as a live MPEG-TS stream, plays in the web view with the application's player
// (frames and audio decoded while the time advances), and so do a radio channel and a
// live stream whose clock starts again; with GStreamer's H.264 and AAC
// decoders hidden, the window names the package that brings them, on its console and
// in the player's message.
#include "desktop/launcher.h"
#include "desktop_support/harness.h"
#include "desktop_support/playback.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

using namespace tevke;
using namespace tevke::test::desktop;
using test::Process;
using namespace std::chrono_literals;

namespace {

const std::string UNSUPPORTED = "Bu yayının biçimi bu tarayıcıda oynatılamıyor.";
const std::string NOTE =
    "Eksik GStreamer eklentisi: H.264 görüntü çözücüsü, AAC ses çözücüsü, H.264 "
    "ayrıştırıcısı. Kurmak için: sudo apt install gstreamer1.0-libav gstreamer1.0-plugins-bad";

class WindowPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(enter_own_loopback(), "");
    display_ = std::make_unique<VirtualDisplay>();
    if (!display_->error().empty()) GTEST_SKIP() << "Xvfb cannot run here: " << display_->error();
    ASSERT_EQ(sound_.error(), "");
    const Media& media = channel_media();
    ASSERT_EQ(media.error, "");
    source_ = std::make_unique<ChannelSource>(media);
    fake_browser(tools_.path());
  }

  // The window on a page that plays `channel`; `env` and `unset` adjust its environment.
  std::unique_ptr<Process> launch(const std::string& channel,
                                  std::vector<std::pair<std::string, std::string>> env = {},
                                  std::vector<std::string> unset = {}) {
    const auto program = app_with_player(app_dir_.path(), player_page(channel, source_->report_url()));
    Process::Options options;
    options.env = std::move(env);
    // a data folder of its own each time, so that no cached page is shown
    homes_.push_back(std::make_unique<TempDir>());
    options.env.emplace_back("TEVKE_HOME", homes_.back()->path().string());
    options.env.emplace_back("DISPLAY", display_->name());
    options.env.push_back(sound_.env());
    options.env.emplace_back("PATH", tools_.path().string() + ":" + std::getenv("PATH"));
    options.unset_env = std::move(unset);
    options.unset_env.push_back("WAYLAND_DISPLAY");
    auto app = std::make_unique<Process>(std::vector<std::string>{program.string()}, options);
    window_ = display_->find_window("Tevke", app->pid(), 60s);
    return app;
  }

  void close(Process& app) {
    if (window_) display_->request_close(window_);
    EXPECT_EQ(app.wait(20s), 0) << app.err();
  }

  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<ChannelSource> source_;
  SoundServer sound_;
  std::vector<std::unique_ptr<TempDir>> homes_;
  TempDir tools_, app_dir_, gst_;
  unsigned long window_ = 0;
};

struct Channel {
  const char* name;
  std::string (ChannelSource::*url)() const;
};

const Channel CHANNELS[] = {{"HLS", &ChannelSource::hls_url}, {"MPEG-TS", &ChannelSource::ts_url}};

}  // namespace

TEST_F(WindowPlayback, HlsAndTsChannelsPlayWithPictureAndSound) {
  for (const Channel& channel : CHANNELS) {
    SCOPED_TRACE(channel.name);
    source_ = std::make_unique<ChannelSource>(channel_media());
    auto app = launch(((*source_).*channel.url)());
    ASSERT_NE(window_, 0u) << app->out() << app->err();
    const auto playback = playback_advances(*source_, 150s);
    EXPECT_TRUE(playback.advanced) << playback.seen << "\nstderr: " << app->err();
    std::cout << channel.name << ": " << playback.seen << std::endl;
    display_->screenshot(std::string("playback_") + channel.name);
    EXPECT_EQ(app->out(), "Tevke 1.7.0 masaüstü: http://localhost:8765/\n")
        << "nothing reported missing";
    close(*app);
  }
}

TEST_F(WindowPlayback, RadioAndAClockThatStartsAgainPlayOn) {
  struct Case {
    const char* name;
    std::string (ChannelSource::*url)() const;
    Expected expected;
  };
  const Case cases[] = {
      // sound alone: played as it is, without waiting for a picture or converting
      {"Radyo", &ChannelSource::radio_url, {.picture = false}},
      // past the first restart of the clock, on the same connection
      {"Saat", &ChannelSource::restart_url, {.picture = true, .past = RESTART_SECONDS + 3.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = std::make_unique<ChannelSource>(channel_media());
    const std::string url = ((*source_).*c.url)();
    auto app = launch(url);
    ASSERT_NE(window_, 0u) << app->out() << app->err();
    const auto playback = playback_advances(*source_, 150s, c.expected);
    EXPECT_TRUE(playback.advanced) << playback.seen << "\nstderr: " << app->err();
    EXPECT_EQ(source_->requests_for(url), 1u) << "opened again";
    std::cout << c.name << ": " << playback.seen << std::endl;
    close(*app);
  }
}

TEST_F(WindowPlayback, MissingDecodersAreNamedWithTheirPackages) {
  // What WebKitGTK's package alone brings: every plugin of this system but those of
  // gstreamer1.0-libav and gstreamer1.0-plugins-bad (each has H.264 and AAC decoders),
  // with a fresh registry.
  auto plugins = all_plugins();
  for (const char* hidden : {"gstreamer1.0-libav", "gstreamer1.0-plugins-bad"}) {
    const auto files = plugins_of(hidden);
    ASSERT_FALSE(files.empty()) << hidden << " must be installed (scripts/bootstrap)";
    std::erase_if(plugins, [&](const auto& p) {
      return std::find(files.begin(), files.end(), p) != files.end();
    });
  }
  const auto env = restricted_gstreamer(gst_ / "plugins", gst_ / "registry.bin", plugins);

  for (const Channel& channel : CHANNELS) {
    SCOPED_TRACE(channel.name);
    source_ = std::make_unique<ChannelSource>(channel_media());
    auto app = launch(((*source_).*channel.url)(), env, gstreamer_unset());
    ASSERT_NE(window_, 0u) << app->out() << app->err();
    EXPECT_TRUE(app->wait_for_output(NOTE + "\n", 60s)) << app->out();
    const auto message = playback_error(*source_, 60s);
    EXPECT_EQ(message, UNSUPPORTED + " " + NOTE);
    close(*app);
  }
}
