#include "support/store_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "storage/kvstore/store.h"

namespace testsupport {

const base::Error ErrInjected("injected store failure");

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vpndeck-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

using base::ContextPtr;

// Each wrapper forwards to the transaction's own repository and counts its writes.
class FaultyNodes final : public repository::NodeRepository {
 public:
  FaultyNodes(repository::NodeRepository& in, FaultyStore& f) : in_(in), f_(f) {}
  base::Result<std::int64_t> Count(const ContextPtr& c) override { return in_.Count(c); }
  base::Status Delete(const ContextPtr& c, std::string_view id) override {
    RETURN_IF_ERROR(f_.CountWrite());
    return in_.Delete(c, id);
  }
  base::Result<domain::Node> Get(const ContextPtr& c, std::string_view id) override {
    return in_.Get(c, id);
  }
  base::Result<std::vector<domain::Node>> List(const ContextPtr& c) override { return in_.List(c); }
  base::Status Save(const ContextPtr& c, const domain::Node& n) override {
    RETURN_IF_ERROR(f_.CountWrite());
    return in_.Save(c, n);
  }

 private:
  repository::NodeRepository& in_;
  FaultyStore& f_;
};

template <class Repo, class Record>
class FaultyCompanion final : public Repo {
 public:
  FaultyCompanion(Repo& in, FaultyStore& f) : in_(in), f_(f) {}
  base::Status DeleteByNode(const ContextPtr& c, std::string_view id) override {
    RETURN_IF_ERROR(f_.CountWrite());
    return in_.DeleteByNode(c, id);
  }
  base::Result<Record> GetByNode(const ContextPtr& c, std::string_view id) override {
    return in_.GetByNode(c, id);
  }
  base::Result<repository::RecordsByNode<Record>> ListByNode(const ContextPtr& c) override {
    return in_.ListByNode(c);
  }
  base::Status Save(const ContextPtr& c, const Record& r) override {
    RETURN_IF_ERROR(f_.CountWrite());
    return in_.Save(c, r);
  }

 private:
  Repo& in_;
  FaultyStore& f_;
};

class FaultyNATRules final : public repository::NATRuleRepository {
 public:
  FaultyNATRules(repository::NATRuleRepository& in, FaultyStore& f) : in_(in), f_(f) {}
  base::Result<std::int64_t> CountByNode(const ContextPtr& c, std::string_view id) override {
    return in_.CountByNode(c, id);
  }
  base::Result<domain::NATRule> Get(const ContextPtr& c, std::string_view id) override {
    return in_.Get(c, id);
  }
  base::Result<std::vector<domain::NATRule>> List(const ContextPtr& c) override {
    return in_.List(c);
  }
  base::Status Save(const ContextPtr& c, const domain::NATRule& r) override {
    RETURN_IF_ERROR(f_.CountWrite());
    return in_.Save(c, r);
  }

 private:
  repository::NATRuleRepository& in_;
  FaultyStore& f_;
};

class FaultyPolicies final : public repository::NetworkAccessPolicyRepository {
 public:
  FaultyPolicies(repository::NetworkAccessPolicyRepository& in, FaultyStore& f) : in_(in), f_(f) {}
  base::Result<domain::NetworkAccessPolicy> Get(const ContextPtr& c) override { return in_.Get(c); }
  base::Status Save(const ContextPtr& c, const domain::NetworkAccessPolicy& p) override {
    RETURN_IF_ERROR(f_.CountWrite());
    return in_.Save(c, p);
  }

 private:
  repository::NetworkAccessPolicyRepository& in_;
  FaultyStore& f_;
};

class FaultyJobs final : public repository::JobRepository {
 public:
  FaultyJobs(repository::JobRepository& in, FaultyStore& f) : in_(in), f_(f) {}
  base::Result<domain::Job> Get(const ContextPtr& c, std::string_view id) override {
    return in_.Get(c, id);
  }
  base::Result<std::vector<domain::Job>> List(const ContextPtr& c) override { return in_.List(c); }
  base::Result<std::vector<domain::Job>> ListWithStatus(const ContextPtr& c,
                                                        std::string_view status) override {
    return in_.ListWithStatus(c, status);
  }
  base::Status Save(const ContextPtr& c, const domain::Job& j) override {
    RETURN_IF_ERROR(f_.CountWrite());
    return in_.Save(c, j);
  }

 private:
  repository::JobRepository& in_;
  FaultyStore& f_;
};

class FaultyAuditLogs final : public repository::AuditLogRepository {
 public:
  FaultyAuditLogs(repository::AuditLogRepository& in, FaultyStore& f) : in_(in), f_(f) {}
  base::Result<std::vector<domain::AuditLog>> List(const ContextPtr& c) override {
    return in_.List(c);
  }
  base::Status Save(const ContextPtr& c, const domain::AuditLog& e) override {
    RETURN_IF_ERROR(f_.CountWrite());
    return in_.Save(c, e);
  }

