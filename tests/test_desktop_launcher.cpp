// The launcher as a process, without a display: console line, reuse of a running
// instance, port search, the log for missing standard streams, interrupts, failures.
#include "desktop/launcher.h"
#include "desktop_support/harness.h"
#include "support/http_client.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace tevke;
using namespace tevke::test::desktop;
using test::Process;
using tevke::desktop::PORT;
using namespace std::chrono_literals;

namespace {

std::string console_line(int port) {
  return "Tevke 1.7.0 masaüstü: http://localhost:" + std::to_string(port) + "/\n";
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto error = enter_own_loopback();
    // A fatal failure in SetUp keeps the test body from running, so no launcher is started on the
    // ports of the surrounding network.
    ASSERT_EQ(error, "") << "a network namespace of the test's own is needed for the fixed ports";
  }

  // tevke_app with its data folder in `home`, no display, and `more` options.
  std::unique_ptr<Process> launch(const std::filesystem::path& home, Process::Options more = {}) {
    more.env.emplace_back("TEVKE_HOME", home.string());
    // Both variables go, since a window toolkit can reach a display through X11 or Wayland; one
    // inherited from a desktop session would let a window open.
    more.unset_env.push_back("DISPLAY");
    more.unset_env.push_back("WAYLAND_DISPLAY");
    return std::make_unique<Process>(std::vector<std::string>{TEVKE_APP_BINARY}, more);
  }

  static bool healthy(int port) {
    auto reply = test::http_request(port, "GET", "/api/health");
    return reply.status == 200 && reply.body.find("\"app\": \"tevke\"") != std::string::npos;
  }

  // Launches that use this folder within one test share it, while googletest builds a new fixture,
  // and so a new folder, for the next test.
  TempDir home_;
};

}  // namespace

TEST_F(Launcher, WithoutDisplayServesUntilInterrupted) {
  // The second round expects the base port again, so it also depends on the first round having
  // released it.
  for (int sig : {SIGINT, SIGTERM}) {
    auto app = launch(home_.path());
    ASSERT_TRUE(app->wait_for_output(console_line(PORT), 20s)) << app->out() << app->err();
    EXPECT_EQ(app->out(), console_line(PORT));
    EXPECT_TRUE(healthy(PORT));
    // No window toolkit can open a window here: it waits, and goes on serving.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(healthy(PORT));
    // Standard error may already hold the report about the missing display, so only what is added
    // after the signal counts.
    const auto err_before = app->err();
    app->signal(sig);
    EXPECT_EQ(app->wait(10s), 0) << "signal " << sig;
    EXPECT_EQ(app->err(), err_before) << "an interrupt is not reported";
    EXPECT_TRUE(port_free(PORT)) << "the server was stopped";
    // Both standard streams were there: no log.
    EXPECT_FALSE(std::filesystem::exists(home_ / "tevke.log"));
  }
}

TEST_F(Launcher, MissingStreamsGoToTheLog) {
  struct Case {
    bool close_stdout, close_stderr;
  };
  // The pair with both streams open is left out: WithoutDisplayServesUntilInterrupted covers it
  // and expects no log at all.
  for (const Case c : {Case{false, true}, Case{true, true}, Case{true, false}}) {
    // A new folder for each case, because the log is appended to and the console line is expected
    // at position 0.
    TempDir home;
    Process::Options options;
    options.close_stdout = c.close_stdout;
    options.close_stderr = c.close_stderr;
    auto app = launch(home.path(), options);
    const auto log = home / "tevke.log";
    // Without a display the window fails with a report on standard error.
    ASSERT_TRUE(wait_until(
        [&] {
          return read_file(log).find("ekran yok") != std::string::npos ||
                 app->err().find("ekran yok") != std::string::npos;
        },
        20s))
        << "log: " << read_file(log) << " err: " << app->err();
    // The window's report does not prove that the server answers yet, so health is awaited
    // separately before the signal.
    ASSERT_TRUE(wait_until([&] { return healthy(PORT); }, 10s));
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(10s), 0);

    // Read only after the process has ended, when nothing more can be written to the log.
    const std::string logged = read_file(log);
    const std::string line = console_line(PORT);
    SCOPED_TRACE("stdout closed: " + std::to_string(c.close_stdout) +
                 ", stderr closed: " + std::to_string(c.close_stderr));
    // Case{true, false} must put the line in the log and leave the report on standard error;
    // Case{false, true} is the reverse, and Case{true, true} sends both to the one log.
    if (c.close_stdout) {
      EXPECT_EQ(logged.find(line), 0u) << logged;  // the console line first
      EXPECT_EQ(app->out(), "");
    } else {
      EXPECT_EQ(logged.find(line), std::string::npos) << logged;
      EXPECT_EQ(app->out(), line);
    }
    if (c.close_stderr) {
      EXPECT_NE(logged.find("Pencere açılamadı: ekran yok"), std::string::npos) << logged;
      EXPECT_EQ(app->err(), "");
    } else {
      // The shorter prefix makes this stricter than the full sentence: a report giving another
      // reason would fail it too.
      EXPECT_EQ(logged.find("Pencere açılamadı"), std::string::npos) << logged;
      EXPECT_NE(app->err().find("Pencere açılamadı"), std::string::npos);
    }
  }
}

