/*
 * Drives QtDialogs through real Qt widgets on the offscreen platform. The blocking dialog calls
 * run on a std::async worker, while the test thread, which owns the QApplication, pumps events
 * until the wanted window is visible, acts on its widgets and pumps again until the worker's
 * future is ready. With a dialog still waiting for a click, a plain get() would block the very
 * thread that has to serve it. TestApp() comes first in each test because widgets need a
 * QApplication.
 */
#include "shell/qt_dialogs.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "qt_test_app.hpp"

namespace shell {
namespace {

using testing::PumpUntil;
using testing::PumpUntilReady;
using testing::TestApp;

// Returns the first match or null. Hidden windows are skipped because Qt lists a top-level widget
// until it is deleted, not just while it is shown. Subclasses match too: asking for QDialog also
// finds a QMessageBox.
template <class W>
W* visibleTopLevel() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* t = qobject_cast<W*>(w); t != nullptr && t->isVisible()) return t;
  }
  return nullptr;
}

// Compares the whole text, mnemonic included, so "Cancel" does not find a button labelled
// "&Cancel".
QAbstractButton* buttonLabelled(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QAbstractButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

TEST(QtDialogs, QuestionFromAWorkerTellsOkExtraAndCancelApart) {
  TestApp();
  QtDialogs dialogs("Vexa Node");
  struct Case {
    const char* press;
    DialogOutcome want;
  };
  // visibleTopLevel takes the first match, so each round relies on the previous box being hidden
  // by the time its answer is ready.
  for (const Case& c :
       {Case{"Enter Now", DialogOutcome::Ok}, Case{"Get API Key", DialogOutcome::Extra},
        Case{"&Cancel", DialogOutcome::Cancel}}) {
    SCOPED_TRACE(c.press);
    auto answer = std::async(std::launch::async, [&] {
      return dialogs.Question("Enter an API key to get started.",
                              {.okLabel = "Enter Now", .extraButton = "Get API Key"});
    });
    QMessageBox* box = nullptr;
    // The predicate stores the box it finds, so the pointer is at hand once the wait ends.
    ASSERT_TRUE(PumpUntil([&] { return (box = visibleTopLevel<QMessageBox>()) != nullptr; }));
    EXPECT_EQ(box->windowTitle(), "Vexa Node");
    EXPECT_EQ(box->text(), "Enter an API key to get started.");
    QAbstractButton* button = buttonLabelled(box, c.press);
    // The text of a standard button can vary with the platform theme, so Cancel is also looked up
    // by its id. If one of the other two labels were missing, this would press Cancel and the
    // outcome check below would fail.
    if (button == nullptr) button = box->button(QMessageBox::Cancel);
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_TRUE(PumpUntilReady(answer));
    auto r = answer.get();
    // Cancel is an ordinary answer here, not an error, so all three cases must hold a value.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(QtDialogs, EntryReturnsTheTypedTextAndListTheChosenItem) {
  TestApp();
  QtDialogs dialogs("Vexa Node");
  auto entry = std::async(std::launch::async, [&] {
    return dialogs.Entry("Enter p:", {.title = "Vexa Node: w", .initialText = "old"});
  });
  QLineEdit* edit = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    QDialog* d = visibleTopLevel<QDialog>();
    // Reset on each poll, so edit never keeps a pointer from an earlier round.
    edit = d ? d->findChild<QLineEdit*>() : nullptr;
    return edit != nullptr;
  }));
  EXPECT_EQ(edit->text(), "old");
  // The title from the options replaces the one given to the constructor, which the question box
  // above shows because it passes none.
  EXPECT_EQ(edit->window()->windowTitle(), "Vexa Node: w");
  edit->setText("  new value ");
  buttonLabelled(edit->window(), "OK")->click();
  ASSERT_TRUE(PumpUntilReady(entry));
  auto e = entry.get();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->outcome, DialogOutcome::Ok);
  EXPECT_EQ(e->text, "  new value ");  // trimming is the caller's business

  auto list = std::async(std::launch::async, [&] {
    return dialogs.List("p", {"a", "b", "c"}, {.extraButton = "Clear", .selected = {"b"}});
  });
  QListWidget* lw = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    QDialog* d = visibleTopLevel<QDialog>();
    lw = d ? d->findChild<QListWidget*>() : nullptr;
    return lw != nullptr;
  }));
  // Selecting "b" must make the second row current, not just leave the list at its first row.
  ASSERT_NE(lw->currentItem(), nullptr);
  EXPECT_EQ(lw->currentItem()->text(), "b");
  buttonLabelled(lw->window(), "Clear")->click();
  ASSERT_TRUE(PumpUntilReady(list));
  auto l = list.get();
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->outcome, DialogOutcome::Extra);
}

