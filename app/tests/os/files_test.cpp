#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "os/errors.h"
#include "os/files.h"
#include "os/random.h"

namespace durvo::os {
namespace {

namespace fs = std::filesystem;

// A fresh folder with a name that is not ASCII, removed afterwards.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    SeededRandom r;
    root_ = fs::temp_directory_path() /
            path_from_utf8("durvo-files-Ünïcode-✓-" + std::to_string(r.next_u64()));
    ASSERT_TRUE(create_folders(root_).ok());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    EXPECT_FALSE(fs::exists(root_)) << path_to_utf8(root_);
  }
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(path_to_utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path root_;
};

TEST(Paths, Utf8RoundTripsAndMakesProperNativeNames) {
  const std::string name = "dößier ✓ 😀";
  const fs::path p = path_from_utf8(name);
  EXPECT_EQ(p, fs::path(u8"dößier ✓ 😀"));
  EXPECT_EQ(path_to_utf8(p), name);
  EXPECT_EQ(path_to_utf8(path_from_utf8("a/b")), "a/b");
#ifdef _WIN32
  EXPECT_EQ(p.native(), L"d\u00f6\u00dfier \u2713 \U0001F600");
  // A lone surrogate in a Windows name is kept in the path but cannot be text.
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring{L'a', wchar_t(0xD800)})), "a\xEF\xBF\xBD");
#else
  EXPECT_EQ(path_to_utf8(fs::path("a\xff")), "a\xEF\xBF\xBD");
#endif
}

TEST_F(FilesTest, ReplaceCreatesThenReplacesWithoutLeftovers) {
  const fs::path file = root_ / "settings.json";
  using namespace std::string_literals;
  const std::string first = "{\"a\": 1}\r\n\0binary\xff"s;
  ASSERT_TRUE(replace_file(file, first).ok());
  auto read = read_file(file);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, first);

  ASSERT_TRUE(replace_file(file, "{}").ok());
  read = read_file(file);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "{}");

  ASSERT_TRUE(replace_file(file, "").ok());
  EXPECT_EQ(read_file(file).value(), "");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, ReplacingALinkReplacesItsTarget) {
  const fs::path target = root_ / "real" / "settings.json";
  ASSERT_TRUE(create_folders(target.parent_path()).ok());
  ASSERT_TRUE(replace_file(target, "old").ok());
  const fs::path link = root_ / "settings.json";
  const fs::path second = root_ / "second-link.json";
  std::error_code ec;
  fs::create_symlink(fs::path("real") / "settings.json", link, ec);  // relative, as users make them
  if (ec) GTEST_SKIP() << "this system makes no symbolic links: " << ec.message();
  fs::create_symlink(link, second, ec);  // a chain of two
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(replace_file(second, "new").ok());
  EXPECT_TRUE(fs::is_symlink(link) && fs::is_symlink(second));
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"real", "second-link.json", "settings.json"}));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, CreateNewFileNeverReplaces) {
  const fs::path file = root_ / "settings.json.bad";
  auto first = create_new_file(file, "kept");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  auto second = create_new_file(file, "other");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(file).value(), "kept");
  EXPECT_FALSE(create_new_file(root_ / "no-folder" / "x", "y").ok());
}

TEST_F(FilesTest, MissingFilesAreNotFoundAndOtherFailuresKeepTheirCode) {
  for (const fs::path& p : {root_ / "missing.json", root_ / "no-folder" / "missing.json"}) {
    const auto r = read_file(p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_not_found(r.error_info())) << r.error();
    EXPECT_EQ(r.error(), os_error_text(r.error_info().os_code));
  }
  // A folder is there but is not a readable file.
  const auto folder = read_file(root_);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error_info().os_code, 0);
  EXPECT_FALSE(is_not_found(folder.error_info())) << folder.error();
}

TEST_F(FilesTest, FailedReplaceLeavesNoTemporaryFile) {
  const auto missing_folder = replace_file(root_ / "no-folder" / "settings.json", "x");
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_TRUE(is_not_found(missing_folder.error_info())) << missing_folder.error();

  // The move fails when a folder stands in the target's place; the written temporary must go.
  ASSERT_TRUE(create_folders(root_ / "taken").ok());
  const auto taken = replace_file(root_ / "taken", "x");
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error_info().os_code, 0);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_empty(root_ / "taken"));
}

TEST_F(FilesTest, CreateFoldersMakesParentsAcceptsExistingRejectsFiles) {
  const fs::path deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(create_folders(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(create_folders(deep).ok());

  ASSERT_TRUE(replace_file(root_ / "file", "x").ok());
  for (const fs::path& p : {root_ / "file", root_ / "file" / "sub"}) {
    const auto r = create_folders(p);
    ASSERT_FALSE(r.ok()) << path_to_utf8(p);
    EXPECT_NE(r.error_info().os_code, 0);
  }
}

TEST_F(FilesTest, PathsLongerThanTheOldLimitWork) {
  fs::path deep = root_;
  for (int i = 0; i < 8; ++i) deep /= std::string(40, char('a' + i));
  ASSERT_GT(deep.native().size(), 300u);
  ASSERT_TRUE(create_folders(deep).ok());
  const fs::path file = deep / "settings.json";
  ASSERT_TRUE(replace_file(file, "long").ok());
  const auto read = read_file(file);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "long");

  // The standard library cannot remove names beyond MAX_PATH on Windows: shorten them first.
  fs::path cur = root_;
  for (int i = 0; i < 8; ++i) {
    fs::rename(cur / std::string(40, char('a' + i)), cur / std::string(1, char('a' + i)));
    cur /= std::string(1, char('a' + i));
  }
}

}  // namespace
}  // namespace durvo::os
