// The Windows main window under Wine: the runtime's records, the frameless window's arithmetic,
// and the whole path through the stand-in runtime (tools/stand-ins/webview2_runtime.cpp), which
// the tests copy to where the runtime's records of the test's own Wine prefix point.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "os/files.h"
#include "support/memory_registry.h"
#include "os/random.h"
#include "os/registry.h"
#include "os/windows/wide.h"
#include "shell/context.h"
#include "shell/pages/pages.h"
#include "shell/win32/webview2_runtime.h"
#include "shell/win32/win32_shell.h"
#include "shell/win32/window_geometry.h"
#include "support/test_app.h"

namespace durvo::shell::win32 {
namespace {

namespace fs = std::filesystem;

// ---- the runtime's records ----

TEST(WebView2Runtime, ReadsVersionsOfFourNumbersOnly) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<RuntimeVersion> version;
  };
  const Case cases[] = {
      {"a release", "120.0.2210.91", RuntimeVersion{120, 0, 2210, 91}},
      {"zeros", "0.0.0.0", RuntimeVersion{0, 0, 0, 0}},
      {"three parts", "120.0.2210", std::nullopt},
      {"five parts", "1.2.3.4.5", std::nullopt},
      {"an empty part", "120..2210.91", std::nullopt},
      {"a sign", "120.0.-1.91", std::nullopt},
      {"trailing text", "120.0.2210.91 beta", std::nullopt},
      {"too large", "99999999999.0.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_runtime_version(c.text), c.version);
  }
}

constexpr std::string_view kMachineClient =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view kMachineState =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr RuntimeVersion kNeeded{91, 0, 864, 35};

// Records an install (per machine or per user) with a library file, as Edge Update leaves it.
fs::path record(os::Registry& registry, const fs::path& root, bool per_user, const std::string& version,
                bool with_library = true) {
  const fs::path folder = root / (per_user ? "user" : "machine") / version;
  if (with_library) {
    fs::create_directories(folder / "EBWebView" / "x64");
    std::ofstream(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll") << "MZ";
  }
  const auto where = per_user ? os::RegRoot::CurrentUser : os::RegRoot::LocalMachine;
  (void)registry.set_value(where, per_user ? kRuntimeClientKey : kMachineClient, "pv", os::RegistryValue::string(version));
  (void)registry.set_value(where, per_user ? kRuntimeStateKey : kMachineState, "EBWebView",
                     os::RegistryValue::string(os::path_to_utf8(folder)));
  return folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

TEST(WebView2Runtime, TakesTheNewestUsableInstallPerMachineOrPerUser) {
  durvo::testing::TempDir dir;
  {
    os::MemoryRegistry registry;
    record(registry, dir.path(), false, "120.0.2210.91");
    const fs::path user = record(registry, dir.path(), true, "121.0.2277.83");
    auto found = find_webview2_runtime(registry, kNeeded);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->version_text, "121.0.2277.83");
    EXPECT_EQ(found->library, user);
  }
  {
    // The newer record's files are gone (a half-finished update): the older one serves.
    os::MemoryRegistry registry;
    const fs::path machine = record(registry, dir.path(), false, "119.0.2151.97");
    record(registry, dir.path(), true, "122.0.2365.52", false);
    auto found = find_webview2_runtime(registry, kNeeded);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->library, machine);
  }
}

TEST(WebView2Runtime, RefusesMissingUninstalledAndTooOldRuntimesWithTheUsersExplanation) {
  durvo::testing::TempDir dir;
  {
    os::MemoryRegistry registry;
    auto found = find_webview2_runtime(registry, kNeeded);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), kRuntimeNeeded);
  }
  {
    os::MemoryRegistry registry;
    record(registry, dir.path(), true, "0.0.0.0");  // what an uninstall leaves
    EXPECT_EQ(find_webview2_runtime(registry, kNeeded).error(), kRuntimeNeeded);
  }
  {
    os::MemoryRegistry registry;
    record(registry, dir.path(), false, "90.0.818.66");
    record(registry, dir.path(), true, "91.0.864.34");
    auto found = find_webview2_runtime(registry, kNeeded);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "The installed Microsoft Edge WebView2 Runtime 91.0.864.34 is older than the version "
                             "91.0.864.35 that durvo Vorle needs. " + std::string(kRuntimeNeeded));
  }
  {
    os::MemoryRegistry registry;
    record(registry, dir.path(), true, "91.0.864.35");  // exactly the one needed
    EXPECT_TRUE(find_webview2_runtime(registry, kNeeded).ok());
  }
}

