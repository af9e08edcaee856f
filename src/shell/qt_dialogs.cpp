/*
 * Lets a worker thread put a question to the user and block until the answer comes. A public call
 * that needs a result hands a start function to Impl::call, which registers a cancel, gets the
 * function run on the GUI thread and waits on a future. The function builds a window, tracks it
 * and connects its finished signal to the shared Reply; a progress window replies at once with a
 * handle instead. Quitting, CloseAll and the destructor all pass through failWaiting, which
 * answers the waiting calls and makes later ones fail.
 */
#include "shell/qt_dialogs.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "shell/gui_queue.hpp"

namespace shell {

namespace {

// Must differ from QDialog::Rejected (0) and QDialog::Accepted (1), because answerFor tells the
// three endings apart by this number.
constexpr int kExtraCode = 2;  // QDialog result of the extra button
constexpr const char* kKeyProperty = "vexaDialogKey";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// One pending answer; the first value set wins (the dialog or the shutdown).
template <class T>
class Reply {
 public:
  // A second set_value on a promise throws, so done_ turns a late answer into a no-op; the lock is
  // needed because a cancel may come from another thread than the dialog's.
  void set(core::Result<T> v) {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    promise_.set_value(std::move(v));
  }
  std::future<core::Result<T>> future() { return promise_.get_future(); }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::promise<core::Result<T>> promise_;
};

template <class T>
using ReplyPtr = std::shared_ptr<Reply<T>>;

void present(QWidget* w) {
  // A message box is application-modal by default, which would lock the tray menu while any
  // dialog is open; the shell's dialogs stand side by side with the menu and each other.
  w->setWindowModality(Qt::NonModal);
  w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace

struct QtDialogs::Impl : std::enable_shared_from_this<QtDialogs::Impl> {
  std::string defaultTitle;
  std::unique_ptr<QObject> context;
  GuiQueue queue;
  std::mutex mu;
  bool closing = false;
  std::uint64_t nextId = 0;
  // One entry for each waiting call, keyed by its id and guarded by mu, as are closing and nextId.
  std::map<std::uint64_t, std::function<void()>> cancels;
  std::vector<QPointer<QWidget>> open;  // GUI thread only

  QString title(const DialogOptions& o) const {
    if (!o.title.empty()) return qs(o.title);
    if (!defaultTitle.empty()) return qs(defaultTitle);
    return QGuiApplication::applicationDisplayName();
  }

  // Any thread; dropped once the dialogs are destroyed.
  void post(std::function<void()> fn) { queue.Post(std::move(fn)); }

  void track(QWidget* w, const DialogOptions& opts) {
    // Windows delete themselves when they finish, which nulls their QPointer; dropping those here
    // keeps the list from growing.
    std::erase_if(open, [](const QPointer<QWidget>& p) { return p.isNull(); });
    if (!opts.key.empty()) w->setProperty(kKeyProperty, qs(opts.key));
    open.emplace_back(w);
  }

  // GUI thread.
  void raise(const QString& key) {
    for (auto& w : open) {
      if (w.isNull() || w->property(kKeyProperty).toString() != key) continue;
      w->show();
      w->raise();
      w->activateWindow();
    }
  }

  // Any thread: refuses later dialogs and releases every waiting caller with ErrDialogClosed.
  void failWaiting() {
    std::map<std::uint64_t, std::function<void()>> pending;
    {
      std::lock_guard lk(mu);
      closing = true;
      // Taking the map out lets the cancels run without mu held. A released caller that then
      // erases its own id finds nothing, which does no harm.
      pending.swap(cancels);
    }
    for (auto& [id, cancel] : pending) cancel();
  }

  // GUI thread: fails every waiting caller and closes every open dialog.
  void shutdown() {
    // Callers are answered before their windows go, so they get ErrDialogClosed whatever the
    // deletion sets off. A second shutdown, from the destructor after a quit, finds both lists
    // empty.
    failWaiting();
    for (auto& w : open) delete w.data();
    open.clear();
  }

  bool isClosing() {
    std::lock_guard lk(mu);
    return closing;
  }

  // Runs start(reply) on the GUI thread and waits for the reply.
  template <class T>
  core::Result<T> call(std::function<void(ReplyPtr<T>)> start) {
    // The dialogs may be destroyed while this caller waits (it is then released): what the
    // call touches afterwards stays alive until it returns.
    const auto self = shared_from_this();
    auto reply = std::make_shared<Reply<T>>();
    auto fut = reply->future();
    std::uint64_t id = 0;
    {
      std::lock_guard lk(mu);
      // The check and the registration share one lock, so a call either sees closing or has its
      // cancel found by failWaiting; with two locks a call could slip between and wait forever.
      if (closing) return core::Fail(ErrDialogClosed);
      id = ++nextId;
      // A strong pointer here would keep the reply alive in the map, and a dropped queued call
      // would then never break its promise.
      std::weak_ptr<Reply<T>> weak = reply;
      cancels[id] = [weak] {
        if (auto r = weak.lock()) r->set(core::Fail(ErrDialogClosed));
      };
    }
    if (QThread::currentThread() == context->thread()) {
      start(std::move(reply));
      // Called on the GUI thread: keep serving events until the dialog ends.
      while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      }
    } else {
      // Only the queued call keeps the reply alive: if it is dropped unrun, the promise breaks.
      post([this, start = std::move(start), reply = std::move(reply)]() mutable {
        // Closed while this call was on its way: its caller has its answer already.
        if (isClosing()) {
          reply->set(core::Fail(ErrDialogClosed));
          return;
        }
        start(std::move(reply));
      });
      fut.wait();
    }
    {
      std::lock_guard lk(mu);
      cancels.erase(id);
    }
    // A reply destroyed without an answer makes get throw broken_promise; the caller sees that as
    // a closed dialog.
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return core::Fail(ErrDialogClosed);
    }
  }

