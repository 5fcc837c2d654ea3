// Opening a source for the routes that answer in JSON whatever happens (/probe,
// /nowplaying): the response, or the object that tells the player why there is none.
#pragma once

#include "tevke/common/json.h"
#include "tevke/relay/upstream_client.h"
#include "tevke/relay/upstream_request.h"

#include <memory>

namespace tevke::app {

// {ok: false, status, reason, error} for a classified failure (Turkish message).
Json failure_object(const relay::UpstreamFailure& failure);

// Opens `request` with `client`. On success `response` is set; else `failure` holds
// {ok: false, status, error} for the source's error status (its body left unread) or
// failure_object() for the classified failure. Never throws for the source's faults.
struct OpenedSource {
  std::shared_ptr<relay::UpstreamResponse> response;
  Json failure;
};
OpenedSource open_for_answer(const relay::UpstreamClient& client, const relay::UpstreamRequest& request,
                             const relay::RequestOptions& options);

}  // namespace tevke::app
