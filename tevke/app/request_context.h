// What the routes know of the request they answer besides its head: who asks and the
// time-outs that bound it. Built once per request by the router and passed by value.
#pragma once

#include "tevke/relay/upstream_client.h"

#include <chrono>
#include <string>

namespace tevke::app {

struct RequestContext {
  // The client's address as the connection reports it.
  std::string client_address;
  // The client is another machine (its address is not loopback). The self-address rule
  // protects every port of this machine from such a request, only the server's own port
  // from a local one.
  bool remote = false;
  // Bounds the request head in all, and an announced POST body in all from the moment
  // its reading starts (its deadline).
  std::chrono::milliseconds request_timeout{0};
  // Seconds: each upstream connection attempt and each wait for upstream data.
  double upstream_timeout = 0;

  // The options of an upstream open made for this request, with `timeout` seconds.
  relay::RequestOptions upstream(double timeout) const { return relay::RequestOptions{timeout, remote}; }
  relay::RequestOptions upstream() const { return upstream(upstream_timeout); }
  // The deadline of a body whose reading starts now.
  std::chrono::steady_clock::time_point body_deadline() const {
    return std::chrono::steady_clock::now() + request_timeout;
  }
};

}  // namespace tevke::app
