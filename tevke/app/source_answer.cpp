// A source's failures as the JSON routes tell them.
#include "tevke/app/source_answer.h"

#include "tevke/relay/failure.h"

namespace tevke::app {

// Turns the outcome of opening a source into a value, either a response or a JSON object
// describing the failure. Of the two error kinds that open_for_answer catches, only the classified
// one goes through failure_object and so carries a reason.
Json failure_object(const relay::UpstreamFailure& failure) {
  const auto triple = relay::classify_error(failure);
  Json o;
  o["ok"] = false;
  o["status"] = triple.status;
  o["reason"] = triple.reason;
  o["error"] = triple.message;
  return o;
}

OpenedSource open_for_answer(const relay::UpstreamClient& client, const relay::UpstreamRequest& request,
                             const relay::RequestOptions& options) {
  OpenedSource opened;
  try {
    opened.response = client.open(request, options);
  } catch (const relay::HttpStatusError& e) {
    // The error owns a response, closed here because only its code is used: a 404 gives status 404
    // and the message for 404.
    const int code = e.response()->status();
    e.response()->close();
    opened.failure["ok"] = false;
    opened.failure["status"] = code;
    opened.failure["error"] = relay::http_error_message(code);
  } catch (const relay::UpstreamError& e) {
    opened.failure = failure_object(e.failure());
  }
  return opened;
}

}  // namespace tevke::app
