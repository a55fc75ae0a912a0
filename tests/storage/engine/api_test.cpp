// The public contract of DB, Tx, Bucket and Cursor: results and error sentinels.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/engine/db.h"
#include "test_util.h"

namespace engine {
namespace {

using engine_test::TempDir;

// Every test works on a store that SetUp creates in a temporary directory of its own, and drives
// it through Update, View or Begin. Most tests write in one transaction and check in a second, so
// what they see is committed state and not the writer's own pending changes. Checks inside
// callbacks that return a Status use EXPECT, because gtest's ASSERT macros return void and would
// not compile there. The callback's Status comes back from Update or View, so a failed step inside
// it also fails the test outside.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(dir_.File("store.db"), DB::Options{});
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  // Declared before db_ so that it is destroyed after it: the store goes away while its directory
  // object still exists.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(ApiTest, NewFileHasMode0600) {
  struct stat st;
  ASSERT_EQ(stat(dir_.File("store.db").c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ApiTest, MissingKeyDiffersFromEmptyValue) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    return b->Put("empty", "");
  }));
  ASSERT_TRUE(db_->View([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
    EXPECT_NE(b, nullptr);
    ASSIGN_OR_RETURN(auto empty, b->Get("empty"));
    ASSIGN_OR_RETURN(auto missing, b->Get("missing"));
    EXPECT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
    EXPECT_FALSE(missing.has_value());
    return base::Ok();
  }));
}

TEST_F(ApiTest, UpdateErrorIsReturnedUnchangedAndLeavesNoTrace) {
  const base::Error mine("mine");
  base::Status st = db_->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    RETURN_IF_ERROR(b->Put("k", "v"));
    // Fails only after both writes have succeeded, so there is a new bucket and a key to undo.
    return base::Fail(mine);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(mine));
  ASSERT_TRUE(db_->View([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
    // A bucket that does not exist is a successful result holding nullptr, not an error. The null
    // here shows that creating the bucket was undone along with the put.
    EXPECT_EQ(b, nullptr);
    return base::Ok();
  }));
}

// Each case runs in a write transaction over a bucket "b" holding value "v" = "1" and nested
// bucket "n"; it returns the status of one operation.
struct ErrorCase {
  const char* name;
  // Takes the transaction as well as the bucket because the empty bucket name case acts on the top
  // level.
  std::function<base::Status(Tx&, Bucket*)> op;
  const base::Error* want;  // nullptr: Ok
};

TEST_F(ApiTest, ErrorSentinels) {
  const std::vector<ErrorCase> cases = {
      {"put into bucket key", [](Tx&, Bucket* b) { return b->Put("n", "x"); },
       &ErrIncompatibleValue},
      {"delete bucket key", [](Tx&, Bucket* b) { return b->Delete("n"); }, &ErrIncompatibleValue},
      {"create bucket over value",
       [](Tx&, Bucket* b) -> base::Status { return b->CreateBucket("v").error(); },
       &ErrIncompatibleValue},
      {"create existing bucket",
       [](Tx&, Bucket* b) -> base::Status { return b->CreateBucket("n").error(); },
       &ErrBucketExists},
      {"delete missing bucket", [](Tx&, Bucket* b) { return b->DeleteBucket("zz"); },
       &ErrBucketNotFound},
      {"delete value as bucket", [](Tx&, Bucket* b) { return b->DeleteBucket("v"); },
       &ErrIncompatibleValue},
      {"empty key", [](Tx&, Bucket* b) { return b->Put("", "x"); }, &ErrKeyRequired},
      {"huge key", [](Tx&, Bucket* b) { return b->Put(std::string(40000, 'k'), "x"); },
       &ErrKeyTooLarge},
      {"empty bucket name",
       [](Tx& tx, Bucket*) -> base::Status { return tx.CreateBucket("").error(); },
       &ErrBucketNameRequired},
      {"delete missing key", [](Tx&, Bucket* b) { return b->Delete("nope"); }, nullptr},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status got;
    base::Status st = db_->Update([&](Tx& tx) -> base::Status {
      // The cases share one store and each transaction commits, so from the second case on "b" and
      // "n" already exist; a plain CreateBucket would fail there.
      ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
      RETURN_IF_ERROR(b->Put("v", "1"));
      RETURN_IF_ERROR(b->CreateBucketIfNotExists("n"));
      // Kept apart from the returned status: st reports trouble in the setup or the commit, got
      // the operation under test. Returning got would make Update fail in the cases that expect an
      // error.
      got = c.op(tx, b);
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().Text();
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
    }
  }
}

TEST_F(ApiTest, ReadTransactionRefusesWrites) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    return b->Put("k", "v");
  }));
  ASSERT_TRUE(db_->View([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
    base::Status put = b->Put("k", "v");
    // The error is read only once the put is known to have failed.
    EXPECT_TRUE(!put && base::Is(put.error(), ErrTxNotWritable));
    auto create = tx.CreateBucket("c");
    EXPECT_TRUE(!create && base::Is(create.error(), ErrTxNotWritable));
    return base::Ok();
  }));
}

