// Nothing the shell waits on may hold its quit: not even a person who leaves a dialog open.
// Each test waits with a generous bound and fails past it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>

#include "backend/errors.hpp"
#include "shell_fixture.hpp"

namespace shell {
namespace {

using testing::Eventually;
using testing::ShellFixture;

constexpr auto kBound = std::chrono::seconds(10);

template <class F>
bool endsWithin(F&& fn, std::chrono::seconds bound = kBound) {
  auto done = std::async(std::launch::async, std::forward<F>(fn));
  return done.wait_for(bound) == std::future_status::ready;
}

TEST(Quit, EndsWhileADialogIsOpen) {
  struct Case {
    std::string name;
    core::Error probeError;  // the key check fails with it (refresh thread), or
    bool about;              // the About box is open (a thread of its own)
  };
  const std::vector<Case> cases = {
      {"cannot connect, on the refresh thread", backend::ErrInternalServer, false},
      {"key refused, on the refresh thread", backend::ErrUnauthorized, false},
      {"about box, on its own thread", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    std::atomic<int> stops{0};
    f.shell->SetStopApplication([&] { ++stops; });
    f.node.probeError = c.probeError;
    f.dialogs.Script({ScriptedDialogs::Held(ScriptedDialogs::Ok())});
    f.shell->InitializeMenu();
    if (c.about) {
      f.shell->HandleClick(f.shell->Item(menu::About)->Id());
    } else {
      f.shell->Processor().CheckApiKey(false);
    }
    ASSERT_TRUE(Eventually([&] { return f.dialogs.HeldNow() == 1; }));

    ASSERT_TRUE(endsWithin([&] { f.shell->QuitApplication(); }));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(f.backend.QuitCalls(), 1);
    {
      std::lock_guard lk(f.node.mu);
      EXPECT_GE(f.node.closes, 1);
    }
    // The dismissed dialog leads nowhere: no key entry follows a refusal at quit.
    ASSERT_TRUE(endsWithin([&] { f.shell->Shutdown(); }));
    EXPECT_EQ(f.dialogs.AskedSoFar().size(), 1u);
  }
}

}  // namespace
}  // namespace shell
