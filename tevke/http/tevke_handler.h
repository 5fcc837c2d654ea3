// The request handler of the main server: one connection, one request. It records
// whether the client is this machine, applies the admission guards in a fixed order,
// routes, and writes every reply through three response helpers.
#pragma once

#include "tevke/common/json.h"
#include "tevke/common/query.h"
#include "tevke/http/server.h"
#include "tevke/http/tevke_server.h"
#include "tevke/relay/upstream_client.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tevke {

class TevkeHandler : public http::RequestHandler {
 public:
  TevkeHandler(std::shared_ptr<http::Connection> conn, std::shared_ptr<TevkeServer> server);

 protected:
  // One line "[dd/Mon/yyyy hh:mm:ss] message" on standard error, only when verbose.
  void log_message(const std::string& message) override;
  bool do_GET() override;
  bool do_HEAD() override;
  bool do_POST() override;
  bool do_OPTIONS() override;

 private:
  void route(bool head);
  void handle_pair(const std::string& path, const QueryMap& query, const std::string& body);

  // Admission guards over this request.
  bool host_allowed() const;
  bool client_local() const;
  bool same_origin() const;
  bool proven_origin() const;

  // Response helpers: status line, Server, Date, then Content-Type, Content-Length and
  // Cache-Control "no-store"; no body under HEAD.
  void send_bytes(int status, std::string_view data, std::string_view ctype, std::string_view reason = {});
  void send_json(const Json& obj, int status = 200, std::string_view reason = {});
  void send_plain(int status, std::string_view text, std::string_view reason = {});

  void serve_static(std::string_view path, bool head);

  // The upstream request for a relay query, or none when the address is refused; and
  // the decoded `url` value.
  std::pair<std::optional<relay::UpstreamRequest>, std::string> upstream_request(
      const QueryMap& query, std::string_view method = "GET", bool with_range = true) const;
  std::string passthrough_query(const QueryMap& query) const;
  void relay_http_error(const relay::HttpStatusError& error);
  void handle_proxy(const QueryMap& query, bool head);
  void handle_probe(const QueryMap& query);
  void handle_transcode(const QueryMap& query, bool head);

  std::shared_ptr<TevkeServer> server_;
};

}  // namespace tevke
