// The command-line entry of `tevke`: options, checks, port search, banner, browser
// start, serving until interrupted, shutdown.
#include "tevke/cli/cli.h"

#include "tevke/common/browser.h"
#include "tevke/common/interrupt.h"
#include "tevke/common/ip.h"
#include "tevke/common/paths.h"
#include "tevke/common/thread.h"
#include "tevke/common/version.h"
#include "tevke/app/player_server.h"
#include "tevke/relay/upstream_request.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace tevke::cli {
namespace {

// Turns the command line into a running player server and the process's exit status. Arguments are
// parsed into one Options value, checked, and copied into the server settings; the server is then
// created on a free port, the banner printed and the browser started from a detached thread, while
// the calling thread stays in the server's run loop. Two atomics link the interrupt callback to
// that loop: one records that an interrupt came, the other holds the server once it may be
// stopped. The callback has to be installed before the server or any other thread exists.
constexpr int kPortsTried = 20;

struct Options {
  int port = 8765;
  bool lan = false;
  std::string host;
  bool insecure = false;
  std::string user_agent = std::string(relay::DEFAULT_UA);
  double timeout = 20.0;
  bool no_browser = false;
  bool verbose = false;
  std::string pair_ip;
  int conversions = transcode::default_conversion_limit();
};

// Flushes after each line, so that the banner shows at once even when stdout is a pipe or a file
// and would otherwise be held in a buffer.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A word of the command line as a shell would need it.
std::string shell_word(const std::string& w) {
  // An empty word must be quoted too, or it would vanish from the command. Inside single quotes
  // only the quote itself needs care: it closes the string, adds an escaped quote and reopens, so
  // it's becomes 'it'\''s'.
  if (!w.empty() && w.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;!#~") == std::string::npos) return w;
  std::string out = "'";
  for (char c : w) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Flushes by hand because quick_exit is not required to flush C streams. Nothing after a call to
// this runs, local destructors included.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads are not waited for; end without running static destructors
  // underneath them.
  std::quick_exit(status);
}

}  // namespace

int run(int argc, char** argv) {
  Options o;
  CLI::App app("Tevke - yerel IPTV oynatıcı", "tevke");
  app.set_help_flag("-h,--help", "bu yardımı göster ve çık");
  // The upper bound leaves room for the whole search: 65535 - 19 = 65516, and the 20th port tried
  // from there is 65535.
  app.add_option("--port", o.port, "dinlenecek port (varsayılan 8765)")
      ->check(CLI::Range(1, 65535 - (kPortsTried - 1)).description(""))
      ->type_name("PORT");
  app.add_flag("--lan", o.lan, "aynı ağdaki cihazların (telefon, tablet, TV) erişimine izin ver");
  app.add_option("--host", o.host, "dinlenecek adres (ileri düzey)")->type_name("ADRES");
  app.add_flag("--insecure", o.insecure, "kaynak sunucuların SSL sertifikalarını doğrulama");
  app.add_option("--user-agent", o.user_agent, "yayın isteklerinde kullanılacak User-Agent")->type_name("METİN");
  // CLI11 takes an empty string from a validator as acceptance and other text as the error
  // message. The isfinite test is needed because stod also reads "inf" and "nan".
  app.add_option("--timeout", o.timeout, "kaynak sunucu zaman aşımı (sn)")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            double d = 0;
            try {
              d = std::stod(v);
            } catch (...) {
              return "sayı olmalı";
            }
            return (std::isfinite(d) && d > 0) ? std::string() : std::string("sıfırdan büyük olmalı");
          },
          "", ""))
      ->type_name("SN");
  app.add_flag("--no-browser", o.no_browser, "tarayıcıyı otomatik açma");
  app.add_flag("--verbose", o.verbose, "tüm istekleri kaydet");
  app.add_option("--pair-ip", o.pair_ip,
                 "cihaz eşleştirmede gösterilecek yerel ağ adresi (otomatik bulunan yanlışsa, örn. 192.168.1.20)")
      ->type_name("IP");
  app.add_option("--conversions", o.conversions,
                 "aynı anda en çok kaç yayın dönüştürülsün (varsayılan: işlemci çekirdeği sayısı; 0: hiç)")
      ->check(CLI::Range(0, 64).description(""))
      ->type_name("SAYI");

  try {
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise -h would
    // print the usage error and return 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "kullanım: tevke [-h] [--port PORT] [--lan] [--host ADRES] [--insecure] [--user-agent METİN]"
                 " [--timeout SN] [--no-browser] [--verbose] [--pair-ip IP] [--conversions SAYI]\n"
              << "tevke: hata: " << e.what() << "\n";
    return 2;
  }

  if (!o.pair_ip.empty() && !is_private_v4(o.pair_ip)) {
    say("--pair-ip yerel ağ adresi olmalı (10.x, 172.16-31.x ya da 192.168.x).");
    return 1;
  }
  std::error_code ec;
  // The error_code form does not throw: a folder that cannot be read counts as a missing page and
  // gets the same message.
  if (!std::filesystem::is_regular_file(web_root() / "index.html", ec)) {
    say("web/index.html bulunamadı. tevke dosyasını web klasörüyle aynı yerde çalıştır.");
    return 1;
  }

  // Interrupts must be routed before any other thread starts.
  std::shared_ptr<app::PlayerServer> server;
  std::atomic<bool> interrupted{false};
  std::atomic<app::PlayerServer*> serving{nullptr};
  // Runs on another thread. The flag is set before the server is told to stop, so the main thread
  // finds it set once the run loop returns. While the server pointer is still null there is no
  // loop to stop, and the process ends here with status 0.
  handle_interrupts([&] {
    interrupted = true;
    if (app::PlayerServer* s = serving.load()) s->stop_running();
    else finish(0);  // interrupted before serving began
  });

  // An explicit --host wins over --lan; without either, only this machine can connect.
  const std::string host = !o.host.empty() ? o.host : (o.lan ? "0.0.0.0" : "127.0.0.1");
  app::ServerSettings settings;
  settings.insecure = o.insecure;
  settings.user_agent = o.user_agent;
  settings.timeout = o.timeout;
  settings.verbose = o.verbose;
  settings.lan = o.lan;
  settings.max_conversions = o.conversions;
  if (!o.pair_ip.empty()) settings.pair_ip = o.pair_ip;

  try {
    // Two kinds of failure: an exception brings its own message, while a null server is reported
    // below as no free port, with the range tried (8765-8784 by default).
    server = app::PlayerServer::create_on_free_port(host, {static_cast<unsigned short>(o.port), kPortsTried}, settings);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  if (!server) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "Boş port bulunamadı (%d-%d). --port ile başka bir port dene.", o.port,
                  o.port + kPortsTried - 1);
    say(msg);
    return 1;
  }

  // Ask the server, since the search may have moved past the requested port.
  const int port = server->port();
  const std::string local_url = "http://localhost:" + std::to_string(port) + "/";
  say("");
  say(std::string("  Tevke ") + VERSION + " çalışıyor");
  say("  Bu bilgisayarda : " + local_url);
  if (o.lan || host == "0.0.0.0") {
    if (auto lan_ip = lan_address()) say("  Aynı ağdan      : http://" + *lan_ip + ":" + std::to_string(port) + "/");
  } else {
    // Rebuilds the user's own command with --lan added, each word quoted again because the shell
    // has already removed the original quotes.
    std::string cmd = shell_word(argv[0]);
    for (int i = 1; i < argc; ++i) cmd += " " + shell_word(argv[i]);
    say("  Telefon/TV için : " + cmd + " --lan");
  }
  if (o.insecure) say("  Uyarı           : SSL sertifika doğrulaması kapalı (--insecure)");
  say("  Durdurmak için Ctrl+C");
  say("");

  if (!o.no_browser) {
    // Started before run(), which blocks this thread; the delay gives the accept loop time to
    // begin. The address is captured by value because nobody waits for this thread.
    spawn_detached([local_url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      open_in_browser(local_url);
    });
  }

  // From here on an interrupt stops the run loop instead of ending the process directly.
  serving = server.get();
  int status = 0;
  try {
    server->run(0.5);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    status = 1;
  }
  if (interrupted) {
    say("");
    say("  Tevke kapatıldı.");
  }
  // Must be called explicitly: finish() never returns, so the shared pointer's destructor will not
  // run.
  server->stop();
  finish(status);
}

}  // namespace tevke::cli