// ---- the frameless window's arithmetic ----

TEST(WindowGeometry, ScalesLogicalSizesToTheMonitorsDpi) {
  struct Case {
    const char* what;
    int logical, dpi, physical;
  };
  const Case cases[] = {
      {"100 %", 1000, 96, 1000}, {"125 %", 900, 120, 1125}, {"150 %", 700, 144, 1050},
      {"175 % rounds", 621, 168, 1087}, {"no DPI given: 100 %", 620, 0, 620},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scale_to_dpi(c.logical, c.dpi), c.physical);
  }
  // The page area is the logical size; the kept frame comes on top of it.
  EXPECT_EQ(window_size_for({1000, 700}, 144, {12, 12}), (Size{1524, 1062}));
  EXPECT_EQ(window_size_for({900, 620}, 96, {8, 8}), (Size{916, 628}));
}

TEST(WindowGeometry, CentresInTheWorkAreaAndFitsTheClientInsideTheKeptFrame) {
  EXPECT_EQ(centred_in({0, 0, 1920, 1040}, {1016, 708}), (Rect{452, 166, 1468, 874}));
  EXPECT_EQ(centred_in({-1280, 40, 0, 1024}, {1016, 708}), (Rect{-1148, 178, -132, 886}));
  // Larger than the screen: the title bar stays on it.
  EXPECT_EQ(centred_in({0, 0, 800, 600}, {1016, 708}), (Rect{0, 0, 1016, 708}));

  const Frame frame{8, 8};
  EXPECT_EQ(client_area_for({100, 100, 1116, 808}, frame, false), (Rect{108, 100, 1108, 800}));
  // Maximized, the window hangs over the monitor by its frame on every side.
  EXPECT_EQ(client_area_for({-8, -8, 1928, 1048}, frame, true), (Rect{0, 0, 1920, 1040}));
}

TEST(WindowGeometry, TheEdgesResizeAndTheMiddleIsThePages) {
  struct Case {
    const char* what;
    Point p;
    bool maximized;
    Hit hit;
  };
  const Size size{1000, 700};
  const Case cases[] = {
      {"top edge", {500, 2}, false, Hit::Top},
      {"top left corner", {3, 3}, false, Hit::TopLeft},
      {"along the top near the left corner", {12, 1}, false, Hit::TopLeft},
      {"down the left side near the top", {1, 12}, false, Hit::TopLeft},
      {"top right corner", {998, 0}, false, Hit::TopRight},
      {"left side", {0, 300}, false, Hit::Left},
      {"right side", {999, 300}, false, Hit::Right},
      {"bottom", {500, 696}, false, Hit::Bottom},
      {"bottom left", {2, 697}, false, Hit::BottomLeft},
      {"bottom right", {997, 699}, false, Hit::BottomRight},
      {"just below the top border", {500, 5}, false, Hit::Client},
      {"the page", {500, 300}, false, Hit::Client},
      {"maximized: no resizing", {500, 0}, true, Hit::Client},
      {"outside the window", {-1, 300}, false, Hit::Client},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hit_test(c.p, size, 5, 16, c.maximized), c.hit);
  }
}

// ---- the whole path through the stand-in runtime ----