 private:
  repository::AuditLogRepository& in_;
  FaultyStore& f_;
};

class FaultyTx final : public repository::Tx {
 public:
  FaultyTx(repository::Tx& in, FaultyStore& f)
      : in_(in),
        nodes_(in.Nodes(), f),
        services_(in.NodeServices(), f),
        routes_(in.NodeRoutes(), f),
        runtimes_(in.NodeRuntimeStates(), f),
        monitors_(in.MonitorPolicies(), f),
        nat_rules_(in.NATRules(), f),
        policies_(in.NetworkAccessPolicies(), f),
        jobs_(in.Jobs(), f),
        audit_logs_(in.AuditLogs(), f) {}

  repository::NodeRepository& Nodes() override { return nodes_; }
  repository::NodeServiceRepository& NodeServices() override { return services_; }
  repository::NodeRouteRepository& NodeRoutes() override { return routes_; }
  repository::NodeRuntimeStateRepository& NodeRuntimeStates() override { return runtimes_; }
  repository::MonitorPolicyRepository& MonitorPolicies() override { return monitors_; }
  repository::NATRuleRepository& NATRules() override { return nat_rules_; }
  repository::NetworkAccessPolicyRepository& NetworkAccessPolicies() override { return policies_; }
  repository::JobRepository& Jobs() override { return jobs_; }
  repository::AuditLogRepository& AuditLogs() override { return audit_logs_; }
  repository::SystemEventRepository& SystemEvents() override { return in_.SystemEvents(); }
  std::uint64_t Version() const override { return in_.Version(); }

 private:
  repository::Tx& in_;
  FaultyNodes nodes_;
  FaultyCompanion<repository::NodeServiceRepository, domain::NodeService> services_;
  FaultyCompanion<repository::NodeRouteRepository, domain::NodeRoute> routes_;
  FaultyCompanion<repository::NodeRuntimeStateRepository, domain::NodeRuntimeState> runtimes_;
  FaultyCompanion<repository::MonitorPolicyRepository, domain::MonitorPolicy> monitors_;
  FaultyNATRules nat_rules_;
  FaultyPolicies policies_;
  FaultyJobs jobs_;
  FaultyAuditLogs audit_logs_;
};

}  // namespace

base::Status FaultyStore::View(const ContextPtr& ctx, const TxFn& fn) {
  return inner_->View(ctx, [&](repository::Tx& tx) {
    FaultyTx faulty(tx, *this);
    return fn(faulty);
  });
}

base::Status FaultyStore::Update(const ContextPtr& ctx, const TxFn& fn) {
  return inner_->Update(ctx, [&](repository::Tx& tx) {
    FaultyTx faulty(tx, *this);
    return fn(faulty);
  });
}

void FaultyStore::FailWriteAt(long k) { fail_at_ = k < 0 ? -1 : writes_.load() + k; }

base::Status FaultyStore::CountWrite() {
  const long n = writes_++;
  if (n == fail_at_.load()) return base::Fail(ErrInjected);
  return base::Ok();
}

StoreEnv::StoreEnv() {
  auto opened = kvstore::DB::Open(base::Context::Background(), Path());
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    std::abort();
  }
  db = std::move(opened).value();
  store = std::make_shared<FaultyStore>(std::make_shared<kvstore::Store>(*db));
  nodes = std::make_shared<kvstore::NodeRepository>(*db);
  services = std::make_shared<kvstore::NodeServiceRepository>(*db);
  routes = std::make_shared<kvstore::NodeRouteRepository>(*db);
  runtimes = std::make_shared<kvstore::NodeRuntimeStateRepository>(*db);
  monitors = std::make_shared<kvstore::MonitorPolicyRepository>(*db);
  nat_rules = std::make_shared<kvstore::NATRuleRepository>(*db);
  policies = std::make_shared<kvstore::NetworkAccessPolicyRepository>(*db);
  jobs = std::make_shared<kvstore::JobRepository>(*db);
  audits = std::make_shared<kvstore::AuditLogRepository>(*db);
  events = std::make_shared<kvstore::SystemEventRepository>(*db);
  info = std::make_shared<kvstore::SystemRepository>(*db);
}

StoreEnv::~StoreEnv() { (void)db->Close(); }

std::map<std::string, std::string> StoreEnv::Dump() const {
  std::map<std::string, std::string> out;
  std::function<base::Status(engine::Bucket&, const std::string&)> walk =
      [&](engine::Bucket& bucket, const std::string& prefix) -> base::Status {
    engine::Cursor c = bucket.NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      std::string key = prefix + std::string(c.key());
      if (!c.IsBucket()) {
        out[key] = std::string(c.value());
        continue;
      }
      ASSIGN_OR_RETURN(engine::Bucket * child, bucket.GetBucket(c.key()));
      RETURN_IF_ERROR(walk(*child, key + "/"));
    }
    return c.status();
  };
  base::Status st = db->View(base::Context::Background(), [&](engine::Tx& tx) -> base::Status {
    engine::Cursor c = tx.NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(c.key()));
      RETURN_IF_ERROR(walk(*b, std::string(c.key()) + "/"));
    }
    return c.status();
  });
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

base::Time TestNow() { return base::Time::FromUnixNano(1718000000123456789); }

std::shared_ptr<base::FixedClock> TestClock() {
  return std::make_shared<base::FixedClock>(TestNow());
}

}  // namespace testsupport
