// Static web files: the path rules as a table, and serving through a real server from a
// folder that the test builds (links out of it, folders, types, HEAD, header order).
#include "tevke/common/paths.h"
#include "tevke/http/static_files.h"

#include "support/http_client.h"
#include "support/server_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tevke;
using tevke::test::http_request;

// Two tables check the path and content type functions directly, then a fixture asks a running
// server for the same kinds of path. The folder is built once for the fixture's tests, with a
// secret file beside the web root and links that lead inside and outside it, and the web root is
// set before a test's server object exists. A server belongs to a single test, as it is a plain
// member of the fixture. The server tests therefore add what text rules cannot see: folders,
// missing files and where a link ends.
TEST(StaticPath, Normalisation) {
  // A null expectation means refused, which is not the same as the empty result of "/.". With a
  // leading slash, ".." stops at the root, so "/a/../../b" gives "b"; without one, "a/../../x"
  // climbs out and is refused. A result that itself begins with ".." is refused as well, which is
  // why "/..notes.txt" fails and "/sub/..notes.txt" passes.
  const std::pair<const char*, const char*> cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html/", "index.html"},
      {"//a//b/./c", "a/b/c"},
      {"/%2e%2e/x", "x"},
      {"/a/../../b", "b"},
      {"/.", ""},
      {"/css/", "css"},
      {"/a+b.txt", "a+b.txt"},
      {"/%C3%B6.txt", "ö.txt"},
      {"/..notes.txt", nullptr},
      {"/sub/..notes.txt", "sub/..notes.txt"},
      {"..", nullptr},
      {"%2e%2e/x", nullptr},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"/a%00b", nullptr},
  };
  for (const auto& [path, expected] : cases) {
    auto rel = http::static_relative_path(path);
    if (expected) {
      // Ends the test before an empty result could be dereferenced.
      ASSERT_TRUE(rel) << path;
      EXPECT_EQ(*rel, expected) << path;
    } else {
      EXPECT_FALSE(rel) << path;
    }
  }
}

TEST(StaticPath, ContentTypes) {
  // Case does not matter in the ending, and an ending outside the known set gets
  // application/octet-stream. The single dot of ".txt" opens the name and so starts no ending,
  // while "..a.txt" does have one.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},  {"app.JS", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},        {"i.svg", "image/svg+xml"},
      {"x.map", "application/json; charset=utf-8"}, {"m.webmanifest", "application/manifest+json"},
      {"p.jpeg", "application/octet-stream"},      {"p.htm", "application/octet-stream"},
      {"m.mjs", "application/octet-stream"},       {"README", "application/octet-stream"},
      {".txt", "application/octet-stream"},        {"..a.txt", "text/plain; charset=utf-8"},
      {"a.", "application/octet-stream"},          {"W.WOFF2", "font/woff2"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(http::static_content_type(name), type) << name;
}

class StaticServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("tevke-static-" + std::to_string(::getpid()));
    // Links left by an earlier run with the same process id would make create_symlink throw.
    fs::remove_all(base_);
    fs::create_directories(base_ / "web" / "css");
    fs::create_directories(base_ / "web" / "sub");
    write(base_ / "web" / "index.html", "<!doctype html><title>Tevke</title>");
    write(base_ / "web" / "app.JS", "console.log(1)");
    write(base_ / "web" / "css" / "site.css", "body{}");
    write(base_ / "web" / "..notes.txt", "hidden");
    write(base_ / "web" / "sub" / "..notes.txt", "visible");
    write(base_ / "secret.txt", "outside");
    fs::create_symlink(base_ / "secret.txt", base_ / "web" / "leak.txt");
    fs::create_symlink(base_ / "web" / "css" / "site.css", base_ / "web" / "alias.bin");
    // Points above the web root, so "/up/secret.txt" has a harmless spelling and still ends
    // outside.
    fs::create_symlink(base_, base_ / "web" / "up");
    set_web_root(base_ / "web");
  }
  // remove_all deletes a link itself and does not follow it, so "up" cannot lead it round in a
  // circle.
  static void TearDownTestSuite() { fs::remove_all(base_); }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next step. Binary mode keeps the byte count that Content-Length is compared with.
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  static fs::path base_;
  test::ServerRunner runner_;
};
fs::path StaticServe::base_;

TEST_F(StaticServe, ServesFilesWithHeadersInOrder) {
  auto r = http_request(runner_.port(), "GET", "/index.html?v=3", {"Host: localhost"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><title>Tevke</title>");
  const std::vector<std::string> order = {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                          "X-Content-Type-Options", "Referrer-Policy"};
  EXPECT_EQ(r.header_names(), order);
  EXPECT_EQ(r.header("Server"), "Tevke/1.7.0");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");

  auto head = http_request(runner_.port(), "HEAD", "/app.JS");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/javascript; charset=utf-8");
  // HEAD gives the length of the body it leaves out: "console.log(1)" is 14 bytes.
  EXPECT_EQ(head.header("Content-Length"), "14");
  EXPECT_EQ(head.body, "");
}

TEST_F(StaticServe, PathTable) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // "/%2e%2e/secret.txt" normalises to "secret.txt" inside the web root, where no such file
  // exists, so it is 404 like a missing file. Folders are 404 too, with no listing and no
  // redirect.
  const Case cases[] = {
      {"/", 200, "<!doctype html><title>Tevke</title>"},
      {"/index.html/", 200, "<!doctype html><title>Tevke</title>"},
      {"/.", 404, "Bulunamadı"},
      {"/css/", 404, "Bulunamadı"},
      {"/css", 404, "Bulunamadı"},
      {"/css/site.css", 200, "body{}"},
      {"/%63ss/site.css", 200, "body{}"},
      {"/leak.txt", 404, "Bulunamadı"},
      {"/up/secret.txt", 404, "Bulunamadı"},
      {"/alias.bin", 200, "body{}"},
      {"/..notes.txt", 404, "Bulunamadı"},
      {"/sub/..notes.txt", 200, "visible"},
      {"/%2e%2e/secret.txt", 404, "Bulunamadı"},
      {"/../secret.txt", 404, "Bulunamadı"},
      {"..%2fsecret.txt", 404, "Bulunamadı"},
      {"/a%00b", 404, "Bulunamadı"},
      {"/missing.png", 404, "Bulunamadı"},
      {"/API/HEALTH", 404, "Bulunamadı"},
      {"/api/other", 404, "Bulunamadı"},
  };
  for (const auto& c : cases) {
    auto r = http_request(runner_.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.target;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    }
  }
  auto linked = http_request(runner_.port(), "GET", "/alias.bin");
  EXPECT_EQ(linked.header("Content-Type"), "text/css; charset=utf-8");  // the link's target names the type
  auto head404 = http_request(runner_.port(), "HEAD", "/missing.png");
  EXPECT_EQ(head404.status, 404);
  EXPECT_EQ(head404.body, "");
  // Counted in bytes: the ten letters take 11, because the last one needs two in UTF-8.
  EXPECT_EQ(head404.header("Content-Length"), std::to_string(std::string("Bulunamadı").size()));
}