std::string native_path(const std::string& built) {
  std::string p = "Z:" + built;  // Wine shows the Unix root as drive Z:
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

constexpr const char* kStandInVersion = "120.0.2210.91";

// The stand-in, copied once per test run into a folder laid out like an install and loaded by
// the test itself: the shell's load of the same path then finds this module.
struct StandIn {
  using ResetFn = void (*)(int);
  using LogFn = const char* (*)();
  using RequestFn = int (*)(LPCWSTR, const char**, const char**, size_t*);
  using MessageFn = void (*)(LPCWSTR, LPCWSTR);
  using NavigateFn = int (*)(LPCWSTR, int);
  using NewWindowFn = int (*)(LPCWSTR);

  fs::path folder;  // the version's folder, which the records name
  HMODULE module = nullptr;
  ResetFn reset = nullptr;
  LogFn log = nullptr;
  RequestFn request = nullptr;
  MessageFn message = nullptr;
  NavigateFn navigate = nullptr;
  NewWindowFn new_window = nullptr;

  static StandIn& get() {
    static StandIn s = [] {
      StandIn out;
      // One folder for every run, replaced at each start: the loaded library cannot be removed
      // before the process ends, so a folder per run would be left behind.
      const fs::path root = fs::temp_directory_path() / "durvo-webview2-stand-in";
      std::error_code ec;
      fs::remove_all(root, ec);
      out.folder = root / "EdgeWebView" / "Application" / kStandInVersion;
      const fs::path library = out.folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
      fs::create_directories(library.parent_path());
      fs::copy_file(native_path(DURVO_WEBVIEW2_STAND_IN), library, fs::copy_options::overwrite_existing);
      out.module = LoadLibraryW(library.c_str());
      if (!out.module) return out;
      auto fn = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(out.module, name)); };
      out.reset = reinterpret_cast<ResetFn>(fn("durvo_stand_in_reset"));
      out.log = reinterpret_cast<LogFn>(fn("durvo_stand_in_log"));
      out.request = reinterpret_cast<RequestFn>(fn("durvo_stand_in_request"));
      out.message = reinterpret_cast<MessageFn>(fn("durvo_stand_in_message"));
      out.navigate = reinterpret_cast<NavigateFn>(fn("durvo_stand_in_navigate"));
      out.new_window = reinterpret_cast<NewWindowFn>(fn("durvo_stand_in_new_window"));
      return out;
    }();
    return s;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = log();
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }
  bool logged(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
};

struct Served {
  int status = 0;
  std::string headers;
  std::string body;
};

std::string instance_name() {
  std::uint8_t bytes[8];
  os::random_fill(bytes);
  std::string name = "app.durvo.vorle.window-test-";
  for (auto b : bytes) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
  return name;
}

class Win32Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stand_in.module) << "the stand-in runtime could not be loaded";
    for (auto& record : records) {
      record.before.reset();
      if (auto before = registry->get_value(os::RegRoot::CurrentUser, record.key, record.name)) record.before = *before;
    }
    ASSERT_TRUE(registry->set_value(os::RegRoot::CurrentUser, kRuntimeClientKey, "pv",
                                    os::RegistryValue::string(kStandInVersion)));
    ASSERT_TRUE(registry->set_value(os::RegRoot::CurrentUser, kRuntimeStateKey, "EBWebView",
                                    os::RegistryValue::string(os::path_to_utf8(stand_in.folder))));
    stand_in.reset(0);
    context.vendor_origin = "https://vendor.example";
  }
  // The records are the user's own: what was there before goes back.
  void TearDown() override {
    for (const auto& record : records) {
      if (record.before)
        (void)registry->set_value(os::RegRoot::CurrentUser, record.key, record.name, *record.before);
      else
        (void)registry->delete_value(os::RegRoot::CurrentUser, record.key, record.name);
    }
  }

  std::unique_ptr<Shell> build() {
    ShellConfig config;
    config.context = &context;
    auto built = build_shell(std::move(config), instance_name());
    if (!built.ok()) {
      ADD_FAILURE() << built.error();
      return nullptr;
    }
    return std::move(built->shell);
  }

  // Runs the shell; `step` runs on the UI thread after set-up, and the loop ends after it.
  int run(Shell& shell, std::function<void(Shell&)> step, Hooks hooks = {}) {
    hooks.setup = [&] {
      shell.run_on_ui_thread([&] {
        step(shell);
        shell.run_on_ui_thread([&] { shell.exit_app(0); });  // after what the step posted
      });
      return Status{};
    };
    return shell.run(hooks);
  }

  Served request(const wchar_t* uri) const {
    Served out;
    const char* headers = nullptr;
    const char* body = nullptr;
    size_t size = 0;
    out.status = stand_in.request(uri, &headers, &body, &size);
    if (headers) out.headers = headers;
    if (body) out.body.assign(body, size);
    return out;
  }

  struct Record {
    std::string_view key;
    std::string_view name;
    std::optional<os::RegistryValue> before;
  };
  std::unique_ptr<os::Registry> registry = os::make_system_registry();
  Record records[2] = {{kRuntimeClientKey, "pv", {}}, {kRuntimeStateKey, "EBWebView", {}}};
  StandIn& stand_in = StandIn::get();
  Context context;
  durvo::testing::TempDir roaming;
  durvo::testing::EnvGuard appdata{"APPDATA", os::path_to_utf8(roaming.path())};
};

