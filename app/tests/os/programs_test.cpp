/*
 * Tests for how program arguments are quoted into one Windows command line, for the recording
 * runner that stands in for real commands, and for the system command runner. The system tests
 * start a recorder helper program whose output, exit code and failures are steered through
 * environment variables. The recorder writes the arguments it received, hex-encoded, to one file
 * and a readable log line to another, and the tests compare both with what was passed. The
 * SystemRunner fixture gives each test its own temporary folder and unsets every variable it set
 * once the test ends.
 */
#include <algorithm>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "os/programs.h"
#include "support/recording_command_runner.h"
#include "os/env.h"
#include "os/errors.h"
#include "os/files.h"

namespace durvo::os {
namespace {

namespace fs = std::filesystem;

TEST(WindowsQuoting, Arguments) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"name=Ethernet", "name=Ethernet"},
      {"C:\\dir\\", "C:\\dir\\"},  // no blank: backslashes stay as they are
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"new\nline", "\"new\nline\""},
      {"v\vt", "\"v\vt\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(")", R"("\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\b c)", R"("a\b c")"},  // backslashes not before a quote stay single
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(x y\\)", R"("x y\\\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

// The program path goes through the same quoting as each argument, and the parts are joined by
// single spaces; with no arguments only the program is left.
TEST(WindowsQuoting, CommandLine) {
  EXPECT_EQ(windows_command_line(R"(C:\Windows\system32\netsh.exe)", {"interface", "ipv4", "name=Wi Fi"}),
            R"(C:\Windows\system32\netsh.exe interface ipv4 "name=Wi Fi")");
  EXPECT_EQ(windows_command_line(R"(C:\Program Files\x\t.exe)", {"", "a"}), R"("C:\Program Files\x\t.exe" "" a)");
  EXPECT_EQ(windows_command_line("p", {}), "p");
}

// Until respond() is called, every run answers exit 0 with both streams empty. After that, each
// run passes its Call to the installed function. lines() joins program and arguments with plain
// spaces and no quoting, so "name=Wi Fi" appears bare. A run whose answer is an error is still
// recorded.
TEST(RecordingCommandRunner, RecordsAndAnswers) {
  RecordingCommandRunner runner;
  auto first = runner.run("ipconfig", {"/flushdns"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->exit_code, 0);
  EXPECT_TRUE(first->stdout_bytes.empty() && first->stderr_bytes.empty());

  runner.respond([](const RecordingCommandRunner::Call& call) -> Result<CommandOutput> {
    if (call.args.size() > 1 && call.args[1] == "ipv6") return make_error("cannot start");
    return CommandOutput{1, "", "bad " + call.args.back()};
  });
  auto second = runner.run("netsh", {"interface", "ipv4", "name=Wi Fi"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exit_code, 1);
  EXPECT_EQ(second->stderr_bytes, "bad name=Wi Fi");
  auto third = runner.run("netsh", {"interface", "ipv6"});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "cannot start");

  EXPECT_EQ(runner.lines(), (std::vector<std::string>{"ipconfig /flushdns", "netsh interface ipv4 name=Wi Fi",
                                                      "netsh interface ipv6"}));
  ASSERT_EQ(runner.calls().size(), 3u);
  EXPECT_EQ(runner.calls()[1].args, (std::vector<std::string>{"interface", "ipv4", "name=Wi Fi"}));
  runner.clear();
  EXPECT_TRUE(runner.calls().empty());
}

// The recorder as the runner must name it: under Wine the build's Unix path is reached through Z:.
std::string recorder_path() {
  // The path is a build-time macro. On Windows an absolute Unix path is rewritten, so /b/rec
  // becomes Z:\b\rec.
  std::string p = DURVO_RECORDER_PATH;
#ifdef _WIN32
  if (!p.empty() && p.front() == '/') {
    p = "Z:" + p;
    std::replace(p.begin(), p.end(), '/', '\\');
  }
#endif
  return p;
}

// Each line of the text is one argument, written as pairs of hex digits. The inner loop reads only
// whole pairs before the newline, so an empty line gives an empty argument and anything after the
// last newline is ignored. For example "6162\n\n" gives {"ab", ""}.
std::vector<std::string> decode_hex_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string arg;
    for (std::size_t i = start; i + 1 < nl; i += 2) {
      arg.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    out.push_back(arg);
  }
  return out;
}

class SystemRunner : public ::testing::Test {
 protected:
  // The folder name joins the test name with a random number, so runs of different tests, or
  // repeated runs, do not share files. The variables go through set() so that TearDown removes
  // them.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("durvo-oscmd-" + std::string(info->name()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    set("DURVO_RECORDER_LOG", path_to_utf8(dir_ / "log.txt"));
    set("DURVO_RECORDER_ARGS_OUT", path_to_utf8(dir_ / "args.txt"));
  }
  // remove_all takes an error_code, so a folder that cannot be deleted does not throw during
  // teardown.
  void TearDown() override {
    for (const auto& name : set_) unset_env_var(name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void set(const std::string& name, const std::string& value) {
    set_env_var(name, value);
    set_.push_back(name);
  }
  // A file that cannot be read comes back as its error text inside angle brackets. That never
  // equals expected content, it shows the reason in the failure, and ProgramsThatCannotStart
  // checks the leading '<'.
  std::string read(const char* file) {
    auto r = read_file(dir_ / file);
    return r.ok() ? *r : "<" + r.error() + ">";
  }

  fs::path dir_;
  std::vector<std::string> set_;
  std::unique_ptr<CommandRunner> runner_ = make_system_command_runner();
};

// The arguments cover quotes, trailing backslashes, an empty string, leading and embedded
// whitespace, multi-byte UTF-8 and shell metacharacters. args.txt holds them hex-encoded, so
// newlines and quotes inside them survive the trip. The second run has no arguments: args.txt is
// rewritten empty while log.txt gains a line.
TEST_F(SystemRunner, ArgumentsArriveExactly) {
  const std::vector<std::string> args = {
      "plain", "two words", "", "quote\"inside", "\"", "\"\"", "trail\\", "trail space\\", "back\\\\\"quote",
      "a\\\\b", "tab\there", " lead", "new\nline", "\xC3\xBCn\xC3\xAF \xE2\x9C\x93 \xF0\x9F\x98\x80",
      "%PATH%", "^&|<>;$(x)", "name=Local Area Connection* 2"};
  auto out = runner_->run(recorder_path(), args);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(decode_hex_lines(read("args.txt")), args);
  std::string line = "recorder";
  for (const auto& a : args) line += " " + a;
  EXPECT_EQ(read("log.txt"), line + "\n");

  ASSERT_TRUE(runner_->run(recorder_path(), {}).ok());
  EXPECT_EQ(read("args.txt"), "");
  EXPECT_EQ(read("log.txt"), line + "\nrecorder\n");
}

// On Windows the code comes back as a signed 32-bit value, so 3221225477 wraps to 3221225477 −
// 4294967296 = −1073741819.
TEST_F(SystemRunner, ExitCodeAndBothStreams) {
  struct Case {
    const char* exit;
    int code;
  };
  const Case cases[] = {
      {"0", 0}, {"3", 3}, {"255", 255},
#ifdef _WIN32
      {"-2", -2}, {"3221225477", -1073741819},  // read back as signed 32-bit numbers
#endif
  };
  set("DURVO_RECORDER_STDOUT", "first line\nsecond\r\n\xE2\x9C\x93");
  set("DURVO_RECORDER_STDERR", "Element not found.\n");
  for (const auto& c : cases) {
    set("DURVO_RECORDER_EXIT", c.exit);
    auto out = runner_->run(recorder_path(), {"x"});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->exit_code, c.code) << c.exit;
    EXPECT_EQ(out->stdout_bytes, "first line\nsecond\r\n\xE2\x9C\x93");
    EXPECT_EQ(out->stderr_bytes, "Element not found.\n");
  }
}

// Both calls get the same variables. Only the first call's log line contains the match text, and
// only that call gets the failing exit code and stderr with no stdout; the second prints the
// normal stdout. Both calls are logged.
TEST_F(SystemRunner, RecorderFailsOnlyTheMatchingCall) {
  set("DURVO_RECORDER_STDOUT", "Ok.");
  set("DURVO_RECORDER_FAIL_MATCH", "name=Wi-Fi ");
  set("DURVO_RECORDER_FAIL_STDERR", "The filename, directory name, or volume label syntax is incorrect.");
  set("DURVO_RECORDER_FAIL_EXIT", "1");
  auto failed = runner_->run(recorder_path(), {"set", "name=Wi-Fi", "source=dhcp"});
  auto passed = runner_->run(recorder_path(), {"set", "name=Ethernet", "source=dhcp"});
  ASSERT_TRUE(failed.ok() && passed.ok());
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(failed->stdout_bytes, "");
  EXPECT_EQ(failed->stderr_bytes, "The filename, directory name, or volume label syntax is incorrect.");
  EXPECT_EQ(passed->exit_code, 0);
  EXPECT_EQ(passed->stdout_bytes, "Ok.");
  EXPECT_EQ(read("log.txt"), "recorder set name=Wi-Fi source=dhcp\nrecorder set name=Ethernet source=dhcp\n");
}

// Each stream carries 1024 copies of a 1024-byte chunk, 1 MiB in all. Checking chunk by chunk
// shows that no bytes were lost, reordered or mixed between the two streams.
TEST_F(SystemRunner, LargeOutputOnBothStreams) {
  std::string out_chunk, err_chunk;
  for (int i = 0; i < 1024; ++i) {
    out_chunk.push_back(static_cast<char>('a' + i % 26));
    err_chunk.push_back(static_cast<char>('0' + i % 10));
  }
  set("DURVO_RECORDER_STDOUT", out_chunk);
  set("DURVO_RECORDER_STDERR", err_chunk);
  set("DURVO_RECORDER_REPEAT", "1024");
  auto out = runner_->run(recorder_path(), {});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->stdout_bytes.size(), 1024u * 1024u);
  ASSERT_EQ(out->stderr_bytes.size(), 1024u * 1024u);
  for (std::size_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(out->stdout_bytes.compare(i * 1024, 1024, out_chunk), 0) << "chunk " << i;
    ASSERT_EQ(out->stderr_bytes.compare(i * 1024, 1024, err_chunk), 0) << "chunk " << i;
  }
}