  // GUI thread.
  void messageBox(QMessageBox::Icon icon, const std::string& text, const DialogOptions& opts,
                  bool withCancel, ReplyPtr<DialogOutcome> reply) {
    auto* box = new QMessageBox();
    box->setWindowTitle(title(opts));
    // Texts come from servers and error chains: markup in them is shown, never rendered.
    box->setTextFormat(Qt::PlainText);
    box->setText(qs(text));
    box->setIcon(opts.noIcon ? QMessageBox::NoIcon : icon);
    QPushButton* ok = box->addButton(opts.okLabel.empty() ? QStringLiteral("OK") : qs(opts.okLabel),
                                     QMessageBox::AcceptRole);
    QPushButton* extra = nullptr;
    if (opts.extraButton) extra = box->addButton(qs(*opts.extraButton), QMessageBox::ActionRole);
    // Esc and the window's close button then count as Cancel.
    if (withCancel) box->setEscapeButton(box->addButton(QMessageBox::Cancel));
    box->setDefaultButton(ok);
    // The finished code is ignored and the clicked button compared instead. The null checks
    // matter: without an extra button, extra is null, and a box closed with no click would
    // otherwise match it and report Extra.
    QObject::connect(box, &QDialog::finished, box, [box, ok, extra, reply](int) {
      QAbstractButton* clicked = box->clickedButton();
      DialogOutcome outcome = DialogOutcome::Cancel;
      if (clicked != nullptr && clicked == ok) outcome = DialogOutcome::Ok;
      if (clicked != nullptr && clicked == extra) outcome = DialogOutcome::Extra;
      reply->set(outcome);
      // The box is still emitting its signal here, so it must not be deleted directly.
      box->deleteLater();
    });
    track(box, opts);
    present(box);
  }

  // GUI thread: a dialog of a label, one input widget and the OK / extra / Cancel buttons.
  QDialog* inputDialog(const std::string& text, const DialogOptions& opts, QWidget* input) {
    auto* dlg = new QDialog();
    dlg->setWindowTitle(title(opts));
    auto* layout = new QVBoxLayout(dlg);
    auto* label = new QLabel(qs(text), dlg);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    // The input arrives without a parent; the layout hands it to dlg, which then owns and deletes
    // it.
    layout->addWidget(input);
    auto* buttons = new QDialogButtonBox(dlg);
    buttons->addButton(opts.okLabel.empty() ? QStringLiteral("OK") : qs(opts.okLabel),
                       QDialogButtonBox::AcceptRole);
    if (opts.extraButton) {
      QPushButton* extra = buttons->addButton(qs(*opts.extraButton), QDialogButtonBox::ActionRole);
      QObject::connect(extra, &QPushButton::clicked, dlg, [dlg] { dlg->done(kExtraCode); });
    }
    buttons->addButton(QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dlg, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
    layout->addWidget(buttons);
    return dlg;
  }

  // Text comes back with OK alone: result 1 gives Ok and the text, 2 gives Extra and 0 gives
  // Cancel, both with an empty string.
  static DialogAnswer answerFor(int result, QString text) {
    if (result == QDialog::Accepted) return {DialogOutcome::Ok, text.toStdString()};
    if (result == kExtraCode) return {DialogOutcome::Extra, {}};
    return {DialogOutcome::Cancel, {}};
  }
};

namespace {

// Handle that a worker holds on a progress window. Its changes are posted to the GUI thread and
// not waited for; impl_ is a plain pointer, so the handle must not outlive the QtDialogs.
class QtProgressBox : public ProgressBox {
 public:
  QtProgressBox(QtDialogs::Impl* impl, QProgressDialog* dlg, std::function<void()> onExtra)
      : impl_(impl), dlg_(dlg) {
    // The cancel button of QProgressDialog plays the extra button. The exchange lets onExtra run
    // at most once, on the GUI thread, and the flag is shared so that it stays valid for the
    // dialog after this handle is gone.
    QObject::connect(dlg, &QProgressDialog::canceled, dlg,
                     [extra = extra_, onExtra = std::move(onExtra)] {
                       if (extra->exchange(true)) return;
                       if (onExtra) onExtra();
                     });
  }
  ~QtProgressBox() override { Close(); }