TEST_F(Win32Window, StartsTheRuntimeWithItsDataFolderAndTheBridgeBeforeThePage) {
  auto shell = build();
  ASSERT_TRUE(shell);
  bool found = false, visible = true;
  RECT client{};
  run(*shell, [&](Shell& s) {
    Window* w = s.find_main_window();
    found = w != nullptr;
    if (!w) return;
    HWND hwnd = static_cast<HWND>(*w->native_handle());
    visible = IsWindowVisible(hwnd) != FALSE;
    GetClientRect(hwnd, &client);
  });
  EXPECT_TRUE(found);
  EXPECT_FALSE(visible);  // created hidden: set-up shows it
  EXPECT_EQ(client.right - client.left, 1000);  // Wine's 96 DPI: logical pixels as they are
  EXPECT_EQ(client.bottom - client.top, 700);
  EXPECT_EQ(shell->main_window_problem(), "");

  const auto lines = stand_in.lines();
  const std::string data = os::path_to_utf8(roaming.path() / "app.durvo.vorle" / "webview");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "environment join=1 kind=0 options=none data=" + data);
  EXPECT_TRUE(fs::is_directory(roaming.path() / "app.durvo.vorle" / "webview"));
  EXPECT_EQ(lines[1], "controller in a window");
  for (const char* line : {"setting AreDevToolsEnabled=0", "setting AreDefaultContextMenusEnabled=0",
                           "setting IsZoomControlEnabled=0", "setting AreBrowserAcceleratorKeysEnabled=0",
                           "setting IsWebMessageEnabled=1", "filter http://durvo.localhost/* 0", "visible 1"}) {
    EXPECT_TRUE(stand_in.logged(line)) << line;
  }
  auto at = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  const auto script = at("script added");
  ASSERT_LT(script, static_cast<long>(lines.size()));
  EXPECT_NE(lines[script].find("defines window.__DURVO__"), std::string::npos);
  EXPECT_LT(script, at("navigate http://durvo.localhost/index.html"));
  EXPECT_LT(at("handler WebMessageReceived"), at("navigate"));
  EXPECT_LT(at("handler WebResourceRequested"), at("navigate"));
}

TEST_F(Win32Window, ServesThePageFilesFromItsOriginOnly) {
  auto shell = build();
  ASSERT_TRUE(shell);
  const auto index = read_page(*find_page("/index.html"));
  const auto main_js = read_page(*find_page("/main.js"));
  ASSERT_TRUE(index.ok() && main_js.ok());
  struct Case {
    const char* what;
    const wchar_t* uri;
    int status;
    const std::string* body;
  };
  const std::string none;
  const Case cases[] = {
      {"the start page", L"http://durvo.localhost/index.html", 200, &*index},
      {"the origin's root", L"http://durvo.localhost/", 200, &*index},
      {"a script with a query", L"http://durvo.localhost/main.js?v=2#x", 200, &*main_js},
      {"a missing file", L"http://durvo.localhost/missing.js", 404, &none},
      {"another origin", L"http://example.com/index.html", 404, &none},
      {"an origin that only begins alike", L"http://durvo.localhost.example.com/index.html", 404, &none},
      {"the https form", L"https://durvo.localhost/index.html", 404, &none},
  };
  std::vector<Served> answers;
  run(*shell, [&](Shell&) {
    for (const Case& c : cases) answers.push_back(request(c.uri));
  });
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(answers[i].status, cases[i].status);
    EXPECT_TRUE(answers[i].body == *cases[i].body);
  }
  EXPECT_EQ(answers[0].headers, "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: " +
                                    content_security_policy("/index.html", "https://vendor.example") + "\r\n");
  EXPECT_EQ(answers[2].headers.find("Content-Security-Policy"), std::string::npos);  // HTML only
}