TEST(QtDialogs, ClipboardAndProgressBox) {
  TestApp();
  QtDialogs dialogs("Vexa Node");
  auto copied = std::async(
      std::launch::async, [&] { return dialogs.SetClipboardText("Vexa Node 1.0.0\nNode ID: n1"); });
  ASSERT_TRUE(PumpUntilReady(copied));
  // An error converts to true when it holds something, so false means the text was set.
  EXPECT_FALSE(copied.get());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Vexa Node 1.0.0\nNode ID: n1");

  auto opened = std::async(std::launch::async, [&] {
    return dialogs.Progress("", {.title = "Downloading file...", .indeterminate = true});
  });
  // Unlike Question, Progress returns as soon as the box is open, so no click is needed to make
  // the future ready.
  ASSERT_TRUE(PumpUntilReady(opened));
  auto box = opened.get();
  ASSERT_TRUE(box.has_value());
  QProgressDialog* pd = visibleTopLevel<QProgressDialog>();
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->windowTitle(), "Downloading file...");
  EXPECT_EQ(pd->maximum(), 0);  // pulsating
  (*box)->Complete();
  // Complete() turns the 0 to 0 range into a full bar, 100 of 100. The change is awaited, so the
  // test does not depend on it being applied within the call.
  ASSERT_TRUE(PumpUntil([&] { return pd->maximum() == 100 && pd->value() == 100; }));
  (*box)->Close();
  // Looks the window up afresh instead of reading pd, which may no longer exist after Close().
  ASSERT_TRUE(PumpUntil([&] { return visibleTopLevel<QProgressDialog>() == nullptr; }));
}

TEST(QtDialogs, WaitingCallersAreReleasedWhenTheDialogsGoAway) {
  TestApp();
  // Held by pointer so that the test can destroy it while a worker is still waiting inside
  // Question.
  auto dialogs = std::make_unique<QtDialogs>("Vexa Node");
  auto answer = std::async(std::launch::async, [&] { return dialogs->Question("?", {}); });
  // The visible box proves that the worker has entered Question; resetting earlier could let it
  // call into a destroyed object.
  ASSERT_TRUE(PumpUntil([&] { return visibleTopLevel<QMessageBox>() != nullptr; }));
  dialogs.reset();
  // No events are pumped here: the destructor itself must have released the worker, or get() would
  // hang.
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::is(r.error(), ErrDialogClosed));
  EXPECT_EQ(visibleTopLevel<QMessageBox>(), nullptr);
}

TEST(QtDialogs, TextsAreShownAsPlainText) {
  TestApp();
  QtDialogs dialogs("Vexa Node");
  // An error text from a server, with markup that rich text would turn into a link.
  const std::string text = "<b>bad</b> <a href=\"https://example.invalid\">click</a>";
  struct Case {
    const char* kind;
    std::function<void()> show;  // runs on a worker; returns once the dialog was answered
  };
  const std::vector<Case> cases = {
      {"information", [&] { (void)dialogs.Information(text, {}); }},
      {"question", [&] { (void)dialogs.Question(text, {}); }},
      {"error", [&] { dialogs.Error(text); }},
      {"entry", [&] { (void)dialogs.Entry(text, {}); }},
      {"list", [&] { (void)dialogs.List(text, {"a"}, {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto shown = std::async(std::launch::async, c.show);
    QLabel* label = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        // The label is found by its text, since the kinds differ in window class and a dialog may
        // hold other labels. The text must match with its markup intact.
        for (auto* l : w->findChildren<QLabel*>())
          if (l->text() == QString::fromStdString(text)) label = l;
      }
      return label != nullptr;
    }));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // A QMessageBox has a text format property of its own, so it is checked as well as the
    // label's.
    if (auto* box = qobject_cast<QMessageBox*>(label->window())) {
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
    }
    QAbstractButton* ok = buttonLabelled(label->window(), "OK");
    ASSERT_NE(ok, nullptr);
    ok->click();
    ASSERT_TRUE(PumpUntilReady(shown));
  }

  // Progress stays out of the table because it has no answer to wait for: it is closed through the
  // handle it returns.
  auto opened = std::async(std::launch::async, [&] { return dialogs.Progress(text, {}); });
  ASSERT_TRUE(PumpUntilReady(opened));
  auto box = opened.get();
  ASSERT_TRUE(box.has_value());
  QProgressDialog* pd = visibleTopLevel<QProgressDialog>();
  ASSERT_NE(pd, nullptr);
  auto* label = pd->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QString::fromStdString(text));
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  (*box)->Close();
  ASSERT_TRUE(PumpUntil([&] { return visibleTopLevel<QProgressDialog>() == nullptr; }));
}

}  // namespace
}  // namespace shell
