// The /proxy route through real sockets, suite ProxyStreams: superseding of streams in
// the registry, and players that go away.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/ns_tevke.h"
#include "support/relay_support.h"
#include "support/proxy_support.h"
#include "support/server_runner.h"

#include "tevke/common/url.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <future>
#include <thread>

namespace tevke {
namespace {

using namespace std::chrono_literals;
using namespace test;

using Handler = FixtureSource::Handler;
using Behaviour = FixtureSource::Behaviour;

// Two players ask for the same target. The newer one must take over the registry entry, and the
// older reply must end cleanly with the bytes it already had.
TEST(ProxyStreams, ASecondGetSupersedesTheFirst) {
  // The gate and the counter come before the source, since its handler uses them by reference and
  // they must outlive it.
  Gate release_second;
  std::atomic<int> served{0};
  FixtureSource source;
  source.on("/live.ts", Handler([&](const RecordedRequest&) -> Behaviour {
              // The first connection sends 100 bytes and then hangs, so the source never ends it.
              // If the first player sees its reply close, the relay did that.
              if (served++ == 0) return Script().send(kStreamHead + std::string(100, 'A')).hang();
              return Script()
                  .send(kStreamHead + std::string(100, 'B'))
                  .call([&] { release_second.wait(20s); })
                  .send(std::string(50, 'b'))
                  .close();
            }));
  ServerRunner server;
  const std::string target = proxy_target(source.url("/live.ts"));
  StreamClient first(server.port(), "GET", target);
  // Waiting for the first 100 bytes fixes the order: the first stream is running and has used up
  // the A reply before the second request can reach the source.
  ASSERT_TRUE(first.read_body_bytes(100));
  EXPECT_EQ(registry_size(server.server()), 1u);

  StreamClient second(server.port(), "GET", target);
  ASSERT_TRUE(second.read_body_bytes(100));
  // The first reply ends, with what it had and without an error reply.
  EXPECT_TRUE(first.read_to_close());
  EXPECT_EQ(first.reply().status, 200);
  EXPECT_EQ(first.body(), std::string(100, 'A'));
  // The second streams on to its end.
  EXPECT_EQ(second.body(), std::string(100, 'B'));
  // Still one entry after the first stream has ended: its clean-up must not remove the entry that
  // now belongs to the second.
  EXPECT_EQ(registry_size(server.server()), 1u);
  // Held back until now so that the second stream was certainly still running when the registry
  // was counted.
  release_second.open();
  EXPECT_TRUE(second.read_to_close());
  EXPECT_EQ(second.body(), std::string(100, 'B') + std::string(50, 'b'));

  // Polled, because the player can see the close before the relay has finished removing its entry.
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
  EXPECT_TRUE(source.wait_open_connections(0));
  // One source connection for each player: the stream that was cut must not connect again.
  EXPECT_EQ(source.accepted_connections(), 2);
}

// A HEAD for a target that is being streamed must neither end that stream nor take its place in
// the registry.
TEST(ProxyStreams, AHeadCutsNothing) {
  Gate release;
  FixtureSource source;
  source.on("/live.ts", Handler([&](const RecordedRequest& request) -> Behaviour {
              // HEAD is answered at once. Were it to get the script, it would share the gate that
              // holds the stream.
              if (request.method == "HEAD") return Reply::text("", "video/mp2t");
              return Script()
                  .send(kStreamHead + std::string(100, 'A'))
                  .call([&] { release.wait(20s); })
                  .send(std::string(50, 'a'))
                  .close();
            }));
  ServerRunner server;
  const std::string target = proxy_target(source.url("/live.ts"));
  StreamClient stream(server.port(), "GET", target);
  ASSERT_TRUE(stream.read_body_bytes(100));
  // Sent while the gate holds the GET in mid-stream, so a HEAD that superseded would cut the body
  // at 100 bytes instead of the 150 expected below.
  const RawReply h = http_request(server.port(), "HEAD", target);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(registry_size(server.server()), 1u);
  release.open();
  EXPECT_TRUE(stream.read_to_close());
  EXPECT_EQ(stream.body(), std::string(100, 'A') + std::string(50, 'a'));
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
  EXPECT_TRUE(source.wait_open_connections(0));
}

// The new GET cuts the old stream even though its own source answers 404. Neither the cut stream
// nor the failed one may leave an entry behind.
TEST(ProxyStreams, ASupersedingGetThatFailsLeavesNoEntry) {
  std::atomic<int> served{0};
  FixtureSource source;
  source.on("/live.ts", Handler([&](const RecordedRequest&) -> Behaviour {
              if (served++ == 0) return Script().send(kStreamHead + std::string(100, 'A')).hang();
              return Reply::status_only(404, "Not Found");
            }));
  ServerRunner server;
  const std::string target = proxy_target(source.url("/live.ts"));
  StreamClient first(server.port(), "GET", target);
  ASSERT_TRUE(first.read_body_bytes(100));
  // The failure reaches the second player as the source's own 404. The first stream is not brought
  // back: it ends with its 100 bytes.
  const RawReply second = http_request(server.port(), "GET", target);
  EXPECT_EQ(second.status, 404);
  EXPECT_TRUE(first.read_to_close());
  EXPECT_EQ(first.body(), std::string(100, 'A'));
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
  EXPECT_TRUE(source.wait_open_connections(0));
}

// A playlist is held back until it has been gathered, so a cut at that stage must still send the
// rewritten lines collected so far.
TEST(ProxyStreams, SupersedingAGatheringPlaylistSendsWhatItHad) {
  std::atomic<int> served{0};
  FixtureSource source;
  const std::string start = "#EXTM3U\n#EXTINF:2,\nseg-1.ts\n#EXTINF:2,\nseg-2.ts\n#EXTINF:2,\nseg-3.ts\n";
  source.on("/list.m3u8", Handler([&](const RecordedRequest&) -> Behaviour {
              // The playlist starts but never ends, which keeps the relay gathering until the
              // second request arrives.
              if (served++ == 0) return Script().send(kStreamHead + start).hang();
              return Reply::text("#EXTM3U\n#EXTINF:2,\nyeni.ts\n", "application/vnd.apple.mpegurl");
            }));
  ServerRunner server;
  const std::string target = proxy_target(source.url("/list.m3u8"));
  StreamClient first(server.port(), "GET", target);
  // The player has received no body yet, so read_body_bytes cannot mark the moment here. The
  // request seen by the source and the entry in the registry stand in for it.
  ASSERT_TRUE(source.wait_for_requests(1));
  ASSERT_TRUE(test::eventually([&] { return registry_size(server.server()) == 1; }));
  const RawReply second = http_request(server.port(), "GET", target);
  EXPECT_EQ(second.body, "#EXTM3U\n#EXTINF:2,\n" + proxy_target(source.url("/yeni.ts")) + "\n");
  // The first reply ends without an error reply. Its playlist is what it had gathered
  // when it was cut; in the rare case that the cut came before its first read took the
  // bytes, nothing was gathered and the reply is an empty media reply.
  EXPECT_TRUE(first.read_to_close());
  EXPECT_EQ(first.reply().status, 200);
  // All three segments must be there and rewritten, since the source sent them in one piece before
  // it hung.
  const std::string gathered = "#EXTM3U\n#EXTINF:2,\n" + proxy_target(source.url("/seg-1.ts")) + "\n#EXTINF:2,\n" +
                               proxy_target(source.url("/seg-2.ts")) + "\n#EXTINF:2,\n" + proxy_target(source.url("/seg-3.ts")) + "\n";
  EXPECT_TRUE(first.body() == gathered || first.body().empty()) << first.body();
  EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }));
}

