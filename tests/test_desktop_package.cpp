// The Linux package: built with CPack from this build, unpacked into a temporary root,
// and its installed `tevke` started and asked for its health record; its installed
// window plays an H.264/AAC channel with GStreamer restricted to the plugins of exactly
// the packages that installing it brings (its own and WebKitGTK's dependencies), as on
// a machine that had no GStreamer plugins before.
#include "desktop/launcher.h"
#include "tevke/common/version.h"
#include "desktop_support/harness.h"
#include "desktop_support/playback.h"
#include "support/http_client.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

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

// The package names of a Depends or Recommends field, taking the first of alternatives
// (the one apt installs when none is there) and dropping version constraints.
std::vector<std::string> package_names(const std::string& field) {
  std::vector<std::string> names;
  std::istringstream items(field);
  for (std::string item; std::getline(items, item, ',');) {
    item = item.substr(0, item.find('|'));
    item = item.substr(0, item.find('('));
    std::istringstream word(item);
    std::string name;
    word >> name;
    if (!name.empty()) names.push_back(name.substr(0, name.find(':')));
  }
  return names;
}

std::string installed_field(const std::string& package, const std::string& field) {
  Process query({"/usr/bin/dpkg-query", "-W", "-f=${" + field + "}", package});
  query.wait(60s);
  return query.out();
}

// The packages that may ship plugins: the plugin sets, and GStreamer's libraries (the
// core library's package has the core elements).
bool is_gstreamer(const std::string& package) {
  return package.find("gstreamer") != std::string::npos;
}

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
  // The window, with the media plugins it needs for H.264/AAC and for sound.
  const auto recommends = package_names(field("Recommends"));
  for (const char* recommended :
       {"libwebkit2gtk-4.1-0", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
        "gstreamer1.0-plugins-bad", "gstreamer1.0-libav", "xdg-utils"})
    EXPECT_NE(std::find(recommends.begin(), recommends.end(), recommended), recommends.end())
        << recommended << " in " << field("Recommends");
}

// Every shared library the installed programs name comes from a package that installing
// this one brings: one its Depends names, or one of theirs. A library left out works on
// the machine that built the package and stops the program from starting on another.
TEST_F(Package, DependsBringsEveryLibraryTheProgramsName) {
  // What each installed package depends on, asked of dpkg once.
  Process listing({"/usr/bin/dpkg-query", "-W", "-f=${Package}\t${Depends}, ${Pre-Depends}\n"});
  ASSERT_EQ(listing.wait(60s), 0) << listing.err();
  std::map<std::string, std::string> depends_of;
  std::istringstream rows(listing.out());
  for (std::string row; std::getline(rows, row);) {
    const auto tab = row.find('\t');
    if (tab != std::string::npos) depends_of[row.substr(0, tab)] += "," + row.substr(tab + 1);
  }
  std::set<std::string> brought;
  std::vector<std::string> pending = package_names(field("Depends"));
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (!brought.insert(name).second) continue;
    for (const auto& dependency : package_names(depends_of[name])) pending.push_back(dependency);
  }
  for (const char* program : {"tevke", "tevke_app"}) {
    const auto path = root() / "usr/lib/tevke" / program;
    Process needed({"/usr/bin/objdump", "-p", path.string()});
    ASSERT_EQ(needed.wait(60s), 0) << needed.err();
    Process resolved({"/usr/bin/ldd", path.string()});
    ASSERT_EQ(resolved.wait(60s), 0) << resolved.err();
    std::istringstream lines(needed.out());
    int named = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag, library;
      if (!(words >> tag >> library) || tag != "NEEDED") continue;
      ++named;
      // ldd's "libx.so.1 => /lib/.../libx.so.1 (0x...)": the file this machine loads.
      const auto at = resolved.out().find(library + " => ");
      ASSERT_NE(at, std::string::npos) << library << " is not found here: " << resolved.out();
      std::istringstream rest(resolved.out().substr(at + library.size() + 4));
      std::string file;
      rest >> file;
      // The package that owns it (dpkg knows a file by the path its package ships, which
      // a merged /usr may spell with or without the leading /usr).
      std::string owner;
      for (const std::string& spelling : {file, fs::canonical(file).string(),
                                          file.rfind("/usr/", 0) == 0 ? file.substr(4) : "/usr" + file}) {
        Process search({"/usr/bin/dpkg-query", "-S", spelling});
        if (search.wait(60s) != 0) continue;
        owner = search.out().substr(0, search.out().find(':'));
        break;
      }
      ASSERT_FALSE(owner.empty()) << "no package owns " << file;
      EXPECT_TRUE(brought.count(owner)) << program << " needs " << library << " of " << owner
                                        << ", which the Depends field does not bring: " << field("Depends");
    }
    EXPECT_GT(named, 3) << needed.out();
  }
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

TEST_F(Package, InstalledWindowPlaysWithOnlyThePluginsItBrings) {
  // What `apt install ./tevke_*.deb` brings (Recommends are installed by default): the
  // package's own GStreamer packages and those WebKitGTK depends on, with their
  // dependencies (WebKitGTK's own Recommends are left out, as if apt skipped them).
  std::vector<std::string> pending = package_names(field("Depends") + "," + field("Recommends"));
  for (const auto& name : package_names(installed_field("libwebkit2gtk-4.1-0", "Depends")))
    pending.push_back(name);
  std::set<std::string> packages;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (!is_gstreamer(name) || !packages.insert(name).second) continue;
    for (const auto& dependency : package_names(installed_field(name, "Depends")))
      pending.push_back(dependency);
  }
  for (const char* needed : {"gstreamer1.0-libav", "gstreamer1.0-plugins-bad"})
    EXPECT_TRUE(packages.count(needed)) << needed << " is neither declared nor brought";
  std::vector<fs::path> plugins;
  for (const auto& name : packages) {
    ASSERT_EQ(installed_field(name, "Status"), "install ok installed")
        << name << " must be installed here (scripts/bootstrap)";
    const auto files = plugins_of(name);
    plugins.insert(plugins.end(), files.begin(), files.end());
  }

  VirtualDisplay display;
  if (!display.error().empty()) GTEST_SKIP() << "Xvfb cannot run here: " << display.error();
  const Media& media = channel_media();
  ASSERT_EQ(media.error, "");
  ChannelSource source(media);
  SoundServer sound;
  ASSERT_EQ(sound.error(), "");
  install_page(root() / "usr/lib/tevke/web", player_page(source.hls_url(), source.report_url()));

  TempDir home, gst;
  Process::Options options;
  options.env = restricted_gstreamer(gst / "plugins", gst / "registry.bin", plugins);
  options.env.emplace_back("TEVKE_HOME", home.path().string());
  options.env.emplace_back("DISPLAY", display.name());
  options.env.push_back(sound.env());
  options.unset_env = gstreamer_unset();
  options.unset_env.push_back("WAYLAND_DISPLAY");
  Process app({(root() / "usr/bin/tevke_app").string()}, options);
  const auto window = display.find_window("Tevke", app.pid(), 60s);
  ASSERT_NE(window, 0u) << app.out() << app.err();
  const auto playback = playback_advances(source, 150s);
  EXPECT_TRUE(playback.advanced) << playback.seen << "\nstderr: " << app.err();
  std::cout << playback.seen << std::endl;
  EXPECT_EQ(app.out(), "Tevke 1.7.0 masaüstü: http://localhost:8765/\n") << "nothing missing";
  display.request_close(window);
  EXPECT_EQ(app.wait(20s), 0) << app.err();
}
