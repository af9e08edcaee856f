/*
 * Sorts a probe's outcome, accepting either the backend's unauthorized error or a bare 401 or 403
 * status as a refusal.
 */
#include "shell/key_probe.hpp"

#include "backend/errors.hpp"

namespace shell {

KeyProbeVerdict JudgeKeyProbe(const core::Error& err) {
  if (!err) return KeyProbeVerdict::Accepted;
  const int status = backend::FailedStatusCode(err);
  if (core::is(err, backend::ErrUnauthorized) || status == 401 || status == 403)
    return KeyProbeVerdict::KeyRefused;
  return KeyProbeVerdict::CannotConnect;
}

}  // namespace shell