TEST_F(Launcher, LogIsAppendedAcrossRuns) {
  for (int run = 0; run < 2; ++run) {
    Process::Options options;
    options.close_stdout = true;
    options.close_stderr = true;
    auto app = launch(home_.path(), options);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto text = read_file(home_ / "tevke.log");
          std::size_t n = 0;
          for (auto at = text.find("masaüstü"); at != std::string::npos; at = text.find("masaüstü", at + 1))
            ++n;
          // Run 0 waits for one console line and run 1 for two. If the second start emptied the
          // log, the count would stay at 1 and the wait would run out.
          return n == static_cast<std::size_t>(run + 1);
        },
        20s))
        << read_file(home_ / "tevke.log");
    app->signal(SIGINT);
    EXPECT_EQ(app->wait(10s), 0);
  }
}

TEST_F(Launcher, UnwritableLogFallsBackToTheNullDevice) {
  // The log's name is taken by a folder: it cannot be opened, the launcher runs on.
  std::filesystem::create_directories(home_ / "tevke.log");
  Process::Options options;
  options.close_stdout = true;
  options.close_stderr = true;
  auto app = launch(home_.path(), options);
  // With both streams closed and no log there is no text to wait for, so the health answer is the
  // sign of readiness.
  ASSERT_TRUE(wait_until([&] { return healthy(PORT); }, 20s));
  EXPECT_TRUE(app->running());
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(10s), 0);
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "tevke.log"));
}

TEST_F(Launcher, OtherProgramsOnTheBasePortAreSkipped) {
  struct Case {
    const char* what;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"silent", std::nullopt},
      {"error status", http_reply("503 Service Unavailable", R"({"app":"tevke"})")},
      {"JSON without app", http_reply("200 OK", R"({"name":"something"})")},
  };
  for (const auto& c : cases) {
    // Lives until the end of the loop body, so the base port stays taken for the launcher's whole
    // life and is given up before the next case.
    StandIn other(PORT, c.reply);
    ASSERT_TRUE(other.ok());
    auto app = launch(home_.path());
    EXPECT_TRUE(app->wait_for_output(console_line(PORT + 1), 25s)) << c.what << ": " << app->out();
    EXPECT_TRUE(healthy(PORT + 1)) << c.what;
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(10s), 0);
  }
}

TEST_F(Launcher, SecondLauncherReusesTheFirst) {
  auto first = launch(home_.path());
  // The first launcher must be up before the second starts; otherwise the second could find the
  // base port empty and serve there itself.
  ASSERT_TRUE(first->wait_for_output(console_line(PORT), 20s)) << first->err();
  auto second = launch(home_.path());
  ASSERT_TRUE(second->wait_for_output(console_line(PORT), 20s)) << second->err();
  EXPECT_TRUE(port_free(PORT + 1)) << "the second launcher started a server of its own";
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_TRUE(healthy(PORT)) << "the first instance must go on running";
  EXPECT_TRUE(first->running());
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);
}

TEST_F(Launcher, InstanceAwayFromTheBasePortIsNotFound) {
  StandIn other(PORT, std::nullopt);
  auto first = launch(home_.path());
  ASSERT_TRUE(first->wait_for_output(console_line(PORT + 1), 25s)) << first->out();
  auto second = launch(home_.path());
  EXPECT_TRUE(second->wait_for_output(console_line(PORT + 2), 25s)) << second->out();
  EXPECT_TRUE(healthy(PORT + 1));
  EXPECT_TRUE(healthy(PORT + 2));
}

TEST_F(Launcher, CommandLineServerCountsAsRunningInstance) {
  Process cli({TEVKE_BINARY, "--no-browser", "--port", std::to_string(PORT)});
  ASSERT_TRUE(wait_until([&] { return healthy(PORT); }, 20s)) << cli.out() << cli.err();
  auto app = launch(home_.path());
  EXPECT_TRUE(app->wait_for_output(console_line(PORT), 20s)) << app->out();
  EXPECT_TRUE(port_free(PORT + 1));
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(10s), 0);
  // Ending a launcher that reused a server must leave that server alone, whichever program started
  // it.
  EXPECT_TRUE(healthy(PORT));
}

TEST_F(Launcher, NoFreePortEndsWithAReport) {
  std::vector<std::unique_ptr<StandIn>> taken;
  for (int i = 0; i < desktop::PORT_TRIES; ++i)
    taken.push_back(std::make_unique<StandIn>(PORT + i, std::nullopt));
  auto app = launch(home_.path());
  EXPECT_EQ(app->wait(30s), 1);
  EXPECT_EQ(app->out(), "") << "no console line, no window";
  const auto err = app->err();
  EXPECT_NE(err.find("start_server"), std::string::npos) << err;
  EXPECT_NE(err.find("Hata: Boş port bulunamadı (8765-8784)"), std::string::npos) << err;
}

TEST_F(Launcher, DataFolderInTheWayEndsAtOnce) {
  write_file(home_ / "file", "x");
  // The data folder's path names a regular file, so no folder can be created there.
  auto app = launch(home_ / "file");
  EXPECT_EQ(app->wait(20s), 1);
  EXPECT_EQ(app->out(), "");
  EXPECT_NE(app->err().find("home"), std::string::npos) << app->err();
  EXPECT_TRUE(port_free(PORT)) << "no server before the data folder exists";
}
