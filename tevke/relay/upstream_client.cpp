// The upstream client: opens a request hop by hop, applying the redirect policy.
#include "tevke/relay/upstream_client.h"

#include "tevke/relay/curl_response.h"
#include "tevke/relay/proxy_env.h"
#include "tevke/relay/upstream_head.h"

namespace tevke::relay {

std::string UpstreamResponse::read_some(std::size_t n) {
  std::string out(n, '\0');
  out.resize(read_some(out.data(), n));
  return out;
}

std::string UpstreamResponse::read_up_to(std::size_t limit) {
  // Read straight into the result: a buffer of a read's size on the stack would touch
  // fresh pages of a new thread's stack on every request.
  std::string body;
  while (body.size() < limit) {
    const std::size_t old = body.size();
    const std::size_t want = std::min(CHUNK, limit - old);
    body.resize(old + want);
    const std::size_t n = read_some(body.data() + old, want);  // a failure drops `body` whole
    body.resize(old + n);
    if (n == 0) break;
  }
  return body;
}

HttpStatusError::HttpStatusError(std::shared_ptr<UpstreamResponse> response)
    : std::runtime_error("HTTP Error " + std::to_string(response->status()) + ": " + response->reason()),
      response_(std::move(response)) {}

UpstreamClient::UpstreamClient(ClientOptions options) : options_(std::move(options)) { ensure_curl_initialised(); }

std::shared_ptr<UpstreamResponse> UpstreamClient::open(const UpstreamRequest& request,
                                                       const RequestOptions& request_options) const {
  std::function<bool(const IpAddress&)> connect_refused;
  if (options_.connect_refused) {
    connect_refused = [refused = options_.connect_refused, request_options](const IpAddress& address) {
      return refused(address, request_options);
    };
  }
  auto response = std::make_shared<CurlResponse>(request_options.timeout, std::move(connect_refused));
  const bool may_redirect =
      options_.follow_redirects && (request.method == "GET" || request.method == "HEAD");
  const EnvLookup env = process_env();
  std::string url = request.url;
  int hops = 0;
  while (true) {
    ExchangeSettings settings;
    settings.insecure = options_.insecure;
    settings.use_proxy = options_.use_proxy;
    if (options_.use_proxy) settings.proxy = proxy_for(url, env);
    response->start(request, url, settings);
    response->wait_for_head();

    if (!may_redirect || !is_redirect_status(response->status())) break;
    const std::string location = response->header("Location");
    if (location.empty()) break;
    const auto target = redirect_target(url, location);
    if (!target) break;
    // The policy sees every hop before anything of the target is contacted.
    if (options_.redirect_refused && options_.redirect_refused(*target, request_options)) {
      response->close();
      UpstreamFailure refusal;
      refusal.cause = UpstreamFailure::Cause::SelfRedirect;
      refusal.description = "Tevke'nin kendi adresine yönlendirme";
      throw UpstreamError(std::move(refusal));
    }
    if (hops >= options_.max_redirects) break;
    ++hops;
    url = *target;
  }

  const int status = response->status();
  if (status < 200 || status > 299) throw HttpStatusError(response);
  return response;
}

}  // namespace tevke::relay
