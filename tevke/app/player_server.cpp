// The player's server: construction, name sets, certificate mode, self-address test,
// port search and stop.
#include "tevke/app/player_server.h"

#include "tevke/app/router.h"
#include "tevke/common/ip.h"
#include "tevke/common/secret_mask.h"
#include "tevke/common/text.h"
#include "tevke/common/time_text.h"
#include "tevke/common/version.h"
#include "tevke/http/exchange.h"
#include "tevke/relay/self_address.h"

#include <asio/ip/host_name.hpp>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tevke::app {
namespace {

// A port that another program holds, or that this user may not bind.
bool port_taken(const std::error_code& ec) {
  // The value is the system's own number: on Windows that is a Winsock code, which differs from
  // the errno constant of the same meaning, hence the two branches.
  const int v = ec.value();
#ifdef _WIN32
  return v == 10048 || v == 10013;  // WSAEADDRINUSE, WSAEACCES
#else
  return v == EADDRINUSE || v == EACCES;
#endif
}

}  // namespace

PlayerServer::PlayerServer(const std::string& host, unsigned short port, const ServerSettings& settings)
    : http::Listener(host, port),
      settings_(settings),
      pair_hub_(settings.verbose, settings.pair_ip),
      conversions_(settings.max_conversions) {
  // Until this call the client pointer is null, and insecure() dereferences it. The name sets are
  // still empty here, but the client's callbacks look them up through `this` at the time of each
  // check, so they see the finished sets once requests are served.
  set_insecure(settings.insecure);

  std::set<std::string> names = {"::1", "", "localhost", "127.0.0.1"};
  std::error_code ec;
  const std::string machine = ascii_lower(asio::ip::host_name(ec));
  if (!ec && !machine.empty()) {
    // A machine called "Salon" adds salon, salon.local, salon.lan and salon.home. When the host
    // name cannot be read, only the four fixed names remain.
    for (const char* suffix : {"", ".local", ".lan", ".home"}) names.insert(machine + suffix);
  }
  allowed_hosts_ = names;
  // The sets part here: the wildcard addresses and the LAN address added below count as this
  // machine when a target is tested, but do not join allowed_hosts_.
  self_names_ = names;
  self_names_.insert({"0.0.0.0", "::"});
  if (auto lan_ip = lan_address()) {
    self_names_.insert(*lan_ip);
  } else {
    self_names_.insert("localhost");
  }
}

std::shared_ptr<PlayerServer> PlayerServer::create(const std::string& host, unsigned short port,
                                                   const ServerSettings& settings) {
  return std::make_shared<PlayerServer>(host, port, settings);
}

// Each try constructs a whole server, since the constructor is what binds; the first that does not
// throw is returned. From 8000 with a count of 3, the ports tried are 8000, 8001 and 8002. A count
// of zero gives null without a try.
std::shared_ptr<PlayerServer> PlayerServer::create_on_free_port(const std::string& host, PortRange ports,
                                                                const ServerSettings& settings, PortSkip skip) {
  for (int i = 0; i < ports.count; ++i) {
    try {
      return create(host, static_cast<unsigned short>(ports.first + i), settings);
    } catch (const std::system_error& e) {
      // Rethrows the same exception, so the caller still gets the original error number.
      if (skip == PortSkip::TakenOrDenied && !port_taken(e.code())) throw;
    }
  }
  return nullptr;
}

// Each step has its own try, so a hub that fails to stop does not keep the loop running, and a
// failed close still lets the streams be cut. Only a failure to stop the loop returns early, and
// then the streams are not cut either.
void PlayerServer::stop() noexcept {
  try {
    pair_hub_.stop();
  } catch (...) {
  }
  try {
    stop_running();
  } catch (...) {
    return;  // the loop may still use the socket: leave it open
  }
  try {
    close();
  } catch (...) {
  }
  streams_.cut_all();
}

// Builds a complete new client, as the options of a published one are const and may be in use by
// other threads. Both callbacks hold a plain `this`, so a client taken from here must not open
// requests after the server is destroyed.
void PlayerServer::set_insecure(bool insecure) {
  relay::ClientOptions options;
  options.insecure = insecure;
  // A redirect gets the same test as the first address; without it, an outside source could lead
  // the relay back into this server.
  options.redirect_refused = [this](std::string_view target, const relay::RequestOptions& request) {
    return is_self_url(target, request.remote);
  };
  // A network client must not reach this machine even through a name whose answer
  // changed after the check: the address actually being connected to is tested too.
  options.connect_refused = [this](const IpAddress& address, const relay::RequestOptions& request) {
    // Requests from this machine skip the test, so a source on loopback stays reachable for them.
    return request.remote &&
           (address.is_loopback() || address.is_unspecified() || self_names_.count(address.to_string()) > 0);
  };
  upstream_client_.store(std::make_shared<const relay::UpstreamClient>(std::move(options)));
}

bool PlayerServer::is_self_url(std::string_view url, bool remote) const {
  return relay::is_self_url(url, self_names_, port(), remote);
}

std::optional<relay::UpstreamRequest> PlayerServer::upstream_request(const QueryMap& query, std::string_view method,
                                                                     bool with_range,
                                                                     const std::string* player_range,
                                                                     bool remote) const {
  return relay::build_upstream_request(query, method, with_range, player_range, user_agent(),
                                       [this, remote](std::string_view url) { return is_self_url(url, remote); });
}

// Of these fields only `insecure` can change between calls, being read from the current client;
// the others come from constants and the fixed settings.
Json PlayerServer::health() const {
  Json record;
  record["app"] = "tevke";
  record["version"] = VERSION;
  record["platform"] = "desktop";
  record["insecure"] = insecure();
  record["lan"] = lan();
  record["userAgent"] = user_agent();
  record["settable"] = true;
  record["pair"] = 1;
  return record;
}

void PlayerServer::serve(const std::shared_ptr<http::Connection>& conn) {
  conn->set_timeouts(request_timeout(), std::nullopt);
  // One line "[dd/Mon/yyyy hh:mm:ss] message" on standard error, only when verbose.
  // Account secrets never reach the log, wherever they sit in an address.
  http::Exchange::Log log;
  if (verbose()) {
    log = [](const std::string& message) {
      // The line is built whole and written in one call, so that lines of connections served at
      // the same time do not mix.
      const std::string line = log_stamp() + mask_log_line(message) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
  http::Exchange exchange(conn, std::string("Tevke/") + VERSION, std::move(log));
  exchange.run(request_timeout(), [this](http::Exchange& ex) { return route_request(ex, *this); });
}

}  // namespace tevke::app
