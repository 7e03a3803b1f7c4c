// Which picked and dropped paths may reach the page: only those whose text gives back the same
// path; the others are left out, named lossily, and a picker tells the page about them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/headless/headless_shell.h"
#include "shell/page_paths.h"

namespace durvo::shell {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(PagePaths, LinuxNamesGoOnlyWhenTheyAreValidUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    bool kept;
    std::string shown;  // left out: the lossy text the page is given
  };
  const Case cases[] = {
      {"ASCII", "/home/u/a b.txt", true, ""},
      {"two-byte letters", "/home/u/caf\xC3\xA9.txt", true, ""},
      {"a four-byte character", "/home/u/\xF0\x9F\x93\xB7", true, ""},
      {"U+FFFD itself: the twin of a Latin-1 name", "/home/u/caf" FFFD ".txt", true, ""},
      {"a noncharacter is still text", "/home/u/\xEF\xBF\xBF", true, ""},
      {"a Latin-1 byte", "/home/u/caf\xE9.txt", false, "/home/u/caf" FFFD ".txt"},
      {"an overlong slash (two bytes)", "/home/u/\xC0\xAF", false, "/home/u/" FFFD FFFD},
      {"an overlong slash (three bytes)", "/home/u/\xE0\x80\xAF", false, "/home/u/" FFFD FFFD FFFD},
      {"a surrogate encoded in UTF-8", "/home/u/\xED\xA0\x80x", false, "/home/u/" FFFD FFFD FFFD "x"},
      {"beyond U+10FFFF", "/home/u/\xF4\x90\x80\x80", false, "/home/u/" FFFD FFFD FFFD FFFD},
      {"a sequence cut short at the end", "/home/u/\xE2\x82", false, "/home/u/" FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(survives_as_text(std::string_view(c.bytes)), c.kept);
    PagePaths sorted;
    add_native_path(sorted, std::string_view(c.bytes));
    if (c.kept) {
      EXPECT_EQ(sorted.paths, std::vector<std::string>{c.bytes});
      EXPECT_TRUE(sorted.left_out.empty());
    } else {
      EXPECT_TRUE(sorted.paths.empty());
      EXPECT_EQ(sorted.left_out, std::vector<std::string>{c.shown});
    }
  }
}

TEST(PagePaths, WindowsNamesGoOnlyWithoutLoneSurrogates) {
  struct Case {
    const char* what;
    std::u16string units;
    bool kept;
    std::string text;  // kept: the path's text; left out: the lossy text
  };
  const Case cases[] = {
      {"ASCII", u"C:\\d\\a.txt", true, "C:\\d\\a.txt"},
      {"letters beyond ASCII", u"C:\\d\\caf\u00e9.txt", true, "C:\\d\\caf\xC3\xA9.txt"},
      {"a surrogate pair", u"C:\\d\\\xD83D\xDCF7", true, "C:\\d\\\xF0\x9F\x93\xB7"},
      {"U+FFFD itself", u"C:\\d\\caf\uFFFD.txt", true, "C:\\d\\caf" FFFD ".txt"},
      {"a lone high surrogate", u"C:\\d\\caf\xD800.txt", false, "C:\\d\\caf" FFFD ".txt"},
      {"a lone high surrogate at the end", u"C:\\d\\x\xDBFF", false, "C:\\d\\x" FFFD},
      {"a lone low surrogate", u"C:\\d\\\xDC00x", false, "C:\\d\\" FFFD "x"},
      {"a pair in the wrong order", u"C:\\d\\\xDC00\xD800", false, "C:\\d\\" FFFD FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(survives_as_text(std::u16string_view(c.units)), c.kept);
    PagePaths sorted;
    add_native_path(sorted, std::u16string_view(c.units));
    EXPECT_EQ(c.kept ? sorted.paths : sorted.left_out, std::vector<std::string>{c.text});
    EXPECT_TRUE((c.kept ? sorted.left_out : sorted.paths).empty());
  }
}

TEST(PagePaths, PickersReplyTheGoodPathsAndTellThePageFirstWhatWasLeftOut) {
  HeadlessShell shell;
  PagePaths picked;
  add_native_path(picked, std::string_view("/home/u/caf\xE9.txt"));
  add_native_path(picked, std::string_view("/home/u/caf" FFFD ".txt"));
  auto files = hand_over_files(shell, picked);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, std::vector<std::string>{"/home/u/caf" FFFD ".txt"});
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "pick://left-out");
  EXPECT_EQ(nlohmann::json::parse(events[0].payload_json),
            nlohmann::json::parse(R"({"left_out":["/home/u/caf\ufffd.txt"]})"));

  // A folder that is not text: no folder, and the page is told.
  PagePaths folder;
  add_native_path(folder, std::u16string_view(u"C:\\d\\\xD800"));
  auto none = hand_over_folder(shell, folder);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_EQ(shell.events().size(), 2u);

  // Nothing left out, a cancelled picker or a failed one: no event.
  PagePaths good;
  add_native_path(good, std::string_view("/home/u/dir"));
  EXPECT_EQ(hand_over_folder(shell, good)->value_or(""), "/home/u/dir");
  EXPECT_TRUE(hand_over_files(shell, PagePaths{})->empty());
  EXPECT_FALSE(hand_over_files(shell, Result<PagePaths>(make_error("The picker failed"))).ok());
  EXPECT_EQ(shell.events().size(), 2u);
}

}  // namespace
}  // namespace durvo::shell
