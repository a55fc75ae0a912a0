// Errors as values: a message, an optional wrapped cause and an identity that survives wrapping.
// Wrap("open storage", cause) prints "open storage: <cause>"; Is() walks the chain by identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  // A new error with its own identity; keep one as a named constant to use it as a sentinel.
  explicit Error(std::string message);

  // The full text: this error's message followed by ": " and the cause's full text, if any.
  std::string Text() const;
  // This error's own message, without its cause.
  const std::string& Message() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;

  // True when this error or any error it wraps has the identity of `target`.
  bool Is(const Error& target) const;
  // The first error in the chain (this one included) that has the identity of `target`.
  const Error* Find(const Error& target) const;

  // Same identity: one is a copy of the other.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error Wrap(std::string prefix, const Error& cause);

  std::shared_ptr<const Node> node_;
};

// "prefix: cause", keeping the cause matchable with Is().
Error Wrap(std::string prefix, const Error& cause);

// Is(err, target): the free form of Error::Is.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

}  // namespace base