// Whether the player closes in order or resets the connection, the relay must drop its entry,
// close the source connection and write nothing to stderr.
TEST(ProxyStreams, APlayerThatGoesAwayLeavesNothingBehind) {
  for (const bool abortive : {false, true}) {
    SCOPED_TRACE(abortive ? "reset" : "orderly close");
    Gate more;
    FixtureSource source;
    // The 4 MiB after the gate (4 << 20 bytes) make the relay write to a player that has gone. The
    // script then hangs, so the source side closes only if the relay lets go of it.
    source.on("/live.ts", Script()
                              .send(kStreamHead + std::string(100, 'A'))
                              .call([&] { more.wait(20s); })
                              .send(std::string(4 << 20, 'x'))
                              .hang());
    ServerRunner server;
    test::StderrCapture capture;
    {
      // The inner scope ends the client's life before the gate opens, so the large block cannot
      // reach a player that is still connected.
      StreamClient client(server.port(), "GET", proxy_target(source.url("/live.ts")));
      ASSERT_TRUE(client.read_body_bytes(100));
      if (abortive) {
        client.reset();
      } else {
        client.close();
      }
    }
    more.open();
    EXPECT_TRUE(test::eventually([&] { return registry_size(server.server()) == 0; }, 10s));
    EXPECT_TRUE(source.wait_open_connections(0, 10s));
    // Read last, after the entry and the source connection are gone, so that messages written
    // during the clean-up are caught as well.
    EXPECT_EQ(capture.text(), "");
  }
}

}  // namespace
}  // namespace tevke