  void SetValue(int percent) override {
    onGui([percent](QProgressDialog* d) {
      // A maximum of 0 means the busy bar; the first value turns it into a percentage bar. Values
      // are then clamped, so 130 shows as 100 and -5 as 0.
      if (d->maximum() == 0) d->setRange(0, 100);
      d->setValue(std::clamp(percent, 0, d->maximum()));
    });
  }
  void SetText(const std::string& text) override {
    onGui([t = qs(text)](QProgressDialog* d) { d->setLabelText(t); });
  }
  void Complete() override {
    onGui([](QProgressDialog* d) {
      d->setRange(0, 100);
      d->setValue(100);
    });
  }
  void Close() override {
    // The destructor calls Close again after an explicit one; the exchange makes the second call
    // do nothing. If shutdown has already deleted the dialog, the QPointer is null and the delete
    // has no effect.
    if (closed_.exchange(true)) return;
    impl_->post([dlg = dlg_] { delete dlg.data(); });
  }
  bool ExtraPressed() const override { return *extra_; }
  void Raise() override {
    onGui([](QProgressDialog* d) {
      d->show();
      d->raise();
      d->activateWindow();
    });
  }

 private:
  void onGui(std::function<void(QProgressDialog*)> fn) {
    if (closed_) return;
    impl_->post([dlg = dlg_, fn = std::move(fn)] {
      // The dialog may have been deleted between the post and this run.
      if (!dlg.isNull()) fn(dlg.data());
    });
  }

