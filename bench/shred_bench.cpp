// Runs the Shredder's job on the given paths, as the shred_paths command does, and reports the
// whole time and each pass's time (from the shred://file events), one line of JSON.
//   shred_bench [--passes N] PATH...
//   shred_bench --random MiB      the random generator's own rate, no disk

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/file_system.h"
#include "os/random.h"
#include "shredder/shred.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int random_rate(std::size_t mib) {
  std::vector<std::uint8_t> buffer(durvo::kShredBufferBytes);
  durvo::os::SeededRandom random;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < mib; ++i) random.fill(buffer);
  const double s = seconds_since(start);
  std::printf("{\"random_mib\":%zu,\"seconds\":%.3f,\"mib_per_s\":%.1f}\n", mib, s, static_cast<double>(mib) / s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 3;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) return random_rate(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::atoi(argv[++i]);
      continue;
    }
    paths.emplace_back(argv[i]);
  }
  std::vector<double> pass_ends;
  const auto start = Clock::now();
  const durvo::EmitFn emit = [&](std::string_view name, std::string) {
    if (name == "shred://file") pass_ends.push_back(seconds_since(start));
  };
  durvo::ShredSummary summary =
      durvo::shred_paths_job(durvo::os::system_files(), emit, paths, static_cast<std::uint8_t>(passes));
  const double total = seconds_since(start);
  std::string pass_list;
  // Only a single file's passes are meaningful one by one; a tree reports its whole time.
  if (summary.total_files == 1) {
    double before = 0;
    for (double end : pass_ends) {
      if (!pass_list.empty()) pass_list += ",";
      pass_list += std::to_string(end - before);
      before = end;
    }
  }
  std::printf("{\"seconds\":%.3f,\"files\":%llu,\"failed\":%llu,\"pass_seconds\":[%s]}\n", total,
              static_cast<unsigned long long>(summary.total_files), static_cast<unsigned long long>(summary.failed),
              pass_list.c_str());
  return summary.failed == 0 ? 0 : 1;
}
