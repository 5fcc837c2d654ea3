// The main local server: construction, name sets, certificate mode, self-address test.
#include "tevke/http/tevke_server.h"

#include "tevke/common/client_context.h"
#include "tevke/common/ip.h"
#include "tevke/common/text.h"
#include "tevke/http/tevke_handler.h"
#include "tevke/relay/self_address.h"

#include <asio/ip/host_name.hpp>

namespace tevke {

// Builds the server's shared state and gives each connection its own handler. Two name sets are
// prepared: the hosts a request may name, and a wider one that adds the unspecified addresses and
// the LAN address, to recognise upstream addresses that lead back here. The upstream client
// carries callbacks into the second set, so redirects and connections are tested as well as the
// address first asked for.
TevkeServer::TevkeServer(const std::string& host, unsigned short port, const ServerSettings& settings)
    : http::HttpServer(host, port),
      user_agent(settings.user_agent),
      upstream_timeout(settings.timeout),
      verbose(settings.verbose),
      lan(settings.lan),
      pair(settings.verbose, settings.pair_ip),
      request_timeout_(settings.request_timeout),
      conversions_(settings.max_conversions) {
  // The client pointer starts out null, and insecure() and health() dereference it, so it is set
  // before any request is served.
  set_insecure(settings.insecure);

  std::set<std::string> names = {"::1", "", "localhost", "127.0.0.1"};
  std::error_code ec;
  const std::string machine = ascii_lower(asio::ip::host_name(ec));
  if (!ec && !machine.empty()) {
    // A machine named "Box" adds "box", "box.local", "box.lan" and "box.home".
    for (const char* suffix : {"", ".local", ".lan", ".home"}) names.insert(machine + suffix);
  }
  allowed_hosts_ = names;
  self_names_ = names;
  self_names_.insert({"0.0.0.0", "::"});
  if (auto lan_ip = lan_address()) {
    self_names_.insert(*lan_ip);
  } else {
    self_names_.insert("localhost");
  }
}

std::shared_ptr<TevkeServer> TevkeServer::create(const std::string& host, unsigned short port,
                                                 const ServerSettings& settings) {
  return std::make_shared<TevkeServer>(host, port, settings);
}

void TevkeServer::set_insecure(bool insecure) {
  relay::ClientOptions options;
  options.insecure = insecure;
  // The callbacks hold a bare pointer, as an owning one would make server and client keep each
  // other alive. The client must therefore not be used after the server is gone.
  options.redirect_refused = [this](std::string_view target) { return is_self_url(target); };
  // A network client must not reach this machine even through a name whose answer
  // changed after the check: the address actually being connected to is tested too.
  options.connect_refused = [this](const IpAddress& address) {
    return client_remote() &&
           (address.is_loopback() || address.is_unspecified() || self_names_.count(address.to_string()) > 0);
  };
  opener_.store(std::make_shared<const relay::UpstreamClient>(std::move(options)));
}

bool TevkeServer::is_self_url(std::string_view url) const {
  return relay::is_self_url(url, self_names_, server_port(), client_remote());
}

Json TevkeServer::health() const {
  Json record;
  record["app"] = "tevke";
  record["version"] = VERSION;
  record["platform"] = "desktop";
  record["insecure"] = insecure();
  record["lan"] = lan;
  record["userAgent"] = user_agent;
  record["settable"] = true;
  record["pair"] = 1;
  return record;
}

void TevkeServer::finish_request(const std::shared_ptr<http::Connection>& conn) {
  // Set before the handler runs, because do_POST derives its body deadline from the connection's
  // read time-out.
  conn->set_timeouts(request_timeout_, std::nullopt);
  // shared_from_this needs a server already owned by a shared_ptr, as create() makes it.
  TevkeHandler handler(conn, std::static_pointer_cast<TevkeServer>(shared_from_this()));
  handler.handle(request_timeout_);
}

}  // namespace tevke
