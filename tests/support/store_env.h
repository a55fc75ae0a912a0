// The store the controller's tests run against: a real store file in a private temporary
// directory, the transactional store handle that the use cases take, and every repository in
// its standalone form (one transaction per call) for seeding and looking. The handle can fail
// a write on demand, like the engine's fault env cuts the power between two writes:
// FailWriteAt(k) makes the k-th repository write from now (0 = the next one) fail with
// ErrInjected inside its transaction. Dump() shows every byte the file holds, so a test can
// check that a failed command left exactly what was there before.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "storage/kvstore/audit_log_repository.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/job_repository.h"
#include "storage/kvstore/companion_repository.h"
#include "storage/kvstore/nat_rule_repository.h"
#include "storage/kvstore/network_access_policy_repository.h"
#include "storage/kvstore/node_aggregate_repository.h"
#include "storage/kvstore/node_repository.h"
#include "storage/kvstore/system_event_repository.h"
#include "storage/kvstore/system_repository.h"
#include "storage/repository/store.h"

namespace testsupport {

// "injected store failure".
extern const base::Error ErrInjected;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A repository::Store that counts the repository writes made through it (every record write,
// the node aggregates' included) and fails one on demand. Reads are never failed.
class FaultyStore final : public repository::Store {
 public:
  explicit FaultyStore(kvstore::DB& db);

  base::Status View(const base::ContextPtr& ctx, const TxFn& fn) override;
  base::Status Update(const base::ContextPtr& ctx, const TxFn& fn) override;

  // The k-th write from now fails (0 = the next one); -1 fails none.
  void FailWriteAt(long k);
  // Writes made so far, failed ones included.
  long Writes() const { return writes_.load(); }

  // Counts one write; the error when it is the one to fail.
  base::Status CountWrite();

 private:
  std::atomic<long> writes_{0};
  std::atomic<long> fail_at_{-1};  // absolute write number, -1 none
  std::unique_ptr<repository::Store> inner_;  // asks CountWrite before every write
};

struct StoreEnv {
  StoreEnv();
  ~StoreEnv();

  // Every bucket's keys and values ("nodes/sstp_a", "idx/node_routes_by_subnet/10.0.0.0/24").
  std::map<std::string, std::string> Dump() const;
  std::string Path() const { return dir.File("panel.db"); }

  TempDir dir;
  std::unique_ptr<kvstore::DB> db;
  std::shared_ptr<FaultyStore> store;
  std::shared_ptr<kvstore::NodeRepository> nodes;
  std::shared_ptr<kvstore::NodeAggregateRepository> aggregates;
  std::shared_ptr<kvstore::NodeServiceRepository> services;
  std::shared_ptr<kvstore::NodeRouteRepository> routes;
  std::shared_ptr<kvstore::NodeRuntimeStateRepository> runtimes;
  std::shared_ptr<kvstore::MonitorPolicyRepository> monitors;
  std::shared_ptr<kvstore::NATRuleRepository> nat_rules;
  std::shared_ptr<kvstore::NetworkAccessPolicyRepository> policies;
  std::shared_ptr<kvstore::JobRepository> jobs;
  std::shared_ptr<kvstore::AuditLogRepository> audits;
  std::shared_ptr<kvstore::SystemEventRepository> events;
  std::shared_ptr<kvstore::SystemRepository> info;
};

// The fixed "now" of the tests and a clock that answers it.
base::Time TestNow();
std::shared_ptr<base::FixedClock> TestClock();

}  // namespace testsupport