// A missing absolute path and an unknown bare name must both give a not-found error whose text
// carries the system code. Empty, dot and relative paths with separators must be refused. Since
// none of these ran the recorder, log.txt was never made.
TEST_F(SystemRunner, ProgramsThatCannotStart) {
  const std::string missing = path_to_utf8(dir_ / "no-such-program.exe");
  for (const std::string& program : {missing, std::string("durvo-no-such-tool")}) {
    auto out = runner_->run(program, {"a"});
    ASSERT_FALSE(out.ok()) << program;
    EXPECT_TRUE(is_not_found(out.error_info())) << out.error();
    EXPECT_NE(out.error().find("(os error "), std::string::npos) << out.error();
  }
  for (const char* program : {"", ".", "..", "tools/recorder", "tools\\recorder"}) {
    EXPECT_FALSE(runner_->run(program, {}).ok()) << program;
  }
  EXPECT_EQ(read("log.txt").front(), '<');  // nothing ran
}

// A copy of the recorder is put in a folder that is first on PATH and is also the current folder.
// The copy runs when given its full path, but its bare name is still not found. PATH and the
// current folder are restored right after the call and before any check, and set_env_var is called
// directly so TearDown does not unset PATH. The log shows only the direct run, under the copy's
// own name.
TEST_F(SystemRunner, BareNamesIgnoreSearchPathAndCurrentFolder) {
#ifdef _WIN32
  const char* const file = "durvo-fake-tool.exe";
  const char sep = ';';
#else
  const char* const file = "durvo-fake-tool";
  const char sep = ':';
#endif
  fs::copy_file(path_from_utf8(recorder_path()), dir_ / file);
  auto direct = runner_->run(path_to_utf8(dir_ / file), {"direct"});
  ASSERT_TRUE(direct.ok()) << direct.error();  // the copy itself runs

  const std::string old_path = env_var("PATH").value_or("");
  const fs::path old_cwd = fs::current_path();
  set_env_var("PATH", path_to_utf8(dir_) + sep + old_path);
  fs::current_path(dir_);
  auto by_name = runner_->run("durvo-fake-tool", {"by-name"});
  fs::current_path(old_cwd);
  set_env_var("PATH", old_path);

  EXPECT_FALSE(by_name.ok());
  EXPECT_EQ(read("log.txt"), "durvo-fake-tool direct\n");
}