TEST_F(ApiTest, CursorWalksBothWaysAndSeeks) {
  const std::vector<std::string> keys = {"a", "ab", "b", "ba", "c\xff", "d"};
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    // Inserted in descending order, so an ascending walk must come from the store's ordering and
    // not from the order of insertion.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) RETURN_IF_ERROR(b->Put(*it, "v" + *it));
    return b->CreateBucket("bb").has_value() ? base::Ok() : base::Status(base::Fail("create bb"));
  }));
  ASSERT_TRUE(db_->View([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
    std::vector<std::string> want = keys;
    want.push_back("bb");
    // std::string compares bytes as unsigned, which gives a, ab, b, ba, bb, c\xff, d: the nested
    // bucket takes its place among the plain keys.
    std::sort(want.begin(), want.end());
    std::vector<std::string> fwd, back;
    Cursor c = b->NewCursor();
    for (c.First(); c.Valid(); c.Next()) {
      fwd.emplace_back(c.key());
      EXPECT_EQ(c.IsBucket(), c.key() == "bb");
      if (!c.IsBucket()) {
        EXPECT_EQ(c.value(), "v" + std::string(c.key()));
      }
    }
    // Each key goes to the front, so the backward walk also yields an ascending list and can be
    // compared with the same want.
    for (c.Last(); c.Valid(); c.Prev()) back.emplace(back.begin(), c.key());
    EXPECT_EQ(fwd, want);
    EXPECT_EQ(back, want);
    // No such key exists. '0' sorts before 'a', so "b0" falls between "b" and "ba" and the seek
    // lands on the next key, "ba"; "e" lies past the last key, "d", and leaves the cursor invalid.
    c.Seek("b0");
    EXPECT_TRUE(c.Valid() && c.key() == "ba");
    c.Seek("e");
    EXPECT_FALSE(c.Valid());
    return c.status();
  }));
}

TEST_F(ApiTest, SequencesPersist) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    ASSIGN_OR_RETURN(uint64_t one, b->NextSequence());
    ASSIGN_OR_RETURN(uint64_t two, b->NextSequence());
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(two, 2u);
    return base::Ok();
  }));
  ASSERT_TRUE(db_->View([](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.GetBucket("b"));
    // Reads the last number handed out without advancing it, which a read transaction can do.
    EXPECT_EQ(b->Sequence(), 2u);
    return base::Ok();
  }));
}

// The resident kilobytes of this process's mappings of `path`, from /proc/self/smaps.
long residentKiBOf(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  long total = 0;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping starts with a header line such as "7f00-7f10 r--s ... path", followed by its
    // fields. The hex digit alone is not enough, as "AnonHugePages:" starts with one too; the dash
    // before the first space settles it.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      // Holds until the next header, so the Rss line further down is counted for the right
      // mapping.
      ours = line.size() >= path.size() && line.ends_with(path);
    } else if (ours && line.starts_with("Rss:")) {
      total += std::stol(line.substr(4));
    }
  }
  return total;
}

// Released mapped pages leave the process, and every transaction, the one already open too,
// reads the same bytes afterwards.
TEST_F(ApiTest, ReleasedMappedPagesAreReadAgain) {
  const std::string value(300, 'v');
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    for (int i = 0; i < 3000; ++i) RETURN_IF_ERROR(b->Put("k" + std::to_string(i), value));
    return base::Ok();
  }));
  // Returns void so that ASSERT can be used inside; a failed one leaves only this lambda, not the
  // test.
  auto read_all = [&](Tx& tx) {
    auto b = tx.GetBucket("b");
    ASSERT_TRUE(b && *b != nullptr);
    for (int i = 0; i < 3000; ++i) {
      auto got = (*b)->Get("k" + std::to_string(i));
      ASSERT_TRUE(got && got->has_value()) << i;
      ASSERT_EQ(**got, value) << i;
    }
  };
  // Stays open across the release below, to show that a transaction begun earlier can still read.
  auto open = db_->Begin(false);
  ASSERT_TRUE(open);
  read_all(**open);
  // smaps lists resolved paths, so with a symlink in the temporary directory's path the unresolved
  // name would match nothing and count as 0.
  const std::string file = std::filesystem::canonical(dir_.File("store.db")).string();
  const long before = residentKiBOf(file);
  EXPECT_GT(before, 500);  // 3,000 values of 300 bytes: about 900 KiB of pages were read

  db_->ReleaseMappedPages();
  // Leaves room for a few pages to stay resident: from 900 KiB, fewer than 225 may remain.
  EXPECT_LT(residentKiBOf(file), before / 4);
  read_all(**open);
  (*open)->Rollback();
  ASSERT_TRUE(db_->View([&](Tx& tx) -> base::Status {
    read_all(tx);
    return base::Ok();
  }));
  // Succeeds only because the long-lived read transaction was rolled back first.
  ASSERT_TRUE(db_->Close());
  db_->ReleaseMappedPages();  // closed: nothing to do
}

TEST_F(ApiTest, CloseRefusesWhileTransactionsAreOpen) {
  auto tx = db_->Begin(false);
  ASSERT_TRUE(tx);
  base::Status st = db_->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrTxOpen));
  (*tx)->Rollback();
  // The refused Close left the database open, so the same call works once the transaction has
  // ended.
  EXPECT_TRUE(db_->Close());
  auto late = db_->Begin(false);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrDatabaseNotOpen));
}

}  // namespace
}  // namespace engine
