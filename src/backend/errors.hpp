#pragma once
// Error values of the backend client. Fixed errors are tested with core::is, the typed ones
// (bad request, bad configuration) with core::as.
#include <string>

#include "core/error.hpp"

namespace backend {

extern const core::Error ErrHttpClient;      // "http client error": no usable answer
extern const core::Error ErrUnauthorized;    // "unauthorized" (401)
extern const core::Error ErrRouteNotFound;   // "route not found" (404)
extern const core::Error ErrInternalServer;  // "internal server error" (500)

// A 400 answer. Its text is "bad request: " + the cause's text; the cause (for example an
// ErrBadConfiguration) follows in the chain.
struct ErrBadRequest {
  core::Error cause;
};

// A 400 answer whose message contains "Bad configuration: "; the text is the whole message.
struct ErrBadConfiguration {
  std::string message;
};

// Payload of a failure made from an answer with a status of 401 or above (400 excepted, which is
// an ErrBadRequest): the status code, so callers can tell a refusal from a server fault.
struct HttpStatusFailure {
  int statusCode = 0;
};

// Payload of an ErrHttpClient failure: the transport or decoding error behind it (for example
// core::ErrCanceled when the context was cancelled).
struct HttpClientFailure {
  core::Error cause;
};

core::Error NewBadRequest(const core::Error& cause);
core::Error NewBadConfiguration(std::string message);
// "http client error: <cause>", matching ErrHttpClient and carrying the cause as payload.
core::Error NewHttpClientError(const core::Error& cause);
// The error behind an ErrHttpClient failure, or an empty error.
core::Error HttpClientCause(const core::Error& err);
// The status code of an answer that failed (HttpStatusFailure), or 0.
int FailedStatusCode(const core::Error& err);

}  // namespace backend
