/*
 * Creates error nodes and searches the chains they form. An error's identity is its node, not its
 * text: copies of a handle share the node, while two New calls with equal text stay distinct.
 * Searches start at the error itself and follow cause() until an empty handle ends the chain.
 */
#include "core/error.hpp"

namespace core {

namespace {
// message() and kind() return references, so the success case needs a string that outlives the
// call.
const std::string kEmpty;
}

Error Error::New(std::string text, std::string kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = std::move(kind);
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view prefix, const Error& cause, std::string kind) {
  std::string text(prefix);
  text += ": ";
  text += cause ? cause.message() : std::string("<nil>");
  return WithCause(std::move(text), cause, std::move(kind));
}

Error Error::WithCause(std::string text, const Error& cause, std::string kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = std::move(kind);
  n->causeNode = cause.node_;
  return Error(std::move(n));
}

const std::string& Error::message() const { return node_ ? node_->text : kEmpty; }
const std::string& Error::kind() const { return node_ ? node_->kind : kEmpty; }
Error Error::cause() const { return node_ ? fromConst(node_->causeNode) : Error(); }

const void* Error::payload(const std::type_info& t) const {
  // The type must match exactly; asking for a base class of the stored payload yields nullptr.
  if (node_ && node_->payloadType && *node_->payloadType == t) return node_->payload.get();
  return nullptr;
}

bool is(const Error& err, const Error& sentinel) {
  // An empty sentinel stands for success and so matches only an empty err.
  if (!sentinel) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.same(sentinel)) return true;
  }
  return false;
}

bool hasKind(const Error& err, std::string_view kind) {
  for (Error e = err; e; e = e.cause()) {
    if (e.kind() == kind) return true;
  }
  return false;
}

const Error ErrCanceled = Error::New("context canceled", "Canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded", "DeadlineExceeded");
const Error ErrClosed = Error::New("closed", "Closed");
const Error ErrNotExist = Error::New("file does not exist", "ErrNotExist");

}  // namespace core
