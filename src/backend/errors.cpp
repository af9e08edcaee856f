#include "backend/errors.hpp"

#include <fmt/format.h>

namespace backend {

const core::Error ErrHttpClient = core::Error::New("http client error", "ErrHttpClient");
const core::Error ErrUnauthorized = core::Error::New("unauthorized", "ErrUnauthorized");
const core::Error ErrRouteNotFound = core::Error::New("route not found", "ErrRouteNotFound");
const core::Error ErrInternalServer =
    core::Error::New("internal server error", "ErrInternalServer");

core::Error NewBadRequest(const core::Error& cause) {
  return core::Error::WithPayload("bad request: " + cause.message(), ErrBadRequest{cause}, cause,
                                  "ErrBadRequest");
}

core::Error NewBadConfiguration(std::string message) {
  std::string text = message;
  return core::Error::WithPayload(std::move(text), ErrBadConfiguration{std::move(message)}, {},
                                  "ErrBadConfiguration");
}

core::Error NewHttpClientError(const core::Error& cause) {
  // The chain holds the sentinel so callers can test for it; the cause travels as payload.
  return core::Error::WithPayload(fmt::format("{}: {}", ErrHttpClient.message(), cause.message()),
                                  HttpClientFailure{cause}, ErrHttpClient, "ErrHttpClient");
}

core::Error HttpClientCause(const core::Error& err) {
  if (auto* f = core::as<HttpClientFailure>(err)) return f->cause;
  return {};
}

int FailedStatusCode(const core::Error& err) {
  if (auto* f = core::as<HttpStatusFailure>(err)) return f->statusCode;
  return 0;
}

}  // namespace backend
