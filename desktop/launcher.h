// The desktop launcher `tevke_app`: data folder, log redirection, reuse of a running
// instance, the in-process server on the loopback address, and the main sequence.
#pragma once

#include "tevke/app/player_server.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tevke::desktop {

// Base port: the only port asked for a running instance, and the first of the ports
// tried for the launcher's own server.
inline constexpr unsigned short PORT = 8765;
// How many consecutive ports from PORT the launcher tries for its own server.
inline constexpr int PORT_TRIES = 20;
// Title of the application window and of the status window.
inline constexpr const char* TITLE = "Tevke";
// Client key of the Microsoft Edge WebView2 runtime in the Windows registry.
inline constexpr const char* WEBVIEW2_ID = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Time-out of the running-instance check, for connecting and for each read.
inline constexpr double RUNNING_TIMEOUT = 1.5;
// Poll interval of the server's accept loop, seconds.
inline constexpr double POLL_INTERVAL = 0.5;
// The log inside the data folder.
inline constexpr const char* LOG_NAME = "tevke.log";

// The data folder (default_home), created with any missing parents. A folder that
// exists is accepted as it is; throws std::filesystem::filesystem_error when the folder
// cannot be made or the path exists and is no folder.
std::filesystem::path home();

// Points every missing standard stream (output, error) at `tevke.log` in `folder`,
// opened for appending, or at the null device when the log cannot be opened. Streams
// that exist are left untouched; with both present nothing is opened. Redirected
// standard output becomes line-buffered. Call once, early, from the main thread.
void quiet_output(const std::filesystem::path& folder);

// True when GET /api/health on 127.0.0.1:`port` answers 2xx with a UTF-8 JSON object
// whose `app` is "tevke". Any failure (refused, RUNNING_TIMEOUT passed while
// connecting or between two reads, error status, a redirect, other body) gives false.
// Asked through the relay's upstream client, without proxy. Thread-safe; never throws.
bool running(unsigned short port);

// A server started by start_server: serving on a detached background thread.
struct StartedServer {
  std::shared_ptr<app::PlayerServer> server;
  unsigned short port = 0;
};

// Builds the player's server on 127.0.0.1 with the default settings on the first free
// port of `first` .. `first` + `count` - 1 (app::PlayerServer::create_on_free_port),
// then runs its accept loop on a detached thread. The port listens before this returns.
// Throws std::runtime_error("Boş port bulunamadı (first-last)") when every port is
// taken; other failures pass through.
StartedServer start_server(unsigned short first = PORT, int count = PORT_TRIES);

// app::PlayerServer::stop; a null server (a running instance was reused) does nothing.
void stop_server(const std::shared_ptr<app::PlayerServer>& server) noexcept;

// The main sequence of `tevke_app`. Never returns: after the window closes, an error
// or an interrupt (SIGINT/SIGTERM, Ctrl+C), it stops its server, flushes the standard
// streams and ends the process without running static destructors, so that connection
// threads still at work cannot meet destroyed globals. Exit status 0 after a normal end
// or an interrupt, 1 after an error.
[[noreturn]] void launcher_main();

}  // namespace tevke::desktop