  QtDialogs::Impl* impl_;
  QPointer<QProgressDialog> dlg_;  // dereferenced on the GUI thread only
  std::shared_ptr<std::atomic<bool>> extra_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> closed_{false};
};

}  // namespace

QtDialogs::QtDialogs(std::string defaultTitle) : impl_(std::make_shared<Impl>()) {
  impl_->defaultTitle = std::move(defaultTitle);
  impl_->context = std::make_unique<QObject>();
  // With context as the receiver the connection ends when context is destroyed, so the plain impl
  // pointer isn't used after that.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, impl_->context.get(),
                   [impl = impl_.get()] { impl->shutdown(); });
}

QtDialogs::~QtDialogs() {
  // Waiting callers are released first, then the queue stops taking and running posted work, and
  // only then does context go.
  impl_->shutdown();
  impl_->queue.Close();
  impl_->context.reset();
}

core::Result<DialogOutcome> QtDialogs::Question(const std::string& text,
                                                const DialogOptions& opts) {
  // The arguments are copied, since a caller released by CloseAll may return while this function
  // is still queued.
  return impl_->call<DialogOutcome>([this, text, opts](ReplyPtr<DialogOutcome> r) {
    impl_->messageBox(QMessageBox::Question, text, opts, true, std::move(r));
  });
}

core::Result<DialogOutcome> QtDialogs::Information(const std::string& text,
                                                   const DialogOptions& opts) {
  return impl_->call<DialogOutcome>([this, text, opts](ReplyPtr<DialogOutcome> r) {
    impl_->messageBox(QMessageBox::Information, text, opts, false, std::move(r));
  });
}

// Blocks like the other dialogs until the box is dismissed; the outcome, or a refusal because of
// closing, is discarded.
void QtDialogs::Error(const std::string& text) {
  (void)impl_->call<DialogOutcome>([this, text](ReplyPtr<DialogOutcome> r) {
    impl_->messageBox(QMessageBox::Critical, text, DialogOptions{}, false, std::move(r));
  });
}

core::Result<DialogAnswer> QtDialogs::Entry(const std::string& text, const DialogOptions& opts) {
  return impl_->call<DialogAnswer>([this, text, opts](ReplyPtr<DialogAnswer> reply) {
    auto* edit = new QLineEdit(qs(opts.initialText));
    QDialog* dlg = impl_->inputDialog(text, opts, edit);
    QObject::connect(dlg, &QDialog::finished, dlg, [dlg, edit, reply](int result) {
      reply->set(Impl::answerFor(result, edit->text()));
      dlg->deleteLater();
    });
    impl_->track(dlg, opts);
    present(dlg);
  });
}

core::Result<DialogAnswer> QtDialogs::List(const std::string& text,
                                           const std::vector<std::string>& items,
                                           const DialogOptions& opts) {
  return impl_->call<DialogAnswer>([this, text, items, opts](ReplyPtr<DialogAnswer> reply) {
    auto* list = new QListWidget();
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    for (const auto& item : items) list->addItem(qs(item));
    // The first wanted entry that exists becomes current and the rest are ignored: wanting "x"
    // then "b" in a list of "a" and "b" selects "b".
    for (const auto& want : opts.selected) {
      auto found = list->findItems(qs(want), Qt::MatchExactly);
      if (!found.isEmpty()) {
        list->setCurrentItem(found.front());
        break;
      }
    }
    QDialog* dlg = impl_->inputDialog(text, opts, list);
    QObject::connect(list, &QListWidget::itemDoubleClicked, dlg, &QDialog::accept);
    QObject::connect(dlg, &QDialog::finished, dlg, [dlg, list, reply](int result) {
      // OK with no current item, as in an empty list, answers Ok with an empty text.
      QListWidgetItem* current = list->currentItem();
      reply->set(Impl::answerFor(result, current ? current->text() : QString()));
      dlg->deleteLater();
    });
    impl_->track(dlg, opts);
    present(dlg);
  });
}

core::Result<std::unique_ptr<ProgressBox>> QtDialogs::Progress(const std::string& text,
                                                               const DialogOptions& opts) {
  using Box = std::unique_ptr<ProgressBox>;
  return impl_->call<Box>([this, text, opts](ReplyPtr<Box> reply) {
    auto* dlg = new QProgressDialog();
    dlg->setWindowTitle(impl_->title(opts));
    auto* label = new QLabel();
    label->setTextFormat(Qt::PlainText);
    dlg->setLabel(label);
    dlg->setLabelText(qs(text));
    // Reaching 100 would otherwise hide or reset the window; it is to stay until the handle is
    // closed.
    dlg->setAutoClose(false);
    dlg->setAutoReset(false);
    dlg->setMinimumDuration(0);
    // A range from 0 to 0 is how Qt shows a busy bar, and SetValue recognises it by that maximum.
    dlg->setRange(0, opts.indeterminate ? 0 : 100);
    if (opts.extraButton) {
      dlg->setCancelButtonText(qs(*opts.extraButton));
    } else {
      dlg->setCancelButton(nullptr);
    }
    impl_->track(dlg, opts);
    present(dlg);
    // The call returns here while the window stays open. If the caller was already cancelled, set
    // drops the box, whose destructor closes the window.
    reply->set(Box(new QtProgressBox(impl_.get(), dlg, opts.onExtra)));
  });
}

void QtDialogs::Raise(const std::string& key) {
  // A window without a key reads back as an empty string, so an empty key would raise every such
  // window.
  if (key.empty()) return;
  impl_->post([impl = impl_.get(), k = qs(key)] { impl->raise(k); });
}

// Nothing sets closing back to false, so later dialogs and clipboard calls on this object fail
// with ErrDialogClosed.
void QtDialogs::CloseAll() {
  // Callers are released here and now; the windows go on the GUI thread.
  impl_->failWaiting();
  impl_->post([impl = impl_.get()] { impl->shutdown(); });
}

core::Error QtDialogs::SetClipboardText(const std::string& text) {
  // Shows no window; call is used to reach the clipboard on the GUI thread, and the bool only
  // marks success.
  auto r = impl_->call<bool>([text](ReplyPtr<bool> reply) {
    QClipboard* clip = QGuiApplication::clipboard();
    if (clip == nullptr) {
      reply->set(core::Fail(core::Error::New("no system clipboard")));
      return;
    }
    clip->setText(qs(text));
    reply->set(true);
  });
  return r ? core::Error{} : r.error();
}

}  // namespace shell
