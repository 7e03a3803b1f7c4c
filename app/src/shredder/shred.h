#pragma once
// The shredding job: every file below the chosen paths is overwritten in place pass by pass, cut to
// zero length, renamed five times to random names and deleted; links and junctions are removed
// themselves and never followed; emptied folders are removed deepest first; protected locations
// are refused. Progress goes out as the events "shred://progress" and "shred://file", the end as
// "shred://complete" with the summary, which is also the job's result.
//
// The job runs on one blocking-pool thread, takes no lock and keeps nothing afterwards.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace durvo {

namespace os {
class FileSystem;
}

enum class PassKind { Zero, Random };

// 1: one zero pass; 7: seven random passes; any other value: random, random, zero.
std::vector<PassKind> pass_pattern(std::uint8_t passes);

inline constexpr std::size_t kShredBufferBytes = 1u << 20;
inline constexpr int kShredRenames = 5;
inline constexpr std::string_view kRefusedText =
    "Refused: this is a protected system or account location and was not shredded.";

struct ShredTargets {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> links;
  std::vector<std::filesystem::path> folders;  // each after everything below it
};

struct ShredResult {
  std::string path;
  bool ok = false;
  bool damaged = false;
  std::optional<std::string> error;
  bool operator==(const ShredResult&) const = default;
};

struct ShredSummary {
  std::uint64_t total_files = 0;  // links + files found by the walk
  std::uint64_t failed = 0;       // refused paths + Failed and Damaged outcomes
  std::vector<ShredResult> results;  // refused, then links, then files, each in walk order
};

std::string write_shred_summary_json(const ShredSummary& summary);

// Appends what lies at `path`: a link is not entered; a folder's entries come before the folder.
// Paths whose metadata can't be read, and everything below a folder that can't be listed, are
// skipped.
void collect_shred_targets(os::FileSystem& files, const std::filesystem::path& path, ShredTargets& targets);

// Stable: folders with more components first, equal ones in walk order.
void sort_folders_for_removal(std::vector<std::filesystem::path>& folders);

using EmitFn = std::function<void(std::string_view name, std::string payload_json)>;

ShredSummary shred_paths_job(os::FileSystem& files, const EmitFn& emit, const std::vector<std::string>& paths,
                             std::uint8_t passes);

}  // namespace durvo
