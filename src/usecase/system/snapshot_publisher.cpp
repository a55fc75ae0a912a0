#include "usecase/system/snapshot_publisher.h"

#include <utility>

#include "base/strings.h"
#include "usecase/system/snapshot.h"

namespace usecase::system {
namespace {

// A backend's error may quote its answer, up to 1 MiB of it: the log line keeps the start.
constexpr size_t kMaxLoggedErrorBytes = 512;

std::string shortened(std::string text) {
  if (text.size() <= kMaxLoggedErrorBytes) return text;
  // Steps back to the start of a character: if a two-byte one begins at byte 511, the cut moves
  // from 512 to 511 and the whole character goes.
  size_t cut = kMaxLoggedErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
  text.resize(cut);
  return text + "...";
}

// Runs before `settings_` is set, since that is const, and lets Enabled treat a blank id as empty.
SnapshotSettings trimmed(SnapshotSettings s) {
  s.installation_id = base::TrimSpaceCopy(s.installation_id);
  s.signing_key = base::TrimSpaceCopy(s.signing_key);
  if (s.timeout <= std::chrono::nanoseconds::zero()) s.timeout = SnapshotPublisher::kDefaultTimeout;
  return s;
}

}  // namespace

SnapshotPublisher::SnapshotPublisher(SnapshotSettings settings,
                                     std::shared_ptr<repository::Store> store,
                                     std::shared_ptr<usecase::port::SnapshotBackend> backend,
                                     std::shared_ptr<const base::Clock> clock,
                                     std::shared_ptr<const base::Logger> logger)
    : settings_(trimmed(std::move(settings))),
      store_(std::move(store)),
      backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()),
      logger_(logger ? std::move(logger) : std::make_shared<base::Logger>()),
      worker_(Enabled() ? std::make_unique<base::LatestWorker>(
                              [this](const base::ContextPtr& life, const std::string& reason) {
                                post(life, reason);
                              })
                        : nullptr) {}

SnapshotPublisher::~SnapshotPublisher() = default;

bool SnapshotPublisher::Enabled() const {
  return backend_ != nullptr && !settings_.installation_id.empty();
}

void SnapshotPublisher::PublishAsync(const std::string& reason) {
  if (worker_) worker_->Ask(reason);
}

void SnapshotPublisher::Stop(const base::ContextPtr& ctx) {
  if (worker_) worker_->Stop(ctx);
}

void SnapshotPublisher::post(const base::ContextPtr& life, const std::string& reason) const {
  auto ctx = base::Context::WithTimeout(life, settings_.timeout);
  if (auto st = publish(ctx, reason); !st) {
    logger_->Warn("snapshot publish failed",
                  {{"reason", reason}, {"err", shortened(st.error().Text())}});
  }
}

base::Status SnapshotPublisher::publish(const base::ContextPtr& ctx,
                                        const std::string& reason) const {
  if (!Enabled()) return base::Fail("snapshot publishing is not configured");
  usecase::port::SnapshotPublishRequest request;
  RETURN_IF_ERROR(readSnapshotContent(ctx, *store_, request));
  const base::Time now = clock_->Now();
  request.installation_id = settings_.installation_id;
  request.revision = "snapshot_" + std::to_string(now.UnixNano());
  request.created_at = now;
  request.version = kSnapshotVersion;
  // The fields above must be set first, as the document includes them; the signature in turn needs
  // the finished hash.
  request.hash = snapshotHash(encodeSnapshotDocument(request, reason));
  request.signature = signSnapshotHash(request.hash, settings_.signing_key);
  return backend_->PublishSnapshot(ctx, request);
}

}  // namespace usecase::system
