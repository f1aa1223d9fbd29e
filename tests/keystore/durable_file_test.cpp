// The library's durable replacement of a file and its folder sync: how far each outcome got, and
// the reason it gives, with each failing step injected by the fault layer.

#include "common/io/keystore/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kesto::FileReplacement;
using kesto_test::bytes_of;
using kesto_test::read_file;
using kesto_test::TempDir;
using Stage = FileReplacement::Stage;

// One row per outcome: the step to break, and the stage, errno and file content that must follow.
struct ReplaceCase {
  const char* name;
  const char* failing;  // the call the fault layer fails the first of, with EIO; null: none
  Stage stage;
  int error;
  bool new_text;  // the file holds the new text afterwards, else the old one
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplaceCase; without it a failing case is shown as raw bytes.
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplaceFile : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceFile, GetsAsFarAsItSaysAndLeavesNoTemporary) {
  const ReplaceCase& c = GetParam();
  TempDir tmp;
  const std::string path = tmp.file("f.json");
  // The mode is set by chmod, which ignores the umask, so the check further down can count on
  // exactly 0640.
  kesto_test::write_file(path, bytes_of("old"));
  ::chmod(path.c_str(), 0640);
  FileReplacement got;
  {
    // The optional stays empty for the row without a failing call, and it ends with this block,
    // before the checks below open and list files in the same folder.
    std::optional<kesto_test::ScopedFaults> faults;
    if (c.failing != nullptr) faults.emplace(tmp.file(""), c.failing, 1, EIO);
    got = kesto::replace_file(path, "new text");
  }
  EXPECT_EQ(got.stage, c.stage);
  EXPECT_EQ(got.error, c.error);
  EXPECT_EQ(read_file(path), bytes_of(c.new_text ? "new text" : "old"));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  EXPECT_EQ(status.st_mode & 07777, 0640u) << "the permissions of the file it replaced";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.file(""))) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f.json"}) << "a temporary file was left behind";
}

// A failed open stops at not_started; a failed write, first fsync or rename stops at not_replaced.
// The last argument makes each name a test suffix, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kesto, ReplaceFile,
    ::testing::Values(ReplaceCase{"whole", nullptr, Stage::durable, 0, true},
                      ReplaceCase{"temporary_not_created", "open", Stage::not_started, EIO, false},
                      ReplaceCase{"write_fails", "write", Stage::not_replaced, EIO, false},
                      ReplaceCase{"sync_of_the_file_fails", "fsync", Stage::not_replaced, EIO, false},
                      ReplaceCase{"rename_fails", "rename", Stage::not_replaced, EIO, false}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

// The sync of the folder after the rename is the second fsync; the new text stays in place.
TEST(ReplaceFileFolderSync, FailingAfterTheRenameIsReplacedNotDurable) {
  TempDir tmp;
  // No file is written here first, so the replacement also has to work where there is no old one.
  const std::string path = tmp.file("f.json");
  FileReplacement got;
  {
    const kesto_test::ScopedFaults faults(tmp.file(""), "fsync", 2, EIO);
    got = kesto::replace_file(path, "new text");
  }
  EXPECT_EQ(got.stage, Stage::replaced);
  // An error alone does not mean the old text survived: here EIO comes with the new text in place,
  // so the stage must be read too.
  EXPECT_EQ(got.error, EIO);
  EXPECT_EQ(read_file(path), bytes_of("new text"));
}

struct RefusalCase {
  const char* name;
  const char* target;  // in the test's folder
  // A plain function pointer, so only lambdas without captures fit.
  void (*make)(const std::string& path);
  int error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ReplaceFileRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReplaceFileRefuses, WhatIsNoFileToReplace) {
  TempDir tmp;
  const std::string path = tmp.file(GetParam().target);
  GetParam().make(path);
  const FileReplacement got = kesto::replace_file(path, "text");
  EXPECT_EQ(got.stage, Stage::not_started);
  EXPECT_EQ(got.error, GetParam().error);
}

// These errors come from what really lies at the path, with no injected fault. The link points at
// itself, so resolving it gives ELOOP; the last row creates nothing, so its parent folder is
// absent and the result is ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Kesto, ReplaceFileRefuses,
    ::testing::Values(RefusalCase{"directory", "target", [](const std::string& p) { fs::create_directory(p); }, EISDIR},
                      RefusalCase{"fifo", "target", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, EINVAL},
                      RefusalCase{"link_loop", "target", [](const std::string& p) { fs::create_symlink(p, p); }, ELOOP},
                      RefusalCase{"missing_folder", "missing/target", [](const std::string&) {}, ENOENT}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(SyncFolder, GivesTheErrnoOfTheStepThatFailed) {
  TempDir tmp;
  EXPECT_EQ(kesto::sync_folder(tmp.file("")), 0);
  EXPECT_EQ(kesto::sync_folder(tmp.file("missing")), ENOENT);
  // Set up only now, so that the two calls above run without a fault; the folder that synced
  // before then returns EIO.
  const kesto_test::ScopedFaults faults(tmp.file(""), "fsync", 1, EIO);
  EXPECT_EQ(kesto::sync_folder(tmp.file("")), EIO);
}

}  // namespace
