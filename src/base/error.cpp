/*
 * Builds errors as immutable linked nodes: copies share a node, and the node's address is the
 * identity that Is and Find compare.
 */
#include "base/error.h"

namespace base {

struct Error::Node {
  std::string message;
  std::unique_ptr<const Error> cause;
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

// The new node holds a copy of cause, which shares the cause's node, so Find still matches it by
// address.
Error Wrap(std::string prefix, const Error& cause) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(prefix), std::make_unique<const Error>(cause)}));
}

std::string Error::Text() const {
  std::string out = node_->message;
  for (const Error* c = Cause(); c != nullptr; c = c->Cause()) {
    out += ": ";
    out += c->node_->message;
  }
  return out;
}

const std::string& Error::Message() const { return node_->message; }

const Error* Error::Cause() const { return node_->cause.get(); }

const Error* Error::Find(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Two errors created separately with equal texts still differ.
    if (e->node_ == target.node_) return e;
  }
  return nullptr;
}

bool Error::Is(const Error& target) const { return Find(target) != nullptr; }

}  // namespace base
