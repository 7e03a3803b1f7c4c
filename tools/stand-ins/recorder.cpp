// Stand-in for an outside program (netsh, ipconfig, schtasks, ...). Tests copy it under the name
// of the tool it replaces and steer it through the environment:
//   DURVO_RECORDER_LOG       file to which one line is appended: the program's file stem, then every
//                            argument, separated by single blanks (UTF-8)
//   DURVO_RECORDER_ARGS_OUT  file overwritten with the arguments, one per line, hex-encoded UTF-8,
//                            for exact comparison (no arguments: an empty file)
//   DURVO_RECORDER_STDOUT, DURVO_RECORDER_STDERR   text written to each stream
//   DURVO_RECORDER_REPEAT    how many times both texts are written, interleaved (default 1)
//   DURVO_RECORDER_EXIT      exit status (default 0)
//   DURVO_RECORDER_FAIL_MATCH  when the logged line contains this text, the run fails instead: it
//                            exits with DURVO_RECORDER_FAIL_EXIT (default 1) and writes
//                            DURVO_RECORDER_FAIL_STDOUT / DURVO_RECORDER_FAIL_STDERR
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

static std::string to_utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

static std::wstring to_wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  out.pop_back();
  return out;
}

static std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; argv && i < n; ++i) out.push_back(to_utf8(argv[i]));
  LocalFree(argv);
  return out;
}

static std::optional<std::string> env(const char* name) {
  const wchar_t* v = _wgetenv(to_wide(name).c_str());
  if (!v) return std::nullopt;
  return to_utf8(v);
}

static FILE* open_file(const std::string& path, const char* mode) {
  return _wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
}
#else
static std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

static std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

static FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
#endif

static std::string stem(const std::string& path) {
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

static void write_file(const std::string& path, const char* mode, const std::string& bytes) {
  if (FILE* f = open_file(path, mode)) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

static int number(const std::optional<std::string>& text, int fallback) {
  return text && !text->empty() ? static_cast<int>(std::strtoll(text->c_str(), nullptr, 10)) : fallback;
}

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = arguments(argc, argv);
  std::string line = stem(args.empty() ? std::string() : args[0]);
  std::string hex;
  for (std::size_t i = 1; i < args.size(); ++i) {
    line += ' ' + args[i];
    for (unsigned char c : args[i]) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    hex += '\n';
  }
  if (auto log = env("DURVO_RECORDER_LOG")) write_file(*log, "ab", line + "\n");
  if (auto out = env("DURVO_RECORDER_ARGS_OUT")) write_file(*out, "wb", hex);

  auto match = env("DURVO_RECORDER_FAIL_MATCH");
  const bool fail = match && !match->empty() && line.find(*match) != std::string::npos;
  const std::string out_text = env(fail ? "DURVO_RECORDER_FAIL_STDOUT" : "DURVO_RECORDER_STDOUT").value_or("");
  const std::string err_text = env(fail ? "DURVO_RECORDER_FAIL_STDERR" : "DURVO_RECORDER_STDERR").value_or("");
  for (int i = number(env("DURVO_RECORDER_REPEAT"), 1); i > 0; --i) {
    std::fwrite(out_text.data(), 1, out_text.size(), stdout);
    std::fflush(stdout);
    std::fwrite(err_text.data(), 1, err_text.size(), stderr);
    std::fflush(stderr);
  }
  return fail ? number(env("DURVO_RECORDER_FAIL_EXIT"), 1) : number(env("DURVO_RECORDER_EXIT"), 0);
}
