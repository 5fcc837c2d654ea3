// Helpers of the desktop launcher's tests.
#include "harness.h"

#include "../support/process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

// Gives desktop tests a closed world to run a program in and ways to look at it from outside: a
// private network namespace, temporary folders, a loopback server with a canned answer, a recorded
// browser call and a virtual X screen. A VirtualDisplay starts Xvfb and connects to it;
// find_window then yields the window id that geometry, size_hints, request_close and window_exists
// take. Pictures of the whole screen come back as an Image, whose pixel coordinates are those
// geometry reports and click accepts. Failures are mostly told through return values or error_,
// with empty, zero or nullopt results, rather than by exceptions.
extern char** environ;

namespace tevke::test::desktop {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

}  // namespace

// Returns an empty text on success, else the failed step with its errno text. The new namespace
// holds for the calling thread and for threads and processes it starts afterwards, so call it
// before any server or program under test is started.
std::string enter_own_loopback() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    error = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &req) != 0) error = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
  }
  close(fd);
  return error;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the XXXXXX in place, hence a string of its own and data().
  std::string pattern = (std::filesystem::temp_directory_path() / "tevke-desktop-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a file that cannot be removed does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that is missing or cannot be opened reads as empty text; opened_addresses relies on this
// while no browser call has been made.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls every 50 ms. The condition is asked once more after the deadline, so it is tested at least
// once even with a limit of zero, and a change during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

bool port_free(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Without SO_REUSEADDR, old connections in TIME_WAIT would make the port look taken; a socket
  // that is listening there still makes bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// Listens on loopback only and answers from a thread of its own. With a reply, each connection
// gets those bytes whatever it asked; with nullopt, connections are accepted and never answered,
// which plays a server that hangs. If setup fails, fd_ is -1 and no thread runs.
StandIn::StandIn(unsigned short port, std::optional<std::string> reply) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this, reply = std::move(reply)] {
    std::vector<int> held;  // silent connections stay open until the end
    for (;;) {
      // The poll has no timeout, so the wake pipe is what ends the loop. revents start at zero, so
      // a poll cut short by a signal falls through to the continue and polls again.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (!reply) {
        held.push_back(conn);
        continue;
      }
      std::string head;
      char buf[4096];
      // Connections are answered one at a time, so a client that sends no full request head may
      // hold up the others for about 3 seconds. When that time runs out, or the client stops
      // sending, the reply goes out all the same.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (head.find("\r\n\r\n") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd in{conn, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        const auto n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // MSG_NOSIGNAL turns a client that has already gone into an error return; otherwise SIGPIPE
      // could end the whole test process.
      [[maybe_unused]] auto sent = send(conn, reply->data(), reply->size(), MSG_NOSIGNAL);
      shutdown(conn, SHUT_WR);
      close(conn);
    }
    for (int c : held) close(c);
  });
}

