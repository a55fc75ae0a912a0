/*
 * Lists audit entries through the query service over a test store, first with nothing saved and
 * then with three entries saved out of time order.
 */
#include <gtest/gtest.h>

#include "support/store_env.h"
#include "usecase/audit/query_service.h"

namespace usecase::audit {
namespace {

TEST(AuditQueryTest, NewestFirstAndEmptyAsEmptyList) {
  testsupport::StoreEnv store;
  auto ctx = base::Context::Background();
  QueryService q(store.store);

  auto empty = q.List(ctx);
  ASSERT_TRUE(empty);
  // Compared as JSON, so that an empty result is seen to encode as a list and not as null.
  EXPECT_EQ(base::json::Encode(*empty), "[]");

  const base::Time t0 = base::Time::FromUnix(1718000000);
  // Saved as 2, 0, 1, so neither the order of saving nor its reverse (1, 0, 2) passes for newest
  // first (2, 1, 0).
  for (int i : {2, 0, 1}) {
    base::Time at = t0.Add(std::chrono::seconds(i));
    ASSERT_TRUE(store.audits->Save(ctx, domain::AuditLog{.ID = domain::AuditID(at),
                                                         .Action = "node.create",
                                                         .ObjectType = "node",
                                                         .ObjectID = "sstp_" + std::to_string(i),
                                                         .Result = "accepted",
                                                         .CreatedAt = at}));
  }
  auto entries = q.List(ctx);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].ObjectID, "sstp_2");
  EXPECT_EQ((*entries)[1].ObjectID, "sstp_1");
  EXPECT_EQ((*entries)[2].ObjectID, "sstp_0");
}

}  // namespace
}  // namespace usecase::audit
