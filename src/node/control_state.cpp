/*
 * Tests states against lists of legal values and builds the start errors that the controller tells
 * apart by payload type or shared value.
 */
#include "node/control_state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace node {

bool Contains(const std::vector<ControlState>& list, std::string_view state) {
  return std::find(list.begin(), list.end(), state) != list.end();
}

core::Error NewErrExistingClusterStart(const core::Error& err) {
  // err goes in as text, as payload and as cause, so a caller can log it, find its class or unwrap
  // it.
  return core::Error::WithPayload(fmt::format("existing cluster failed to start: {}", err),
                                  ErrExistingClusterStart{err}, err, "ErrExistingClusterStart");
}

core::Error NewErrExistingClusterTest(const core::Error& err) {
  return core::Error::WithPayload(fmt::format("existing cluster failed to test: {}", err),
                                  ErrExistingClusterTest{err}, err, "ErrExistingClusterTest");
}

const core::Error ErrNodeOperatorOutdated =
    core::Error::New("an outdated version of the node is running - please run `vexa-node restart`",
                     "ErrNodeOperatorOutdated");

}  // namespace node
