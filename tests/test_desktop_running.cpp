// The launcher's server: recognising a running instance, starting on the first free
// port, stopping; and the error report with its chain of calls.
#include "desktop/launcher.h"
#include "desktop/report.h"
#include "desktop_support/harness.h"
#include "support/http_client.h"

#include <gtest/gtest.h>

using namespace tevke;
using namespace tevke::test::desktop;
using tevke::desktop::PORT;
using Clock = std::chrono::steady_clock;

namespace {

class LauncherServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto error = enter_own_loopback();
    ASSERT_EQ(error, "") << "a network namespace of the test's own is needed for the fixed ports";
  }
};

}  // namespace

TEST_F(LauncherServer, RecognisesARealInstance) {
  auto started = desktop::start_server();
  EXPECT_EQ(started.port, PORT);
  EXPECT_TRUE(desktop::running(PORT));
  desktop::stop_server(started.server);
  EXPECT_FALSE(desktop::running(PORT));
}

TEST_F(LauncherServer, OtherAnswersAreNoInstance) {
  struct Case {
    const char* what;
    std::string reply;
  };
  // Several replies contain the expected words without being the expected record, such as the
  // array ["app","tevke"], so a plain text search would accept them. The body has to be a valid
  // JSON object whose `app` is the string "tevke", and an error status rules out even that.
  const Case cases[] = {
      {"error status with the right body", http_reply("500 Internal Server Error", R"({"app":"tevke"})")},
      {"404", http_reply("404 Not Found", "Bulunamadı", "text/plain")},
      {"not JSON", http_reply("200 OK", "<html>tevke</html>", "text/html")},
      {"JSON without app", http_reply("200 OK", R"({"version":"1.7.0"})")},
      {"another app", http_reply("200 OK", R"({"app":"other"})")},
      {"app not a string", http_reply("200 OK", R"({"app":1})")},
      {"JSON array", http_reply("200 OK", R"(["app","tevke"])")},
      {"JSON string", http_reply("200 OK", R"("tevke")")},
      {"not UTF-8", http_reply("200 OK", "{\"app\":\"tevke\",\"x\":\"\xff\"}")},
      {"empty body", http_reply("200 OK", "")},
      {"redirect", "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:8766/api/health\r\n\r\n"},
  };
  for (const auto& c : cases) {
    StandIn stand_in(PORT, c.reply);
    ASSERT_TRUE(stand_in.ok());
    EXPECT_FALSE(desktop::running(PORT)) << c.what;
  }
  // The same stand-in with the right record does count: the check reads only `app`.
  StandIn right(PORT, http_reply("200 OK", R"({"app":"tevke","version":"0.1"})"));
  EXPECT_TRUE(desktop::running(PORT));
}

TEST_F(LauncherServer, NothingListeningIsNoInstance) {
  const auto start = Clock::now();
  EXPECT_FALSE(desktop::running(PORT));
  // An absent listener must be noticed without sitting through a long wait, since this check comes
  // before a normal first start.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(LauncherServer, SilentListenerGivesUpAfterTheTimeOut) {
  StandIn silent(PORT, std::nullopt);
  ASSERT_TRUE(silent.ok());
  const auto start = Clock::now();
  EXPECT_FALSE(desktop::running(PORT));
  const auto took = Clock::now() - start;
  // The lower bound shows that the listener was really given time to answer; the upper one leaves
  // room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST_F(LauncherServer, StartMovesPastTakenPorts) {
  StandIn first(PORT, std::nullopt);
  StandIn second(PORT + 1, http_reply("200 OK", R"({"app":"tevke"})"));
  auto started = desktop::start_server();
  EXPECT_EQ(started.port, PORT + 2);
  ASSERT_TRUE(started.server);
  // Listening before start_server returned, and served by the background loop.
  auto reply = test::http_request(started.port, "GET", "/api/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"app\": \"tevke\""), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("\"lan\": false"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("\"insecure\": false"), std::string::npos) << reply.body;
  desktop::stop_server(started.server);
  EXPECT_TRUE(port_free(started.port));
}

TEST_F(LauncherServer, NoFreePortFails) {
  std::vector<std::unique_ptr<StandIn>> taken;
  for (int i = 0; i < desktop::PORT_TRIES; ++i)
    taken.push_back(std::make_unique<StandIn>(PORT + i, std::nullopt));
  try {
    desktop::start_server();
    FAIL() << "a server started with every port taken";
  } catch (const std::runtime_error& e) {
    // The range in the message includes both ends: the last port is the first plus the number of
    // tries, minus one.
    EXPECT_STREQ(e.what(), "Boş port bulunamadı (8765-8784)");
  }
  // The range follows the arguments.
  EXPECT_THROW(
      {
        try {
          desktop::start_server(PORT + 3, 2);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Boş port bulunamadı (8768-8769)");
          // Thrown again so that EXPECT_THROW sees it; swallowed here, the exception would count
          // as not thrown.
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(LauncherServer, StopReleasesThePortAndToleratesNothing) {
  auto started = desktop::start_server();
  // Shows that the port was in use, without which finding it free after the stop would prove
  // nothing.
  ASSERT_FALSE(port_free(started.port));
  const auto start = Clock::now();
  desktop::stop_server(started.server);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // one poll interval, loosely
  EXPECT_TRUE(port_free(started.port));
  desktop::stop_server(nullptr);  // a reused instance: nothing to stop
}

TEST(LauncherReport, NamesTheChainOfCalls) {
  using desktop::in_call;
  // Keeps the exception alive beyond its handler, so the report can be built after the catch block
  // has ended.
  std::exception_ptr error;
  try {
    in_call("launcher_main", [] {
      in_call("start_server", [] { throw std::runtime_error("Boş port bulunamadı (8765-8784)"); });
    });
  } catch (...) {
    error = std::current_exception();
  }
  // The calls are nested, and each adds its name to the failure passing through it; the comparison
  // fixes the outermost-first order.
  EXPECT_EQ(desktop::error_report(error),
            "Çağrı zinciri (en dıştaki önce):\n"
            "  launcher_main\n"
            "  start_server\n"
            "Hata: Boş port bulunamadı (8765-8784)\n");

  // A failure that carries its own cause names it too; a value passes through in_call.
  try {
    in_call("open_window", [] {
      try {
        throw std::runtime_error("inner");
      } catch (...) {
        // Called inside the handler, where the exception being handled is attached to the new one
        // as its cause. The report then gives "outer" as the error and "inner" on a line of its
        // own.
        std::throw_with_nested(std::runtime_error("outer"));
      }
    });
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(desktop::error_report(error),
            "Çağrı zinciri (en dıştaki önce):\n"
            "  open_window\n"
            "Hata: outer\n"
            "Nedeni: inner\n");
  EXPECT_EQ(in_call("value", [] { return 7; }), 7);
}