TEST_F(Win32Window, KeepsTheViewOnThePageAndRefusesNewWindows) {
  auto shell = build();
  ASSERT_TRUE(shell);
  std::vector<int> cancelled;
  int handled = -1;
  run(*shell, [&](Shell&) {
    cancelled.push_back(stand_in.navigate(L"http://durvo.localhost/index.html", 0));
    cancelled.push_back(stand_in.navigate(L"https://example.com/", 0));
    cancelled.push_back(stand_in.navigate(L"file:///C:/Users/someone/secret.txt", 0));
    cancelled.push_back(stand_in.navigate(L"https://example.com/frame", 1));
    handled = stand_in.new_window(L"https://example.com/");
  });
  EXPECT_EQ(cancelled, (std::vector<int>{0, 1, 1, 1}));
  EXPECT_EQ(handled, 1);
}

TEST_F(Win32Window, CommandsGoToTheHooksAndRepliesAndEventsComeBackAsMessages) {
  auto shell = build();
  ASSERT_TRUE(shell);
  std::vector<std::string> calls;
  ReplyFn late;
  Hooks hooks;
  hooks.on_command = [&](CommandRequest r) {
    calls.push_back(r.name + " " + r.args_json);
    if (r.name == "get_settings") r.reply(std::string(R"({"theme":"dark"})"));
    else if (r.name == "slow") late = r.reply;
    else return false;
    return true;
  };
  constexpr const wchar_t* kPage = L"http://durvo.localhost/index.html";
  run(
      *shell,
      [&](Shell& s) {
        stand_in.message(kPage, LR"({"kind":"invoke","id":1,"name":"get_settings","args":{"a":1}})");
        stand_in.message(kPage, LR"({"kind":"invoke","id":2,"name":"nope"})");
        stand_in.message(L"https://example.com/", LR"({"kind":"invoke","id":3,"name":"get_settings"})");
        stand_in.message(kPage, LR"({"kind":"invoke","id":4,"name":"slow"})");
        s.emit_event("dns://status", R"({"running":true})");
        // The page reloads before the slow call answers: its reply has nowhere to go.
        s.run_on_ui_thread([&] {
          stand_in.navigate(kPage, 0);
          if (late) late(std::string("null"));
        });
      },
      hooks);
  EXPECT_EQ(calls, (std::vector<std::string>{R"(get_settings {"a":1})", "nope {}", "slow {}"}));
  std::vector<std::string> posts;
  for (const auto& line : stand_in.lines())
    if (line.starts_with("post ")) posts.push_back(line.substr(5));
  EXPECT_EQ(posts, (std::vector<std::string>{
                       R"({"kind":"reply","id":1,"ok":true,"text":"{\"theme\":\"dark\"}"})",
                       R"({"kind":"reply","id":2,"ok":false,"text":"Command nope not found"})",
                       R"({"kind":"event","name":"dns://status","payload":"{\"running\":true}"})",
                   }));
}

