// Opening, migrating and reading back the store file; View/Update contracts; the storage info.
#include "storage/kvstore/db.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "storage/engine/errors.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/meta.h"
#include "storage/kvstore/node_repository.h"
#include "storage/kvstore/system_repository.h"
#include "store_fixture.h"
#include "telemetry/registry.h"

namespace kvstore {
namespace {

using kvstore_test::Cancelled;
using kvstore_test::Dump;
using kvstore_test::PutRaw;
using kvstore_test::StoreTest;
using kvstore_test::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(OpenTest, CreatesMissingDirectoriesAndEveryBucket) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  auto db = DB::Open(base::Context::Background(), dir.File("a/b/panel.db"));
  ::umask(old_mask);
  ASSERT_TRUE(db) << db.error().Text();

  EXPECT_EQ(modeOf(dir.File("a")), 0755u);
  EXPECT_EQ(modeOf(dir.File("a/b")), 0755u);
  EXPECT_EQ(modeOf(dir.File("a/b/panel.db")), 0600u);
  EXPECT_EQ((*db)->Path(), dir.File("a/b/panel.db"));

  ASSERT_TRUE((*db)->View(base::Context::Background(), [](engine::Tx& tx) -> base::Status {
    for (auto name : kTopLevelBuckets) {
      ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket(name));
      EXPECT_NE(b, nullptr) << name;
    }
    ASSIGN_OR_RETURN(engine::Bucket * idx, tx.GetBucket("idx"));
    for (auto name : kIndexBuckets) {
      ASSIGN_OR_RETURN(engine::Bucket * b, idx->GetBucket(name));
      EXPECT_NE(b, nullptr) << name;
    }
    return base::Ok();
  }));
  EXPECT_EQ(Dump(**db, "meta"), (std::map<std::string, std::string>{
                                    {"schema_version", "1"}, {"storage_model_version", "4"}}));
}

TEST(OpenTest, Failures) {
  TempDir dir;
  std::ofstream(dir.File("plain")) << "x";
  ASSERT_EQ(::mkdir(dir.File("isdir").c_str(), 0755), 0);
  struct Case {
    const char* name;
    base::ContextPtr ctx;
    std::string path;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"ended context", Cancelled(), dir.File("x.db"), "context canceled"},
      {"empty path", base::Context::Background(), "", "empty db path"},
      {"parent is a file", base::Context::Background(), dir.File("plain/x.db"), "create db dir: "},
      {"path is a directory", base::Context::Background(), dir.File("isdir"), "open store file: "},
  };
  for (const auto& c : cases) {
    auto db = DB::Open(c.ctx, c.path);
    ASSERT_FALSE(db) << c.name;
    EXPECT_TRUE(db.error().Text().starts_with(c.want_prefix))
        << c.name << ": " << db.error().Text();
  }
  EXPECT_TRUE(base::Is(DB::Open(Cancelled(), dir.File("y.db")).error(), base::ErrCanceled));
  EXPECT_EQ(DB::Open(base::Context::Background(), "").error().Text(), "empty db path");
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.db"))) << "an ended context creates nothing";
}

TEST(OpenTest, ReopenRewritesVersionsAndLeavesRecordsAlone) {
  TempDir dir;
  const std::string path = dir.File("panel.db");
  {
    auto db = DB::Open(base::Context::Background(), path);
    ASSERT_TRUE(db) << db.error().Text();
    PutRaw(**db, "meta", "schema_version", "7");
    PutRaw(**db, "meta", "storage_model_version", "9");
    PutRaw(**db, "nodes", "sstp_a", R"({"id":"sstp_a","future_key":1})");
    ASSERT_TRUE((*db)->Update(base::Context::Background(), [](engine::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(engine::Bucket * idx, tx.GetBucket("idx"));
      ASSIGN_OR_RETURN(engine::Bucket * units, idx->GetBucket(kServicesByUnitName));
      return units->Put("stale.service", "nobody");
    }));
  }
  auto db = DB::Open(base::Context::Background(), path);
  ASSERT_TRUE(db) << db.error().Text();
  SystemRepository system(**db);
  auto info = system.GetInfo(base::Context::Background());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->SchemaVersion, 1);
  EXPECT_EQ(info->StorageModelVersion, 4);
  EXPECT_EQ(Dump(**db, "nodes"),
            (std::map<std::string, std::string>{{"sstp_a", R"({"id":"sstp_a","future_key":1})"}}));
  EXPECT_EQ(Dump(**db, "idx", kServicesByUnitName),
            (std::map<std::string, std::string>{{"stale.service", "nobody"}}));
}