#ifdef _WIN32

// Case is folded before comparing because the folder's spelling may vary. ":\\" at index 1 shows a
// path that starts with a drive letter, and a name containing .. gives an empty string.
TEST_F(SystemRunner, BareNameRunsFromSystemFolder) {
  std::string path = system_tool_path("netsh");
  std::transform(path.begin(), path.end(), path.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_TRUE(path.ends_with("\\system32\\netsh.exe")) << path;
  EXPECT_EQ(path.find(":\\"), 1u) << path;
  EXPECT_EQ(system_tool_path("..\\netsh"), "");

  auto out = runner_->run("cmd", {"/c", "exit 7"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, 7);
}

#else

// sh must resolve to one of the usual system folders, while unknown names and relative paths give
// an empty string.
TEST_F(SystemRunner, BareNameRunsFromSystemFolder) {
  const std::string sh = system_tool_path("sh");
  EXPECT_TRUE(sh == "/usr/sbin/sh" || sh == "/usr/bin/sh" || sh == "/sbin/sh" || sh == "/bin/sh") << sh;
  EXPECT_EQ(system_tool_path("durvo-no-such-tool"), "");
  EXPECT_EQ(system_tool_path("../bin/sh"), "");

  // stdin is empty (cat ends at once), the streams stay apart, and the exit status comes back.
  auto out = runner_->run("sh", {"-c", "cat; printf 'to out'; printf 'to err' >&2; exit 7"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_EQ(out->stdout_bytes, "to out");
  EXPECT_EQ(out->stderr_bytes, "to err");
}

// The shell kills itself with signal 9, so the reported code is 128 + 9 = 137.
TEST_F(SystemRunner, KilledBySignalGives128PlusSignal) {
  auto out = runner_->run("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->exit_code, 128 + 9);
}

#endif

}  // namespace
}  // namespace durvo::os
