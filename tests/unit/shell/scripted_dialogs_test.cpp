/*
 * Checks the scripted dialogs that other shell tests rely on: answers are handed out in script
 * order, whichever kind of dialog asks, and what was asked is kept for later inspection. The cases
 * also cover scripted failures, list answers that are not among the items, an empty script and use
 * from a second thread.
 */
#include "shell/testing/scripted_dialogs.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace shell {
namespace {

TEST(ScriptedDialogs, AnswersInScriptOrderAndRecordsWhatWasAsked) {
  ScriptedDialogs d;
  // Four answers serve five calls, because Error() has nothing to return and takes none.
  d.Script({ScriptedDialogs::Extra(), ScriptedDialogs::Ok("  my-key  "), ScriptedDialogs::Cancel(),
            ScriptedDialogs::Ok("beta")});
  DialogOptions q{.title = "Vexa Node", .okLabel = "Enter Now", .extraButton = "Get API Key"};
  EXPECT_EQ(d.Question("Enter an API key to get started.", q), DialogOutcome::Extra);

  auto entry = d.Entry("Enter API Key:", {.title = "Vexa Node"});
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->outcome, DialogOutcome::Ok);
  EXPECT_EQ(entry->text, "  my-key  ");

  // Information can be answered with Cancel too; the script does not tie outcomes to kinds.
  EXPECT_EQ(d.Information("About", {}), DialogOutcome::Cancel);

  auto list = d.List("Channel", {"stable", "beta"}, {.selected = {"stable"}});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->text, "beta");

  d.Error("Failed to set API key: boom");
  // Zero shows that each answer was used up and that Error() did not need one.
  EXPECT_EQ(d.Remaining(), 0u);

  auto asked = d.AskedSoFar();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0].kind, "question");
  EXPECT_EQ(asked[0].text, "Enter an API key to get started.");
  EXPECT_EQ(asked[0].options.okLabel, "Enter Now");
  EXPECT_EQ(asked[0].options.extraButton, "Get API Key");
  EXPECT_EQ(asked[1].kind, "entry");
  EXPECT_EQ(asked[3].items, (std::vector<std::string>{"stable", "beta"}));
  EXPECT_EQ(asked[3].options.selected, (std::vector<std::string>{"stable"}));
  EXPECT_EQ(asked[4].kind, "error");
  EXPECT_EQ(asked[4].text, "Failed to set API key: boom");
}

TEST(ScriptedDialogs, FailuresUnsupportedListsAndAnExhaustedScript) {
  ScriptedDialogs d;
  const core::Error boom = core::Error::New("cannot show");
  d.Script({ScriptedDialogs::Fails(boom), ScriptedDialogs::Ok("gamma")});
  auto q = d.Question("?", {});
  ASSERT_FALSE(q.has_value());
  // Compared with core::is, so the scripted error itself must come back, not just some failure.
  EXPECT_TRUE(core::is(q.error(), boom));
  // A list can only answer one of its items.
  EXPECT_FALSE(d.List("pick", {"a", "b"}, {}).has_value());

  d.SetListUnsupported(true);
  auto unsupported = d.List("pick", {"a"}, {});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_TRUE(core::is(unsupported.error(), ErrDialogUnsupported));

  // Both answers are gone by now, "gamma" included although no list accepted it, so Entry fails at
  // once instead of waiting.
  auto none = d.Entry("name", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no scripted answer");
}

TEST(ScriptedDialogs, ProgressClipboardAndWaitingForDialogsOnOtherThreads) {
  ScriptedDialogs d;
  {
    auto box = d.Progress("Downloading file...", {.indeterminate = true});
    ASSERT_TRUE(box.has_value());
    (*box)->Complete();
    (*box)->Close();
  }
  // A single "close" is expected although the box is also destroyed at the end of the scope above.
  EXPECT_EQ(d.ProgressEvents(), (std::vector<std::string>{"open", "complete", "close"}));
  EXPECT_FALSE(d.SetClipboardText("Vexa Node 1.2.3\nNode ID: n1"));
  EXPECT_EQ(d.Clipboard(), "Vexa Node 1.2.3\nNode ID: n1");

  d.Script({ScriptedDialogs::Ok()});
  std::thread t([&] { (void)d.Question("Are you sure you want to stop Vexa Node?", {}); });
  EXPECT_TRUE(d.WaitForAsked(2, std::chrono::seconds(10)));
  // The join ensures that the question has been recorded and answered before the last entry is
  // read.
  t.join();
  EXPECT_EQ(d.AskedSoFar().back().text, "Are you sure you want to stop Vexa Node?");
}

}  // namespace
}  // namespace shell
