// The Linux package: built with CPack from this build, unpacked into a temporary root,
// and its installed `tevke` started and asked for its health record.
#include "desktop/launcher.h"
#include "tevke/common/version.h"
#include "desktop_support/harness.h"
#include "support/http_client.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace tevke;
using namespace tevke::test::desktop;
using test::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto error = enter_own_loopback();
    ASSERT_EQ(error, "");
    Process cpack({"/usr/bin/cpack", "-G", "DEB", "-B", (work_ / "out").string(), "--config",
                   std::string(TEVKE_BUILD_DIR) + "/CPackConfig.cmake"});
    ASSERT_EQ(cpack.wait(300s), 0) << cpack.out() << cpack.err();
    for (const auto& entry : fs::directory_iterator(work_ / "out"))
      if (entry.path().extension() == ".deb") deb_ = entry.path();
    ASSERT_FALSE(deb_.empty()) << cpack.out();
    Process unpack({"/usr/bin/dpkg", "-x", deb_.string(), root().string()});
    ASSERT_EQ(unpack.wait(120s), 0) << unpack.err();
  }

  fs::path root() const { return work_ / "root"; }

  std::string field(const std::string& name) {
    Process info({"/usr/bin/dpkg-deb", "-f", deb_.string(), name});
    info.wait(60s);
    auto text = info.out();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  TempDir work_;
  fs::path deb_;
};

}  // namespace

TEST_F(Package, LayoutAndDeclaredDependencies) {
  const auto lib = root() / "usr" / "lib" / "tevke";
  for (const char* program : {"tevke", "tevke_app"}) {
    EXPECT_TRUE(fs::is_regular_file(lib / program)) << program;
    const auto link = root() / "usr" / "bin" / program;
    ASSERT_TRUE(fs::is_symlink(link)) << program;
    EXPECT_EQ(fs::read_symlink(link), fs::path("../lib/tevke") / program);
  }
  EXPECT_TRUE(fs::is_directory(lib / "web"));
  const auto entry = read_file(root() / "usr/share/applications/tevke.desktop");
  EXPECT_NE(entry.find("Exec=tevke_app"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Icon=tevke"), std::string::npos) << entry;
  EXPECT_TRUE(fs::is_regular_file(root() / "usr/share/icons/hicolor/scalable/apps/tevke.svg"));

  EXPECT_EQ(field("Package"), "tevke");
  EXPECT_EQ(field("Version"), VERSION);
  const auto depends = field("Depends");
  for (const char* dep : {"libcurl4", "libssl3", "zlib1g", "libutf8proc2", "libgtk-3-0"})
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
  EXPECT_EQ(depends.find("webkit"), std::string::npos) << "WebKitGTK is only recommended";
  EXPECT_NE(field("Recommends").find("libwebkit2gtk-4.1-0"), std::string::npos);
}

TEST_F(Package, InstalledServerAnswersThroughItsLink) {
  const auto web = root() / "usr/lib/tevke/web";
  if (!fs::exists(web / "index.html")) {
    // The browser application is not part of this build: a page of our own will do.
    write_file(web / "index.html", "<!doctype html><title>Tevke</title>");
  }
  // Started through /usr/bin/tevke: WEB_ROOT follows the link to /usr/lib/tevke/web.
  Process server({(root() / "usr/bin/tevke").string(), "--no-browser", "--port",
                  std::to_string(desktop::PORT)});
  ASSERT_TRUE(wait_until([&] { return desktop::running(desktop::PORT); }, 30s))
      << server.out() << server.err();
  auto health = test::http_request(desktop::PORT, "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"version\": \"1.7.0\""), std::string::npos) << health.body;
  auto page = test::http_request(desktop::PORT, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, read_file(web / "index.html"));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(10s), 0);
}

TEST_F(Package, InstalledLauncherServesThePackagedWeb) {
  const auto web = root() / "usr/lib/tevke/web";
  write_file(web / "index.html", "<!doctype html><title>Tevke</title><p>paketten</p>");
  TempDir home;
  Process::Options options;
  options.env = {{"TEVKE_HOME", home.path().string()}};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  Process app({(root() / "usr/bin/tevke_app").string()}, options);
  ASSERT_TRUE(app.wait_for_output("Tevke 1.7.0 masaüstü: http://localhost:8765/\n", 30s))
      << app.out() << app.err();
  auto page = test::http_request(desktop::PORT, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, read_file(web / "index.html"));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(10s), 0);
}
