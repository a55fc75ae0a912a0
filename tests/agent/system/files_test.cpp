// The executor's file operations: whole-file replacement with exact modes, in-place writes that
// keep a file's mode, and errors that name the operation and the path.
#include "agent/system/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace agent {
namespace {

namespace fs = std::filesystem;

// Gives a test its own empty directory under the system's temporary one. The process id and the
// test name are both in the path, so two test processes running side by side do not delete each
// other's files.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hostkeep-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The mask 07777 keeps the set-id and sticky bits beside the permissions. A path that cannot be
  // read gives 0, which matches none of the modes expected here.
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  std::vector<std::string> Names(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFilesWithExactModes) {
  // Under this mask a file merely created with 0644 would end as 0600 (0644 without 077), and the
  // first mode check would fail.
  const mode_t old_mask = ::umask(077);  // the mode is set, not left to the mask
  fs::path target = dir_ / "sub" / "deeper" / "nat.rules";
  ASSERT_TRUE(writeFileAtomic(target.string(), "first\n", 0644));
  EXPECT_EQ(*readFile(target.string()), "first\n");
  EXPECT_EQ(Mode(target), 0644u);
  ASSERT_TRUE(writeFileAtomic(target.string(), "second\n", 0600));
  EXPECT_EQ(*readFile(target.string()), "second\n");
  EXPECT_EQ(Mode(target), 0600u);
  // A temporary file left beside the target would appear here as a second name.
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"nat.rules"});
  ::umask(old_mask);
}

TEST_F(FilesTest, AFailedAtomicWriteLeavesNoTemporaryFile) {
  fs::create_directories(dir_ / "target.rules");  // a directory cannot be replaced by a file
  auto st = writeFileAtomic((dir_ / "target.rules").string(), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("rename " + (dir_ / "target.rules").string() + ".tmp."))
      << st.error().Text();
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"target.rules"});
  std::ofstream(dir_ / "plain") << "x";
  // The parent is a regular file, so the write already fails at making the directory, before there
  // is anything to rename.
  auto blocked = writeFileAtomic((dir_ / "plain" / "x.rules").string(), "x", 0644);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "mkdir " + (dir_ / "plain").string() + ": not a directory");
}

TEST_F(FilesTest, InPlaceWritesKeepTheModeOfAnExistingFile) {
  fs::path unit = dir_ / "sstpA.service";
  ASSERT_TRUE(writeFileInPlace(unit.string(), "one", 0600));
  EXPECT_EQ(Mode(unit), 0600u);
  ::chmod(unit.c_str(), 0640);
  // The mode argument counts when the file is created. Here 0600 is passed again, but the 0640 set
  // in between stays.
  ASSERT_TRUE(writeFileInPlace(unit.string(), "two", 0600));
  EXPECT_EQ(Mode(unit), 0640u);
  EXPECT_EQ(*readFile(unit.string()), "two");
}

TEST_F(FilesTest, MissingPathsAreMatchedByIdentity) {
  auto missing = readFile((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir_ / "nope").string() + ": no such file or directory");
  // Removing what is not there counts as success, unlike reading or listing it.
  EXPECT_TRUE(removeFile((dir_ / "nope").string()));
  auto listing = readDir((dir_ / "nope").string());
  ASSERT_FALSE(listing);
  EXPECT_TRUE(base::Is(listing.error(), ErrNotExist));
  ASSERT_TRUE(makeDirs((dir_ / "a" / "b" / "c/").string(), 0755));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  ASSERT_TRUE(makeDirs((dir_ / "a").string(), 0755));  // an existing directory is fine
}

}  // namespace
}  // namespace agent
