#pragma once
// Errors as values: a cheap shared handle to an immutable node holding the text, an optional
// cause, a kind name and an optional typed payload. An empty handle means success.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace core {

class Error {
 public:
  Error() = default;

  // A new error with this text and no cause.
  static Error New(std::string text, std::string kind = {});
  // "prefix: cause" keeping the cause for unwrapping.
  static Error Wrap(std::string_view prefix, const Error& cause, std::string kind = {});
  // Full text given by the caller (which usually contains the cause's text), keeping the cause.
  static Error WithCause(std::string text, const Error& cause, std::string kind = {});
  // An error carrying a typed payload, found again with core::as<T>.
  template <class T>
  static Error WithPayload(std::string text, T payload, const Error& cause = {},
                           std::string kind = {}) {
    Error e = WithCause(std::move(text), cause, std::move(kind));
    e.node_->payload = std::make_shared<T>(std::move(payload));
    e.node_->payloadType = &typeid(T);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, causes included.
  const std::string& message() const;
  const std::string& what() const { return message(); }
  // The kind name given at construction, or "" (callers fall back to a generic name).
  const std::string& kind() const;
  Error cause() const;
  bool same(const Error& other) const { return node_ == other.node_; }

  // Internal: typed payload access.
  const void* payload(const std::type_info& t) const;

 private:
  struct Node {
    std::string text;
    std::string kind;
    std::shared_ptr<const Node> causeNode;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
  std::shared_ptr<const Node> cnode() const { return node_; }
  static Error fromConst(std::shared_ptr<const Node> n) {
    return Error(std::const_pointer_cast<Node>(std::move(n)));
  }
};

// True when `sentinel` (compared by identity) is anywhere in err's chain.
bool is(const Error& err, const Error& sentinel);

// The first payload of type T in err's chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto p = e.payload(typeid(T))) return static_cast<const T*>(p);
  }
  return nullptr;
}

// True when an error of this kind name is in the chain.
bool hasKind(const Error& err, std::string_view kind);

// Formats "fmt, args" into a new error with no cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Sentinels shared by many modules.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrClosed;            // "closed"
extern const Error ErrNotExist;          // "file does not exist"

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message())
                                                      : std::string_view("<nil>"),
                                                    ctx);
  }
};
