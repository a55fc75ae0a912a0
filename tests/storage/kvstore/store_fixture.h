// A real store file in a private temporary directory for the kvstore tests, plus raw access to
// buckets so that tests check the stored bytes themselves, not only what the repositories say.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "storage/kvstore/db.h"

namespace kvstore_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Every plain entry of a top-level bucket, or of `index` inside "idx" when `index` is given.
std::map<std::string, std::string> Dump(kvstore::DB& db, std::string_view bucket,
                                        std::string_view index = {});
// Writes raw bytes, bypassing the repositories (a damaged record, a foreign writer).
void PutRaw(kvstore::DB& db, std::string_view bucket, std::string_view key, std::string_view value);
// A context that has already been cancelled.
base::ContextPtr Cancelled();

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempDir dir_;
  std::unique_ptr<kvstore::DB> db_;
  base::ContextPtr ctx_ = base::Context::Background();
};

// The outcome of a call without its value, so that calls of any type fit in one table.
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  if (r) return base::Ok();
  return r.error();
}

// A NUL-joined key written readably in tests: Key({"a", "b"}) == "a\0b".
std::string Key(std::initializer_list<std::string_view> parts);

}  // namespace kvstore_test
