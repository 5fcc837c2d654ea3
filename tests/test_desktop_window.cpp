// The launcher's windows on a virtual display: the application window on the running
// server, the browser fallback's status window, and a second launcher beside a first.
#include "desktop/launcher.h"
#include "desktop_support/harness.h"
#include "support/http_client.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace tevke;
using namespace tevke::test::desktop;
using test::Process;
using tevke::desktop::PORT;
using namespace std::chrono_literals;

namespace {

const Rgb BACKGROUND{0x07, 0x08, 0x0c};
const Rgb HEADING{0xff, 0xd9, 0x8f};
const Rgb MARK{0x2e, 0xc4, 0x6d};  // the test page's block, proof that the page rendered

// A dark page like the application's, with a block of its own colour at the top left
// that is a link asking for a new window.
const char* TEST_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tevke</title>
<style>
  html, body { margin: 0; background: #07080c; height: 100%; }
  #out { position: absolute; left: 40px; top: 40px; width: 300px; height: 200px;
         background: #2ec46d; display: block; }
</style></head>
<body><a id="out" href="http://127.0.0.1:8999/outside" target="_blank"></a>
<script>localStorage.setItem("tevke-test", "kept");</script>
</body></html>
)";

std::string console_line(int port) {
  return "Tevke 1.7.0 masaüstü: http://localhost:" + std::to_string(port) + "/\n";
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto error = enter_own_loopback();
    ASSERT_EQ(error, "") << "a network namespace of the test's own is needed for the fixed ports";
    display_ = std::make_unique<VirtualDisplay>();
    if (!display_->error().empty()) {
      // Only a display server that cannot run at all is a reason to skip.
      GTEST_SKIP() << "Xvfb cannot run here: " << display_->error();
    }
    fake_browser(tools_.path());
    program_ = app_with_page(app_dir_.path(), TEST_PAGE);
  }

  std::unique_ptr<Process> launch(std::vector<std::pair<std::string, std::string>> env = {}) {
    Process::Options options;
    options.env = std::move(env);
    options.env.emplace_back("TEVKE_HOME", home_.path().string());
    options.env.emplace_back("DISPLAY", display_->name());
    options.env.emplace_back("PATH", tools_.path().string() + ":" + std::getenv("PATH"));
    options.unset_env.push_back("WAYLAND_DISPLAY");
    return std::make_unique<Process>(std::vector<std::string>{program_.string()}, options);
  }

  static bool healthy(int port) {
    auto reply = test::http_request(port, "GET", "/api/health");
    return reply.status == 200 && reply.body.find("\"app\": \"tevke\"") != std::string::npos;
  }

  // Waits until the page's block shows inside the window: the view loaded the page.
  bool page_shown(const Rect& window) {
    return wait_until(
        [&] {
          auto image = display_->grab();
          return image && image->contains({window.x + 40, window.y + 40, 300, 200}, MARK, 8);
        },
        60s);
  }

  std::unique_ptr<VirtualDisplay> display_;
  TempDir home_, tools_, app_dir_;
  std::filesystem::path program_;
};

// The two buttons of the status window: the runs of non-background pixels along a line
// through the button row (the lowest non-background line of the window, 18 px margin).
std::vector<Rect> buttons_of(const Image& image, const Rect& window) {
  int bottom = -1;
  for (int y = window.y + window.height - 1; y > window.y && bottom < 0; --y)
    for (int x = window.x; x < window.x + window.width; ++x)
      if (!image.at(x, y).near(BACKGROUND, 6)) {
        bottom = y;
        break;
      }
  std::vector<Rect> runs;
  if (bottom < 0) return runs;
  const int y = bottom - 8;  // inside the lower part of the buttons
  int start = -1;
  for (int x = window.x; x <= window.x + window.width; ++x) {
    const bool on = x < window.x + window.width && !image.at(x, y).near(BACKGROUND, 6);
    if (on && start < 0) start = x;
    if (!on && start >= 0) {
      if (x - start > 20) runs.push_back({start, y, x - start, 1});
      start = -1;
    }
  }
  return runs;
}

}  // namespace

TEST_F(Windows, ApplicationWindowShowsTheServerAndClosingEndsTheLauncher) {
  auto app = launch();
  ASSERT_TRUE(app->wait_for_output(console_line(PORT), 30s)) << app->out() << app->err();
  const auto window = display_->find_window("Tevke", app->pid(), 60s);
  ASSERT_NE(window, 0u) << "no window; stderr: " << app->err();
  const Rect area = display_->geometry(window);
  EXPECT_EQ(area.width, 1280);
  EXPECT_EQ(area.height, 800);
  const auto hints = display_->size_hints(window);
  EXPECT_EQ(hints.min_width, 900);
  EXPECT_EQ(hints.min_height, 560);

  ASSERT_TRUE(page_shown(area)) << "the page never appeared; stderr: " << app->err();
  auto shot = display_->screenshot("application_window");
  ASSERT_TRUE(shot);
  EXPECT_GT(shot->colours(area), 1) << "blank window";
  EXPECT_GT(shot->share(area, BACKGROUND), 0.5) << "not the application's dark background";
  EXPECT_GT(shot->share({area.x + 40, area.y + 40, 300, 200}, MARK, 8), 0.9);

  // A link asking for a new window goes to the default browser, not to a new window.
  display_->click(area.x + 190, area.y + 140);
  EXPECT_TRUE(wait_until([&] { return !opened_addresses(tools_.path()).empty(); }, 20s));
  EXPECT_EQ(opened_addresses(tools_.path()),
            std::vector<std::string>{"http://127.0.0.1:8999/outside"});
  EXPECT_TRUE(app->running());

  display_->request_close(window);
  EXPECT_EQ(app->wait(20s), 0) << app->err();
  EXPECT_TRUE(wait_until([] { return port_free(PORT); }, 10s))
      << "the server must be stopped when the window closes";
  EXPECT_EQ(app->out(), console_line(PORT)) << "no fallback after a closed window";
  // The browsing data persists in `pencere` inside the data folder.
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "pencere"));
  EXPECT_FALSE(std::filesystem::is_empty(home_ / "pencere"));
}

