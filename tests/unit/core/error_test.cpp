/*
 * Checks that wrapping puts context in front of an error's text while the wrapped error stays
 * reachable by identity, payload type and kind.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace {

struct HttpStatus {
  int code;
};

TEST(Error, WrapKeepsChainAndText) {
  const core::Error sentinel = core::Error::New("please set your api key first");
  auto e = core::Error::Wrap("outer", core::Error::Wrap("inner", sentinel));
  EXPECT_EQ(e.message(), "outer: inner: please set your api key first");
  EXPECT_TRUE(core::is(e, sentinel));
  // Identity decides a match, not text: a second error with the same message is a different one.
  EXPECT_FALSE(core::is(e, core::Error::New("please set your api key first")));
  // A default-constructed error is false, meaning no error, and two of them match.
  EXPECT_FALSE(core::Error());
  EXPECT_TRUE(core::is(core::Error(), core::Error()));
}

TEST(Error, PayloadAndKindAreFoundThroughWrappers) {
  auto typed = core::Error::WithPayload("bad request", HttpStatus{400}, {}, "ErrBadRequest");
  auto e = core::Error::Wrap("add workload", typed);
  ASSERT_NE(core::as<HttpStatus>(e), nullptr);
  EXPECT_EQ(core::as<HttpStatus>(e)->code, 400);
  EXPECT_TRUE(core::hasKind(e, "ErrBadRequest"));
  EXPECT_EQ(core::as<int>(e), nullptr);
  EXPECT_EQ(fmt::format("{}", e), "add workload: bad request");
}

}  // namespace
