// Helpers of the desktop launcher's tests: a loopback of the test's own, stand-in
// listeners on fixed ports, temporary folders, and a virtual display with the few window
// operations the tests need (find, inspect, close, click, screenshot).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tevke::test::desktop {

// Moves the calling thread (and every thread and process it starts later) into a new,
// empty network namespace with only its loopback up, so that the fixed ports 8765..8784
// are this test's alone. Returns the reason when that fails (empty on success).
std::string enter_own_loopback();

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& text);

// Polls `done` every 50 ms until it holds or `limit` passes; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// True when 127.0.0.1:`port` can be bound now (nothing listens on it).
bool port_free(unsigned short port);

// A TCP listener on 127.0.0.1:`port` that answers every connection with `reply`, sent
// after the request head arrived, then closes; with no reply it accepts and stays
// silent, holding the connection. Stops and closes with the object.
class StandIn {
 public:
  StandIn(unsigned short port, std::optional<std::string> reply);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A complete HTTP/1.0 reply with the given status line tail ("200 OK") and body.
std::string http_reply(const std::string& status, const std::string& body,
                       const std::string& type = "application/json");

// A copy of the launcher in `folder` with its own `web` folder holding `index_html`,
// so that its server shows that page. Returns the program's path.
std::filesystem::path app_with_page(const std::filesystem::path& folder,
                                    const std::string& index_html);

// A stand-in default browser: an `xdg-open` in `folder` that appends each address it is
// given, one a line, to `folder`/opened.txt. Put `folder` first on PATH.
void fake_browser(const std::filesystem::path& folder);
std::vector<std::string> opened_addresses(const std::filesystem::path& folder);

// Where the tests leave screenshots.
std::filesystem::path artifact_dir();

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tolerance = 3) const;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A screenshot: the whole screen, as rows of RGB pixels.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const;
  // The share of pixels within `area` that are near `colour`.
  double share(const Rect& area, const Rgb& colour, int tolerance = 3) const;
  // Whether any pixel within `area` is near `colour`.
  bool contains(const Rect& area, const Rgb& colour, int tolerance = 3) const;
  // How many different colours `area` shows (counted up to `cap`).
  int colours(const Rect& area, int cap = 64) const;
};

// Xvfb on a display number it picks itself; stopped with the object.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Empty when the display runs; else why it could not start.
  const std::string& error() const { return error_; }
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // The top-level window with that title belonging to process `pid` (0: any), once it is
  // mapped; 0 when none is there within `limit`.
  unsigned long find_window(const std::string& title, int pid,
                            std::chrono::milliseconds limit) const;
  bool window_exists(unsigned long window) const;
  Rect geometry(unsigned long window) const;
  // The window's size hints: smallest and largest size (0 when not set).
  struct SizeHints {
    int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  };
  SizeHints size_hints(unsigned long window) const;
  // Asks the window to close, as a window manager does on its close control.
  void request_close(unsigned long window) const;
  // A left click at a point of the screen.
  void click(int x, int y) const;
  // `import -window root` into artifact_dir()/`name`.png, read back; nothing on failure.
  std::optional<Image> screenshot(const std::string& name) const;
  // The screen as it is now, straight from the server (no file).
  std::optional<Image> grab() const;

 private:
  std::string error_, name_;
  int pid_ = -1;
  void* display_ = nullptr;  // the tests' own connection (Display*)
};

}  // namespace tevke::test::desktop