TEST_F(Win32Window, PageButtonsMinimizeMaximizeAndCloseToTheHook) {
  auto shell = build();
  ASSERT_TRUE(shell);
  constexpr const wchar_t* kPage = L"http://durvo.localhost/index.html";
  bool minimized = false, maximized = false, restored = false, still_there = false, hidden = false;
  int closes = 0;
  Hooks hooks;
  hooks.on_window_event = [&](Window& w, WindowEvent& e) {
    ++closes;
    e.keep_window_open();  // as close-to-tray does
    (void)w.hide();
  };
  run(
      *shell,
      [&](Shell& s) {
        HWND hwnd = static_cast<HWND>(*s.find_main_window()->native_handle());
        (void)s.find_main_window()->show();
        stand_in.message(kPage, LR"({"kind":"window","action":"toggleMaximize"})");
        maximized = IsZoomed(hwnd) != FALSE;
        stand_in.message(kPage, LR"({"kind":"window","action":"toggleMaximize"})");
        restored = IsZoomed(hwnd) == FALSE;
        stand_in.message(kPage, LR"({"kind":"window","action":"minimize"})");
        minimized = IsIconic(hwnd) != FALSE;
        stand_in.message(kPage, LR"({"kind":"window","action":"close"})");
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
        still_there = s.find_main_window() != nullptr;
        hidden = !IsWindowVisible(hwnd);
      },
      hooks);
  EXPECT_TRUE(maximized);
  EXPECT_TRUE(restored);
  EXPECT_TRUE(minimized);
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(still_there);
  EXPECT_TRUE(hidden);
}

TEST_F(Win32Window, ClosingWithoutTheHookKeepingItOpenEndsTheProgram) {
  auto shell = build();
  ASSERT_TRUE(shell);
  std::vector<RunEvent> events;
  Hooks hooks;
  hooks.on_run_event = [&](RunEvent e) { events.push_back(e); };
  hooks.setup = [&] {
    shell->run_on_ui_thread([&] { SendMessageW(static_cast<HWND>(*shell->find_main_window()->native_handle()),
                                               WM_CLOSE, 0, 0); });
    return Status{};
  };
  EXPECT_EQ(shell->run(hooks), 0);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
  EXPECT_EQ(shell->find_main_window(), nullptr);
}

TEST_F(Win32Window, DroppedFilesReachThePageWithTheirPathsWhole) {
  auto shell = build();
  ASSERT_TRUE(shell);
  // A path longer than MAX_PATH and names beyond ASCII, as Explorer hands them over.
  const std::string long_path = "C:\\Users\\someone\\" + std::string(300, 'a') + "\\file.txt";
  const std::vector<std::string> paths{long_path, "D:\\Fotos\\\xc3\xa9t\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f \xf0\x9f\x93\xb7"};
  bool registered = false, took_files = false, took_nothing = true;
  run(*shell, [&](Shell& s) {
    registered = testing::drop_target_registered(s);
    took_files = testing::drag_files(s, testing::DragStep::Enter, paths, 10, 20);
    testing::drag_files(s, testing::DragStep::Over, {}, 11, 21);
    testing::drag_files(s, testing::DragStep::Leave, {}, 0, 0);
    testing::drag_files(s, testing::DragStep::Enter, paths, 30, 40);
    testing::drag_files(s, testing::DragStep::Drop, paths, 31, 41);
    // A drag without files (text from another program) is not the page's.
    took_nothing = testing::drag_files(s, testing::DragStep::Enter, {}, 5, 5);
    testing::drag_files(s, testing::DragStep::Leave, {}, 0, 0);
  });
  EXPECT_TRUE(registered);
  EXPECT_TRUE(took_files);
  EXPECT_FALSE(took_nothing);
  std::vector<std::string> events;
  for (const auto& line : stand_in.lines())
    if (line.starts_with("post ")) events.push_back(line.substr(5));
  ASSERT_EQ(events.size(), 5u);
  auto payload = [](const std::string& post) {
    auto message = nlohmann::json::parse(post);
    return std::make_pair(message["name"].get<std::string>(), nlohmann::json::parse(message["payload"].get<std::string>()));
  };
  const nlohmann::json expected_paths = paths;
  auto [enter, enter_payload] = payload(events[0]);
  EXPECT_EQ(enter, "drag://enter");
  EXPECT_EQ(enter_payload["paths"], expected_paths);
  EXPECT_EQ(enter_payload["position"], nlohmann::json({{"x", 10}, {"y", 20}}));
  EXPECT_EQ(payload(events[1]).first, "drag://over");
  EXPECT_EQ(payload(events[1]).second["position"], nlohmann::json({{"x", 11}, {"y", 21}}));
  EXPECT_EQ(payload(events[2]).first, "drag://leave");
  EXPECT_EQ(payload(events[2]).second, nullptr);
  EXPECT_EQ(payload(events[3]).first, "drag://enter");
  auto [drop, drop_payload] = payload(events[4]);
  EXPECT_EQ(drop, "drag://drop");
  EXPECT_EQ(drop_payload["paths"], expected_paths);
  EXPECT_EQ(drop_payload["position"], nlohmann::json({{"x", 31}, {"y", 41}}));
}

