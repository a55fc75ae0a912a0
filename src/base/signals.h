// Ties a context to process stop signals. Call before any other thread starts: the signals are
// blocked in the calling thread (and so in every thread it starts later) and taken by a watcher
// thread. The first signal cancels the context; later ones are absorbed, so a second Ctrl-C while
// the program is stopping does not kill it.
#pragma once

#include <initializer_list>

#include "base/context.h"

namespace base {

class SignalContext {
 public:
  explicit SignalContext(std::initializer_list<int> signals);
  ~SignalContext();  // stops watching; the signals stay blocked until the process ends
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const ContextPtr& ctx() const { return ctx_; }

 private:
  ContextPtr ctx_;
  int pipe_[2] = {-1, -1};  // wakes the watcher when it should stop
  struct Watcher;
  Watcher* watcher_ = nullptr;
};

}  // namespace base
