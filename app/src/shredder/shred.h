#pragma once
// The shredding job: every file below the chosen paths is overwritten in place pass by pass (only
// its allocated ranges, and every named stream too), cut to zero length, renamed five times to
// random names and deleted; links, junctions, FIFOs, sockets and device nodes are removed
// themselves and never followed or written; mount points are never entered; a file with other
// names is refused, since writing it would destroy theirs; emptied folders are removed, each after
// everything in it; protected locations are refused, by text and by identity. Everything is reached
// by handle (shredder/tree.h). Progress goes out as the events "shred://progress" and "shred://file", the end as
// "shred://complete" with the summary, which is also the job's result.
//
// The job runs on one blocking-pool thread, takes no lock and keeps nothing afterwards.

#include <atomic>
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
inline constexpr std::string_view kOtherNamesText =
    "Refused: this file has other names (hard links) elsewhere, whose content would be destroyed too; it was "
    "left as it is.";
inline constexpr std::string_view kMountText =
    "Not removed: another file system is mounted here. It was not entered; unmount it to remove the folder.";
inline constexpr std::string_view kStoppedText = "Stopped: the program is quitting.";

struct ShredResult {
  std::string path;
  bool ok = false;
  bool damaged = false;
  std::optional<std::string> error;
  bool operator==(const ShredResult&) const = default;
};

struct ShredSummary {
  std::uint64_t total_files = 0;  // links + files found by the walk
  std::uint64_t failed = 0;       // refused paths + Failed and Damaged outcomes + chosen folders left
  // Refused, then links, then files, each in walk order, then each chosen folder that is still
  // there (its given text and why: a folder that could not be listed or removed, or changed).
  std::vector<ShredResult> results;
};

std::string write_shred_summary_json(const ShredSummary& summary);

using EmitFn = std::function<void(std::string_view name, std::string payload_json)>;

// `stop`: when it turns true (the program is quitting) the job ends at the next chunk; the file
// being written is Damaged, and what was not reached yet has no result.
ShredSummary shred_paths_job(os::FileSystem& files, const EmitFn& emit, const std::vector<std::string>& paths,
                             std::uint8_t passes, const std::atomic<bool>* stop = nullptr);

}  // namespace durvo
