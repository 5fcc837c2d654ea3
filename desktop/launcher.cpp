// The desktop launcher: data folder, log redirection, instance check, in-process server
// and the main sequence that ties them to the windows.
#include "desktop/launcher.h"

#include "desktop/report.h"
#include "desktop/window.h"
#include "tevke/common/data_folder.h"
#include "tevke/common/thread.h"
#include "tevke/common/utf8.h"
#include "tevke/common/version.h"
#include "tevke/relay/upstream_client.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tevke::desktop {
namespace {

// The largest health reply read: the record is a few hundred bytes.
constexpr std::size_t RUNNING_BODY_LIMIT = 65536;

std::string address(unsigned short port) {
  return "http://localhost:" + std::to_string(port) + "/";
}

// What the end of the process needs: the server to stop, and whether the end has begun.
// Never destroyed (the process ends with _Exit), so any thread may reach it at any time.
struct Ending {
  std::mutex mu;
  std::shared_ptr<app::PlayerServer> server;  // guarded by mu
};

Ending& ending() {
  static Ending* e = new Ending;
  return *e;
}

void keep_server(std::shared_ptr<app::PlayerServer> server) {
  std::lock_guard<std::mutex> lock(ending().mu);
  ending().server = std::move(server);
}

// Stops the server and ends the process. The lock is held until the process is gone,
// so a second caller (the main thread and an interrupt at once) waits for that end.
[[noreturn]] void finish(int status) {
  ending().mu.lock();
  stop_server(ending().server);
  std::fflush(nullptr);
  std::_Exit(status);
}

#if defined(_WIN32)
BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) finish(0);
  return FALSE;
}

void watch_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }
#else
// Signals reach a pipe, read by a thread of their own. The signal mask is left alone,
// so programs started from here (the web view's processes, the browser) get the usual
// signal handling.
int g_interrupt_pipe[2] = {-1, -1};

extern "C" void on_interrupt_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] auto n = write(g_interrupt_pipe[1], &byte, 1);
  errno = saved;
}

void watch_interrupts() {
  // A reader that closed our output must not end the launcher without its stop.
  std::signal(SIGPIPE, SIG_IGN);
  if (pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The reading end blocks; only the handler's end must never wait.
  fcntl(g_interrupt_pipe[0], F_SETFL, 0);
  spawn_detached([] {
    char byte;
    for (;;) {
      const auto n = read(g_interrupt_pipe[0], &byte, 1);
      if (n == 1) finish(0);  // an interrupt is no error: stopped, not reported
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  });
  struct sigaction action{};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
#endif

#if defined(_WIN32)
void keep_from_children() {}
#else
// Descriptors opened so far, the server's listening socket among them, are not for the
// programs started from here (the web view's processes, the browser): a browser that
// inherited the listening socket would hold the port open after the launcher ended.
void keep_from_children() {
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      fds.push_back(std::stoi(name));
  }
  for (int fd : fds) {
    if (fd <= STDERR_FILENO) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}
#endif

}  // namespace

std::filesystem::path home() {
  const auto folder = default_home();
  std::filesystem::create_directories(folder);
  if (!std::filesystem::is_directory(folder))
    throw std::filesystem::filesystem_error(
        "Veri klasörü oluşturulamadı", folder,
        std::make_error_code(std::errc::not_a_directory));
  return folder;
}

#if defined(_WIN32)
void quiet_output(const std::filesystem::path& folder) {
  // A windowed program has no console: its standard streams have no handle behind them.
  auto missing = [](FILE* stream) {
    const int fd = _fileno(stream);
    return fd < 0 || _get_osfhandle(fd) < 0;
  };
  const bool out = missing(stdout), err = missing(stderr);
  if (!out && !err) return;
  const auto log = (folder / LOG_NAME).wstring();
  for (FILE* stream : {stdout, stderr}) {
    if (stream == stdout ? !out : !err) continue;
    if (!_wfreopen(log.c_str(), L"a", stream)) {
      if (!freopen("NUL", "w", stream)) continue;
    }
    setvbuf(stream, nullptr, _IOLBF, 4096);
  }
}
#else
void quiet_output(const std::filesystem::path& folder) {
  auto missing = [](int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; };
  const bool out = missing(STDOUT_FILENO), err = missing(STDERR_FILENO);
  if (!out && !err) return;
  const auto log = folder / LOG_NAME;
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The descriptor just opened may itself be one of the missing ones (the lowest free
  // number is taken): keep it then, and let programs started later inherit it.
  bool kept = false;
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (target == STDOUT_FILENO ? !out : !err) continue;
    if (fd == target) {
      fcntl(fd, F_SETFD, 0);
      kept = true;
    } else {
      dup2(fd, target);
    }
  }
  if (!kept) close(fd);
  if (out) setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (err) setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}
#endif

bool running(unsigned short port) {
  try {
    relay::ClientOptions options;
    options.follow_redirects = false;
    options.use_proxy = false;  // the loopback address, never a proxy
    static const relay::UpstreamClient client(options);
    relay::UpstreamRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    const auto response = client.open(request, RUNNING_TIMEOUT);
    const std::string body = response->read_up_to(RUNNING_BODY_LIMIT + 1);
    response->close();
    if (body.size() > RUNNING_BODY_LIMIT || !utf8_valid(body)) return false;
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return false;
    const auto app = value.find("app");
    return app != value.end() && app->is_string() && app->get<std::string>() == "tevke";
  } catch (const std::exception&) {
    return false;  // refused, timed out, an error status, a broken reply
  }
}

StartedServer start_server(unsigned short first, int count) {
  auto server = app::PlayerServer::create_on_free_port("127.0.0.1", {first, count});
  if (!server) {
    char message[64];
    std::snprintf(message, sizeof message, "Boş port bulunamadı (%d-%d)", static_cast<int>(first),
                  static_cast<int>(first) + count - 1);
    throw std::runtime_error(message);
  }
  try {
    spawn_detached([server] {
      try {
        server->run(POLL_INTERVAL);
      } catch (...) {
        report_error(std::current_exception());
      }
    });
  } catch (...) {
    server->close();
    throw;
  }
  return {server, server->port()};
}

void stop_server(const std::shared_ptr<app::PlayerServer>& server) noexcept {
  if (server) server->stop();
}

void launcher_main() {
  std::filesystem::path folder;
  try {
    folder = in_call("home", [] { return home(); });
    in_call("quiet_output", [&] { quiet_output(folder); });
  } catch (...) {
    // Before any server exists: nothing to stop.
    report_error(std::current_exception());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  watch_interrupts();

  int status = 0;
  try {
    in_call("launcher_main", [&] {
      std::string url;
      if (in_call("running", [] { return running(PORT); })) {
        url = address(PORT);  // that instance serves; this launcher starts nothing
      } else {
        auto started = in_call("start_server", [] { return start_server(); });
        keep_server(started.server);
        url = address(started.port);
      }
      keep_from_children();
      std::printf("Tevke %s masaüstü: %s\n", VERSION, url.c_str());
      std::fflush(stdout);
      if (!in_call("open_window", [&] { return open_window(url, folder); }))
        in_call("browser_fallback", [&] { browser_fallback(url); });
    });
  } catch (...) {
    report_error(std::current_exception());
    status = 1;
  }
  finish(status);
}

}  // namespace tevke::desktop