TEST_F(Windows, WithoutTheWebViewTheStatusWindowTakesOver) {
  auto app = launch({{"TEVKE_NO_WEBVIEW", "1"}});
  ASSERT_TRUE(app->wait_for_output("WebKitGTK yok; tarayıcı kullanılacak\n", 30s)) << app->out();
  EXPECT_EQ(app->out(), console_line(PORT) + "WebKitGTK yok; tarayıcı kullanılacak\n");
  const auto window = display_->find_window("Tevke", app->pid(), 60s);
  ASSERT_NE(window, 0u) << app->err();
  const std::string url = "http://localhost:8765/";
  EXPECT_TRUE(wait_until([&] { return opened_addresses(tools_.path()).size() == 1; }, 20s));
  EXPECT_EQ(opened_addresses(tools_.path()), std::vector<std::string>{url});

  const Rect area = display_->geometry(window);
  const auto hints = display_->size_hints(window);
  EXPECT_EQ(hints.min_width, hints.max_width) << "not resizable";
  EXPECT_EQ(hints.min_height, hints.max_height) << "not resizable";
  // The body wraps at 320 px inside its 28 px margins, and nothing else is wider.
  EXPECT_EQ(area.width, 320 + 2 * 28);

  // Let it paint, then look.
  ASSERT_TRUE(wait_until(
      [&] {
        auto image = display_->grab();
        return image && image->contains(area, HEADING, 10) && buttons_of(*image, area).size() == 2;
      },
      30s));
  auto shot = display_->screenshot("status_window");
  ASSERT_TRUE(shot);
  EXPECT_GT(shot->share(area, BACKGROUND, 6), 0.5);
  EXPECT_TRUE(shot->contains({area.x, area.y, area.width, area.height / 3}, HEADING, 10))
      << "the heading's colour is missing at the top";
  const auto buttons = buttons_of(*shot, area);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_GT(buttons[0].width, buttons[1].width) << "14 characters against 10";

  // "Tevke'yi aç" opens the address again, once for each press.
  for (int press = 0; press < 2; ++press) {
    display_->click(buttons[0].x + buttons[0].width / 2, buttons[0].y);
    EXPECT_TRUE(wait_until(
        [&] { return opened_addresses(tools_.path()).size() == static_cast<std::size_t>(press + 2); },
        20s));
  }
  EXPECT_EQ(opened_addresses(tools_.path()), (std::vector<std::string>{url, url, url}));
  EXPECT_TRUE(healthy(PORT));

  // "Kapat" closes the window and ends the launcher.
  display_->click(buttons[1].x + buttons[1].width / 2, buttons[1].y);
  EXPECT_EQ(app->wait(20s), 0) << app->err();
  EXPECT_TRUE(wait_until([] { return port_free(PORT); }, 10s));
}

TEST_F(Windows, StatusWindowClosedByItsCloseControl) {
  auto app = launch({{"TEVKE_NO_WEBVIEW", "1"}});
  const auto window = display_->find_window("Tevke", app->pid(), 60s);
  ASSERT_NE(window, 0u) << app->out() << app->err();
  display_->request_close(window);
  EXPECT_EQ(app->wait(20s), 0);
  EXPECT_TRUE(wait_until([] { return port_free(PORT); }, 10s));
}

TEST_F(Windows, SecondLauncherShowsTheFirstAndLeavesItRunning) {
  auto first = launch({{"TEVKE_NO_WEBVIEW", "1"}});
  ASSERT_TRUE(first->wait_for_output(console_line(PORT), 30s)) << first->err();
  ASSERT_NE(display_->find_window("Tevke", first->pid(), 60s), 0u);

  auto second = launch();
  ASSERT_TRUE(second->wait_for_output(console_line(PORT), 30s)) << second->err();
  const auto window = display_->find_window("Tevke", second->pid(), 60s);
  ASSERT_NE(window, 0u) << second->err();
  const Rect area = display_->geometry(window);
  EXPECT_TRUE(page_shown(area)) << "the second window shows the first one's server";
  EXPECT_TRUE(port_free(PORT + 1)) << "the second launcher started a server of its own";
  display_->screenshot("second_launcher");

  display_->request_close(window);
  EXPECT_EQ(second->wait(20s), 0);
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(healthy(PORT)) << "the first instance must go on serving";
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);
}
