// The upstream client on libcurl (placeholder until the transfer code lands).
#include "tevke/relay/upstream_client.h"

namespace tevke::relay {

std::string UpstreamResponse::read_some(std::size_t n) {
  std::string out(n, '\0');
  out.resize(read_some(out.data(), n));
  return out;
}

HttpStatusError::HttpStatusError(std::shared_ptr<UpstreamResponse> response)
    : std::runtime_error("HTTP Error " + std::to_string(response->status())), response_(std::move(response)) {}

UpstreamClient::UpstreamClient(ClientOptions options) : options_(std::move(options)) {}

std::shared_ptr<UpstreamResponse> UpstreamClient::open(const UpstreamRequest&, double) const {
  throw UpstreamError(UpstreamFailure{UpstreamFailure::Cause::Other, 0, 0, "not implemented"});
}

}  // namespace tevke::relay