TEST_F(Win32Window, DroppedNamesWithALoneSurrogateAreLeftOutAndTheDropSaysWhich) {
  auto shell = build();
  ASSERT_TRUE(shell);
  // A name with a lone surrogate beside its U+FFFD twin: only the twin may reach the page.
  const std::vector<std::wstring> mixed{L"C:\\d\\caf\xD800.txt", L"C:\\d\\caf\xFFFD.txt"};
  const std::vector<std::wstring> only_bad{L"C:\\d\\\xDC00"};
  bool took_bad = false;
  run(*shell, [&](Shell& s) {
    testing::drag_wide_files(s, testing::DragStep::Enter, mixed, 10, 20);
    testing::drag_wide_files(s, testing::DragStep::Drop, mixed, 11, 21);
    took_bad = testing::drag_wide_files(s, testing::DragStep::Enter, only_bad, 1, 2);
    testing::drag_wide_files(s, testing::DragStep::Drop, only_bad, 3, 4);
  });
  EXPECT_TRUE(took_bad) << "a drag of names that are not text is still the page's";
  std::vector<nlohmann::json> posts;
  for (const auto& line : stand_in.lines())
    if (line.starts_with("post ")) posts.push_back(nlohmann::json::parse(line.substr(5)));
  ASSERT_EQ(posts.size(), 4u);
  const auto payload = [&](std::size_t i) { return nlohmann::json::parse(posts[i]["payload"].get<std::string>()); };
  const nlohmann::json twin = nlohmann::json::array({"C:\\d\\caf\xEF\xBF\xBD.txt"});
  EXPECT_EQ(posts[0]["name"], "drag://enter");
  EXPECT_EQ(payload(0)["paths"], twin);
  EXPECT_EQ(posts[1]["name"], "drag://drop");
  EXPECT_EQ(payload(1)["paths"], twin);
  EXPECT_EQ(payload(1)["left_out"], twin) << "named lossily, for the user to read";
  EXPECT_EQ(posts[3]["name"], "drag://drop");
  EXPECT_EQ(payload(3)["paths"], nlohmann::json::array());
  EXPECT_EQ(payload(3)["left_out"], nlohmann::json::array({"C:\\d\\\xEF\xBF\xBD"}));
}

TEST_F(Win32Window, AFailingOrMissingRuntimeLeavesNoWindowAndSaysWhatIsNeeded) {
  struct Case {
    const char* what;
    int failure;
    bool recorded;
    const char* says;
  };
  const Case cases[] = {
      {"the environment fails", 1, true, "The Microsoft Edge WebView2 Runtime could not start: "},
      {"the controller fails", 2, true, "The Microsoft Edge WebView2 Runtime could not make the window's view: "},
      {"no runtime is recorded", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stand_in.reset(c.failure);
    if (!c.recorded) TearDown();
    auto shell = build();
    ASSERT_TRUE(shell);
    bool found = true, tray = false;
    Hooks hooks;
    hooks.setup = [&] {
      found = shell->find_main_window() != nullptr;
      TrayConfig config;
      config.id = "main";
      tray = shell->build_tray_icon(std::move(config)).ok();
      shell->run_on_ui_thread([&] { shell->exit_app(0); });
      return Status{};
    };
    EXPECT_EQ(shell->run(hooks), 0);
    EXPECT_FALSE(found);
    EXPECT_TRUE(tray);  // the program goes on from its tray
    const std::string problem = shell->main_window_problem();
    EXPECT_TRUE(problem.starts_with(c.says)) << problem;
    EXPECT_TRUE(problem.ends_with(kRuntimeNeeded)) << problem;
    if (!c.recorded) SetUp();
  }
}

}  // namespace
}  // namespace durvo::shell::win32

#endif  // _WIN32