TEST(OpenTest, FailedMigrationIsReportedAndReleasesTheFile) {
  TempDir dir;
  const std::string path = dir.File("panel.db");
  {
    auto db = DB::Open(base::Context::Background(), path);
    ASSERT_TRUE(db) << db.error().Text();
    // A plain value where an index bucket belongs cannot be turned into a bucket.
    ASSERT_TRUE((*db)->Update(base::Context::Background(), [](engine::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(engine::Bucket * idx, tx.GetBucket("idx"));
      RETURN_IF_ERROR(idx->DeleteBucket(kNATRulesByNode));
      return idx->Put(kNATRulesByNode, "x");
    }));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    auto db = DB::Open(base::Context::Background(), path);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().Text().starts_with("create idx/nat_rules_by_node bucket: "))
        << db.error().Text();
    EXPECT_TRUE(base::Is(db.error(), engine::ErrIncompatibleValue));
    // The second attempt finds the file unlocked instead of waiting out the lock timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

TEST(OpenTest, SecondProcessGivesUpAfterTheLockTimeout) {
  TempDir dir;
  const std::string path = dir.File("panel.db");
  auto db = DB::Open(base::Context::Background(), path);
  ASSERT_TRUE(db) << db.error().Text();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes: 0 as expected, 1 opened, 2 wrong error, 3 wrong duration.
    const auto start = std::chrono::steady_clock::now();
    auto other = DB::Open(base::Context::Background(), path);
    const auto waited = std::chrono::steady_clock::now() - start;
    int code = 0;
    if (other) {
      code = 1;
    } else if (!base::Is(other.error(), engine::ErrTimeout) ||
               !other.error().Text().starts_with("open store file: ")) {
      code = 2;
    } else if (waited < std::chrono::milliseconds(1900) || waited > std::chrono::seconds(4)) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Closing lets go of the lock, so the file opens again at once.
  ASSERT_TRUE((*db)->Close());
  auto again = DB::Open(base::Context::Background(), path);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(OpenTest, RelativePathIsKeptAsGiven) {
  TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto db = DB::Open(base::Context::Background(), "var/panel.db");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_TRUE(std::filesystem::exists(dir.File("var/panel.db")));

  SystemRepository system(**db);
  auto info = system.GetInfo(base::Context::Background());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Path, "var/panel.db");
  EXPECT_EQ((*db)->Path(), "var/panel.db");
  EXPECT_EQ(info->SchemaVersion, 1);
  EXPECT_EQ(info->StorageModelVersion, 4);
}

TEST(CloseTest, NeverOpenedHandleClosesQuietlyAndRefusesWork) {
  DB db;
  EXPECT_TRUE(db.Close());
  EXPECT_TRUE(db.Close());
  bool ran = false;
  auto st = db.View(base::Context::Background(), [&](engine::Tx&) {
    ran = true;
    return base::Ok();
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran);
}

TEST_F(StoreTest, ClosedHandleRefusesTransactions) {
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(db_->Close());
  auto st = db_->Update(ctx_, [](engine::Tx&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), engine::ErrDatabaseNotOpen)) << st.error().Text();
}

TEST_F(StoreTest, EndedContextStartsNoTransaction) {
  auto deadline = base::Context::WithTimeout(ctx_, std::chrono::nanoseconds(1));
  deadline->Wait();
  struct Case {
    const char* name;
    base::ContextPtr ctx;
    const base::Error* want;
  };
  for (const Case& c : {Case{"cancelled", Cancelled(), &base::ErrCanceled},
                        Case{"deadline", deadline, &base::ErrDeadlineExceeded}}) {
    bool ran = false;
    auto write = [&](engine::Tx& tx) -> base::Status {
      ran = true;
      ASSIGN_OR_RETURN(engine::Bucket * nodes, tx.GetBucket("nodes"));
      return nodes->Put("sstp_x", "{}");
    };
    auto update = db_->Update(c.ctx, write);
    auto view = db_->View(c.ctx, [&](engine::Tx&) {
      ran = true;
      return base::Ok();
    });
    ASSERT_FALSE(update) << c.name;
    ASSERT_FALSE(view) << c.name;
    EXPECT_TRUE(base::Is(update.error(), *c.want)) << c.name << ": " << update.error().Text();
    EXPECT_TRUE(base::Is(view.error(), *c.want)) << c.name << ": " << view.error().Text();
    EXPECT_FALSE(ran) << c.name;
  }
  EXPECT_TRUE(Dump(*db_, "nodes").empty());
}

TEST_F(StoreTest, FailedUpdateReturnsItsErrorAndLeavesNoTrace) {
  const base::Error mine("mine");
  auto st = db_->Update(ctx_, [&](engine::Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(engine::Bucket * nodes, tx.GetBucket("nodes"));
    RETURN_IF_ERROR(nodes->Put("sstp_a", "{}"));
    ASSIGN_OR_RETURN(engine::Bucket * meta, tx.GetBucket("meta"));
    RETURN_IF_ERROR(putInt(*meta, "schema_version", 99));
    return base::Fail(mine);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(mine));
  EXPECT_TRUE(Dump(*db_, "nodes").empty());
  EXPECT_EQ(Dump(*db_, "meta").at("schema_version"), "1");
}

// Only commits are timed: an Update whose function fails commits nothing.
TEST_F(StoreTest, CommitsAreTimedAndTheFileIsMeasured) {
  telemetry::Registry registry;
  db_->MeasureCommits(registry);
  auto put = [](const std::string& key) {
    return [key](engine::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(engine::Bucket * nodes, tx.GetBucket("nodes"));
      return nodes->Put(key, std::string(3000, 'x'));
    };
  };
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(db_->Update(ctx_, put("sstp_" + std::to_string(i))));
  ASSERT_FALSE(db_->Update(ctx_, [](engine::Tx&) { return base::Fail("not this one"); }));
  ASSERT_TRUE(db_->View(ctx_, [](engine::Tx&) { return base::Ok(); }));
  std::string text;
  registry.WriteText(text);
  EXPECT_NE(text.find("vpndeck_store_commit_duration_seconds_count 40\n"), std::string::npos)
      << text;

  const DB::FileStats stats = db_->Stats();
  struct stat st {};
  ASSERT_EQ(::stat(db_->Path().c_str(), &st), 0);
  EXPECT_EQ(stats.file_bytes, static_cast<std::uint64_t>(st.st_size));
  // Each commit rewrote the nodes bucket: the pages it left are free.
  EXPECT_GT(stats.free_pages, 0u);
  EXPECT_EQ(DB().Stats().file_bytes, 0u);  // never opened
}

TEST_F(StoreTest, GetInfoReportsBrokenMeta) {
  struct Case {
    const char* name;
    std::function<base::Status(engine::Tx&)> damage;
    std::string want;  // a prefix of the error text
  };
  auto put = [](std::string key, std::string value) {
    return [=](engine::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(engine::Bucket * meta, tx.GetBucket("meta"));
      return meta->Put(key, value);
    };
  };
  const std::vector<Case> cases = {
      {"schema not a number", put("schema_version", "one"), "parse integer metadata: "},
      {"model not a number", put("storage_model_version", "4.0"), "parse integer metadata: "},
      {"schema empty", put("schema_version", ""), "missing integer metadata"},
      {"model missing",
       [](engine::Tx& tx) -> base::Status {
         ASSIGN_OR_RETURN(engine::Bucket * meta, tx.GetBucket("meta"));
         return meta->Delete("storage_model_version");
       },
       "missing integer metadata"},
      {"meta missing", [](engine::Tx& tx) { return tx.DeleteBucket("meta"); },
       "meta bucket missing"},
  };
  SystemRepository system(*db_);
  for (const auto& c : cases) {
    TempDir dir;
    auto db = DB::Open(ctx_, dir.File("panel.db"));
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->Update(ctx_, c.damage)) << c.name;
    auto info = SystemRepository(**db).GetInfo(ctx_);
    ASSERT_FALSE(info) << c.name;
    EXPECT_TRUE(info.error().Text().starts_with(c.want)) << c.name << ": " << info.error().Text();
  }
  auto cancelled = system.GetInfo(Cancelled());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
}

TEST(MetaTest, ParseInt) {
  struct Case {
    std::optional<std::string_view> raw;
    std::optional<std::int64_t> want;  // nullopt: fails
    std::string_view want_error;       // prefix
  };
  const std::vector<Case> cases = {
      {"1", 1, ""},
      {"-3", -3, ""},
      {"+4", 4, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {std::nullopt, std::nullopt, "missing integer metadata"},
      {"", std::nullopt, "missing integer metadata"},
      {" 1", std::nullopt, "parse integer metadata: "},
      {"1 ", std::nullopt, "parse integer metadata: "},
      {"0x10", std::nullopt, "parse integer metadata: "},
      {"1e3", std::nullopt, "parse integer metadata: "},
      {"-", std::nullopt, "parse integer metadata: "},
      {"+-1", std::nullopt, "parse integer metadata: "},
      {"9223372036854775808", std::nullopt, "parse integer metadata: "},
  };
  for (const auto& c : cases) {
    const std::string label(c.raw.value_or("<none>"));
    auto got = parseInt(c.raw);
    if (c.want.has_value()) {
      ASSERT_TRUE(got) << label << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_TRUE(got.error().Text().starts_with(c.want_error))
          << label << ": " << got.error().Text();
    }
  }
  EXPECT_EQ(parseInt("").error().Text(), "missing integer metadata");
}

}  // namespace
}  // namespace kvstore
