#include "usecase/token/last_use_writer.h"

#include "storage/repository/errors.h"

namespace usecase::token {

LastUseWriter::~LastUseWriter() { Stop(); }

void LastUseWriter::Note(const std::string& name, base::Time at, std::optional<base::Time> stored) {
  if (stored && at.Sub(*stored) < kInterval) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (auto it = asked_.find(name); it != asked_.end() && at.Sub(it->second) < kInterval) return;
  asked_[name] = at;
  queued_[name] = at;
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  cv_.notify_one();
}

base::Status LastUseWriter::Flush(const base::ContextPtr& ctx) {
  std::map<std::string, base::Time> uses;
  {
    std::lock_guard lock(mu_);
    uses.swap(queued_);
  }
  return write(ctx, uses);
}

void LastUseWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  if (worker_.joinable()) worker_.join();
}

void LastUseWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    std::map<std::string, base::Time> uses;
    uses.swap(queued_);
    const bool last = stopping_;
    lock.unlock();
    if (!uses.empty()) (void)write(base::Context::Background(), uses);
    lock.lock();
    if (last && queued_.empty()) return;
  }
}

base::Status LastUseWriter::write(const base::ContextPtr& ctx,
                                  const std::map<std::string, base::Time>& uses) {
  if (uses.empty()) return base::Ok();
  return store_->Update(ctx, [&](repository::Tx& tx) -> base::Status {
    for (const auto& [name, at] : uses) {
      auto token = tx.APITokens().Get(ctx, name);
      if (!token && base::Is(token.error(), repository::ErrNotFound)) continue;  // revoked
      if (!token) return base::Fail(token.error());
      if (token->LastUsedAt && at.Sub(*token->LastUsedAt) < kInterval) continue;
      token->LastUsedAt = at;
      token->Version++;
      RETURN_IF_ERROR(tx.APITokens().Save(ctx, *token));
    }
    return base::Ok();
  });
}

}  // namespace usecase::token