// The byte in the pipe must come before join, or the thread would stay in poll for ever. The
// descriptors are closed only after join because the thread still uses them until then.
StandIn::~StandIn() {
  if (thread_.joinable()) {
    [[maybe_unused]] auto n = write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

// The length counts bytes, not characters: the body "ok" gives "Content-Length: 2".
std::string http_reply(const std::string& status, const std::string& body, const std::string& type) {
  return "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Lays out a folder with a copy of the program and, beside it, web/index.html with the given text.
// Calling it again for the same folder replaces both.
std::filesystem::path app_with_page(const std::filesystem::path& folder,
                                    const std::string& index_html) {
  std::filesystem::create_directories(folder / "web");
  const auto program = folder / "tevke_app";
  std::filesystem::copy_file(TEVKE_APP_BINARY, program,
                             std::filesystem::copy_options::overwrite_existing);
  // Replaces the copied mode altogether: 0711, so the owner can do everything and others can only
  // execute.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all |
                                            std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
  write_file(folder / "web" / "index.html", index_html);
  return program;
}

// Puts a script named xdg-open into the folder that appends its first argument as a line to
// opened.txt, which opened_addresses reads back. It takes effect for a program that looks xdg-open
// up through a PATH where this folder comes first. The address goes through '%s', so a "%" in it
// is not taken as a format.
void fake_browser(const std::filesystem::path& folder) {
  const auto script = folder / "xdg-open";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (folder / "opened.txt").string() +
                         "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::vector<std::string> opened_addresses(const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(folder / "opened.txt"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::filesystem::path artifact_dir() {
  std::filesystem::path dir = TEVKE_ARTIFACT_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

// The tolerance is inclusive and applies to each channel by itself: with 10, a red of 200 matches
// 210 but not 211, however close green and blue are.
bool Rgb::near(const Rgb& o, int tolerance) const {
  return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance &&
         std::abs(b - o.b) <= tolerance;
}

Rgb Image::at(int x, int y) const {
  // Rows from the top, three bytes a pixel, no padding: in an image 1600 wide, x = 2, y = 1 starts
  // at (1600 + 2) * 3 = 4806. There is no range check; share, contains and colours clip their area
  // to the image first.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// The fraction, 0.0 to 1.0, of the pixels in the area that are near the colour. Pixels outside the
// image are not counted at all, so an area half off the screen is judged by its visible half; one
// wholly outside gives 0.0.
double Image::share(const Rect& area, const Rgb& colour, int tolerance) const {
  long hits = 0, all = 0;
  for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x, ++all)
      if (at(x, y).near(colour, tolerance)) ++hits;
  return all ? static_cast<double>(hits) / all : 0.0;
}

bool Image::contains(const Rect& area, const Rgb& colour, int tolerance) const {
  for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x)
      if (at(x, y).near(colour, tolerance)) return true;
  return false;
}

// Counts distinct exact colours and stops at cap, so a result equal to cap means "at least that
// many".
int Image::colours(const Rect& area, int cap) const {
  std::set<int> seen;
  for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x) {
      const Rgb c = at(x, y);
      // One integer per colour: (1, 2, 3) becomes 0x010203.
      seen.insert((c.r << 16) | (c.g << 8) | c.b);
      if (static_cast<int>(seen.size()) >= cap) return cap;
    }
  return static_cast<int>(seen.size());
}

// Returns once the server has reported its display and a connection was tried, or with error_ set.
// Xvfb chooses a free display number itself and writes it to the descriptor given by -displayfd.
VirtualDisplay::VirtualDisplay() {
  int ready[2];
  // Plain pipe, without close-on-exec: the child must inherit the write end under the very number
  // passed in argv.
  if (pipe(ready) != 0) {
    error_ = "pipe";
    return;
  }
  const std::string fd_text = std::to_string(ready[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1600x1000x24",
                        "-nolisten", "tcp", "-noreset", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or the read below would never see end of file
  // when Xvfb exits early.
  close(ready[1]);
  if (rc != 0) {
    close(ready[0]);
    // After a failed spawn the value of pid_ cannot be relied on; -1 keeps the destructor from
    // signalling some other process.
    pid_ = -1;
    error_ = std::string("Xvfb cannot be started: ") + std::strerror(rc);
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, so only the newline marks it complete: "99\n" becomes the
  // name ":99".
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd in{ready[0], POLLIN, 0};
    if (poll(&in, 1, 200) <= 0) continue;
    char buf[32];
    const auto n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not report its display";
    return;
  }
  name_ = ":" + number.substr(0, number.find('\n'));
  display_ = XOpenDisplay(name_.c_str());
  if (!display_) error_ = "cannot connect to Xvfb on " + name_;
}

// Closes the connection before stopping the server. SIGTERM gets about 5 seconds (100 waits of 50
// ms), then SIGKILL; the child is reaped either way, so no zombie is left.
VirtualDisplay::~VirtualDisplay() {
  if (display_) XCloseDisplay(dpy(display_));
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {

// Takes the UTF-8 _NET_WM_NAME first and falls back to the older WM_NAME when that property is
// absent. Both texts are allocated by Xlib and must be given back with XFree.
std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

// The process id the window's program has set in _NET_WM_PID, or 0 when there is none.
int window_pid(Display* d, Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  int pid = 0;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    // Xlib hands out 32-bit property items as an array of long, also where long has 64 bits, so
    // the value must be read as an unsigned long.
    if (count == 1) pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

// Errors about windows that vanished between listing and asking are expected here.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Waits until a viewable window has exactly this title and, unless pid is 0, this process id;
// returns 0 when the limit passes first. Only direct children of the root are looked at, so a
// window manager that wraps windows in frames would hide them from this search.
unsigned long VirtualDisplay::find_window(const std::string& title, int pid,
                                          std::chrono::milliseconds limit) const {
  if (!display_) return 0;
  Display* d = dpy(display_);
  // Xlib's default handler ends the process on an error such as BadWindow. The handler is
  // process-wide and stays set after the return, so it also covers later calls such as geometry,
  // which install none themselves.
  XSetErrorHandler(ignore_x_errors);
  unsigned long found = 0;
  wait_until(
      [&] {
        Window root_return, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        XSync(d, False);
        if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return false;
        for (unsigned int i = 0; i < n && !found; ++i) {
          XWindowAttributes attrs;
          if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable)
            continue;
          if (window_title(d, children[i]) != title) continue;
          if (pid != 0 && window_pid(d, children[i]) != pid) continue;
          found = children[i];
        }
        if (children) XFree(children);
        return found != 0;
      },
      limit);
  return found;
}

// True only while the window is mapped and viewable; a hidden window counts as not existing, just
// like a destroyed one.
bool VirtualDisplay::window_exists(unsigned long window) const {
  if (!display_) return false;
  Display* d = dpy(display_);
  XSetErrorHandler(ignore_x_errors);
  XSync(d, False);
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, window, &attrs) != 0 && attrs.map_state == IsViewable;
}

Rect VirtualDisplay::geometry(unsigned long window) const {
  Rect r;
  if (!display_) return r;
  Display* d = dpy(display_);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) return r;
  Window child;
  // attrs.x and attrs.y are relative to the parent window; translating the window's origin gives
  // root coordinates, which match the pixels of screenshot and grab.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &r.x, &r.y, &child);
  r.width = attrs.width;
  r.height = attrs.height;
  return r;
}

VirtualDisplay::SizeHints VirtualDisplay::size_hints(unsigned long window) const {
  SizeHints out;
  if (!display_) return out;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(dpy(display_), window, &hints, &supplied)) return out;
  // The flags say which hints the program really set; a limit that was not set keeps the default
  // of SizeHints.
  if (hints.flags & PMinSize) {
    out.min_width = hints.min_width;
    out.min_height = hints.min_height;
  }
  if (hints.flags & PMaxSize) {
    out.max_width = hints.max_width;
    out.max_height = hints.max_height;
  }
  return out;
}

// Asks the way a window manager does when its close button is pressed. The program decides what
// follows, so callers have to wait for the window or process to go, for example with
// window_exists.
void VirtualDisplay::request_close(unsigned long window) const {
  if (!display_) return;
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &event);
  // Xlib buffers requests; without the flush the message might not leave until some later call.
  XFlush(d);
}

// Takes root coordinates. The pause of 0.2 seconds between the move and the press gives the
// program time to handle the pointer's arrival.
void VirtualDisplay::click(int x, int y) const {
  Process::Options options;
  options.env = {{"DISPLAY", name_}};
  // No --sync: a move to where the pointer already is would wait for ever.
  Process xdotool({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep",
                   "0.2", "click", "1"},
                  options);
  xdotool.wait(std::chrono::seconds(15));
}

// Saves the whole screen as name.png in the artifact folder, where it stays, and returns its
// pixels. Gives nullopt if a tool fails or the size does not fit.
std::optional<Image> VirtualDisplay::screenshot(const std::string& name) const {
  if (!display_) return std::nullopt;
  const auto png = artifact_dir() / (name + ".png");
  const auto raw = artifact_dir() / (name + ".rgb");
  Process::Options options;
  options.env = {{"DISPLAY", name_}};
  Process shot({"/usr/bin/import", "-window", "root", png.string()}, options);
  if (shot.wait(std::chrono::seconds(60)) != 0) return std::nullopt;
  // Read the file back, so that what is checked is what was saved.
  Process convert({"/usr/bin/convert", png.string(), "-depth", "8", ("rgb:" + raw.string())});
  if (convert.wait(std::chrono::seconds(60)) != 0) return std::nullopt;
  Image image;
  Display* d = dpy(display_);
  // The raw file has no header, so the size comes from the display and the byte count is checked
  // against it: 1600 x 1000 needs 4,800,000 bytes.
  image.width = DisplayWidth(d, DefaultScreen(d));
  image.height = DisplayHeight(d, DefaultScreen(d));
  const std::string bytes = read_file(raw);
  std::filesystem::remove(raw);
  if (bytes.size() != static_cast<std::size_t>(image.width) * image.height * 3) return std::nullopt;
  image.rgb.assign(bytes.begin(), bytes.end());
  return image;
}

// Reads the screen straight from the server, with no outside tool and no file, which suits
// repeated looks better than screenshot.
std::optional<Image> VirtualDisplay::grab() const {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  const int width = DisplayWidth(d, DefaultScreen(d));
  const int height = DisplayHeight(d, DefaultScreen(d));
  XImage* x = XGetImage(d, DefaultRootWindow(d), 0, 0, width, height, AllPlanes, ZPixmap);
  if (!x) return std::nullopt;
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  std::size_t i = 0;
  for (int y = 0; y < height; ++y)
    for (int xx = 0; xx < width; ++xx) {
      const unsigned long p = XGetPixel(x, xx, y);
      // The fixed shifts rely on the 24-bit screen the constructor asks for, with red in the top
      // byte: 0x336699 gives 0x33, 0x66, 0x99.
      image.rgb[i++] = static_cast<unsigned char>((p & x->red_mask) >> 16);
      image.rgb[i++] = static_cast<unsigned char>((p & x->green_mask) >> 8);
      image.rgb[i++] = static_cast<unsigned char>(p & x->blue_mask);
    }
  XDestroyImage(x);
  return image;
}

}  // namespace tevke::test::desktop
