#include "shredder/shred.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "core/json.h"
#include "os/file_system.h"
#include "os/files.h"
#include "os/random.h"
#include "shredder/inspect.h"

namespace durvo {

namespace fs = std::filesystem;

namespace {

enum class Outcome { Shredded, Missing, Failed, Damaged };

struct ShredOutcome {
  Outcome kind = Outcome::Shredded;
  std::string message;  // Failed and Damaged
};

// Seeded from the system once per thread; bulk bytes without a system call per chunk.
os::SeededRandom& thread_random() {
  thread_local os::SeededRandom random;
  return random;
}

std::string random_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(12, ' ');
  for (char& c : name) c = kAlphabet[static_cast<std::uint32_t>(thread_random().next_u64()) % kAlphabet.size()];
  return name;
}

ShredOutcome remove_link(os::FileSystem& files, const fs::path& link) {
  if (files.delete_file(link)) return {Outcome::Shredded, {}};
  // A folder link or junction: removed itself, its target untouched.
  if (files.remove_folder(link)) return {Outcome::Shredded, {}};
  if (!files.own_metadata(link)) return {Outcome::Missing, {}};
  return {Outcome::Failed, "could not remove the link"};
}

// Appends the result and returns the status word of the progress event.
std::string record_shred_outcome(const ShredOutcome& outcome, std::string path, ShredSummary& summary) {
  switch (outcome.kind) {
    case Outcome::Shredded:
    case Outcome::Missing:
      summary.results.push_back({std::move(path), true, false, std::nullopt});
      return "done";
    case Outcome::Failed:
      summary.results.push_back({std::move(path), false, false, outcome.message});
      ++summary.failed;
      return "failed";
    case Outcome::Damaged:
      summary.results.push_back({std::move(path), false, true, outcome.message});
      ++summary.failed;
      return "damaged";
  }
  return "done";
}

class Job {
 public:
  Job(os::FileSystem& files, const EmitFn& emit, std::uint8_t passes)
      : files_(files), emit_(emit), pattern_(pass_pattern(passes)) {}

  ShredSummary run(const std::vector<std::string>& paths) {
    ShredTargets targets;
    for (const std::string& given : paths) {
      if (is_protected_location(files_, given)) {
        summary_.results.push_back({given, false, false, std::string(kRefusedText)});
        ++summary_.failed;
        continue;
      }
      collect_shred_targets(files_, os::path_from_utf8(given), targets);
    }
    for (const fs::path& file : targets.files) {
      if (auto length = files_.followed_length(file)) total_bytes_ += *length;
    }
    summary_.total_files = targets.links.size() + targets.files.size();

    for (const fs::path& link : targets.links) {
      std::string text = os::path_to_utf8(link);
      std::string status = record_shred_outcome(remove_link(files_, link), text, summary_);
      ++done_files_;
      emit_progress(text, 1.0, status);
    }
    for (const fs::path& file : targets.files) shred_one(file);

    sort_folders_for_removal(targets.folders);
    for (const fs::path& folder : targets.folders) (void)files_.remove_folder(folder);

    emit_("shred://complete", write_shred_summary_json(summary_));
    return std::move(summary_);
  }

 private:
  double overall() const {
    if (total_bytes_ > 0) return std::min(static_cast<double>(bytes_done_) / static_cast<double>(total_bytes_), 1.0);
    if (summary_.total_files > 0) return static_cast<double>(done_files_) / static_cast<double>(summary_.total_files);
    return 1.0;
  }

  void emit_progress(const std::string& file, double file_progress, std::string_view status) {
    json::Writer w;
    w.begin_object()
        .field("file", file)
        .field("file_progress", file_progress)
        .field("overall", overall())
        .field("done_files", done_files_)
        .field("total_files", summary_.total_files)
        .field("status", status)
        .end_object();
    emit_("shred://progress", w.take());
  }

  void emit_pass_done(const std::string& file, double file_progress) {
    // A generic object: its keys go out sorted, which is this order.
    json::Writer w;
    w.begin_object().field("file", file).field("file_progress", file_progress).end_object();
    emit_("shred://file", w.take());
  }

  void shred_one(const fs::path& file) {
    const std::string text = os::path_to_utf8(file);
    std::uint64_t size = 0;
    if (auto length = files_.followed_length(file)) size = *length;
    emit_progress(text, 0.0, "shredding");

    std::string status = record_shred_outcome(destroy(file, text), text, summary_);
    ++done_files_;
    bytes_done_ += size;
    emit_progress(text, 1.0, status);
  }

  ShredOutcome destroy(const fs::path& file, const std::string& text) {
    auto own = files_.own_metadata(file);
    if (!own) return {Outcome::Missing, {}};
    if (own->kind == os::EntryKind::Link) return remove_link(files_, file);

    auto opened = files_.open_for_overwrite(file);
    if (!opened) return {Outcome::Failed, opened.error()};
    // A link took the file's place since it was looked at: it is removed, never written through.
    if (!*opened) return remove_link(files_, file);
    std::unique_ptr<os::OverwriteFile> handle = std::move(*opened);

    bool written = false;
    auto fail = [&](std::string message) {
      return ShredOutcome{written ? Outcome::Damaged : Outcome::Failed, std::move(message)};
    };
    auto length = handle->length();
    if (!length) return {Outcome::Failed, length.error()};
    if (auto overwritten = overwrite(*handle, *length, text, written); !overwritten) return fail(overwritten.error());
    if (auto cut = handle->truncate(); !cut) return fail(cut.error());
    (void)handle->flush();
    handle.reset();

    fs::path current = file;
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    for (int i = 0; i < kShredRenames; ++i) {
      fs::path next = join_entry(folder, os::path_from_utf8(random_name()).native());
      if (files_.rename(current, next)) current = std::move(next);
    }
    if (auto deleted = files_.delete_file(current); !deleted)
      return {Outcome::Damaged, "overwritten but could not be deleted: " + deleted.error()};
    return {Outcome::Shredded, {}};
  }

  // Every pass covers the whole length from offset 0 and ends on the disk.
  Status overwrite(os::OverwriteFile& handle, std::uint64_t length, const std::string& text, bool& written) {
    if (buffer_.empty()) buffer_.resize(kShredBufferBytes);
    for (std::size_t p = 0; p < pattern_.size(); ++p) {
      if (auto rewound = handle.rewind(); !rewound) return rewound;
      std::uint64_t done = 0;
      while (done < length) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer_.size()));
        std::span<std::uint8_t> bytes(buffer_.data(), chunk);
        if (pattern_[p] == PassKind::Random) {
          thread_random().fill(bytes);
        } else {
          std::memset(bytes.data(), 0, bytes.size());
        }
        for (std::size_t at = 0; at < chunk;) {
          auto n = handle.write(bytes.subspan(at));
          if (!n) return n.error_info();
          if (*n == 0) return make_error("failed to write whole buffer");
          at += *n;
        }
        done += chunk;
        written = true;
        // The disk takes this chunk while the next one is made; the last goes with the flush.
        if (done < length) handle.start_writeback();
      }
      if (auto flushed = handle.flush(); !flushed) return flushed;
      emit_pass_done(text, static_cast<double>(p + 1) / static_cast<double>(pattern_.size()));
    }
    return {};
  }

  os::FileSystem& files_;
  const EmitFn& emit_;
  const std::vector<PassKind> pattern_;
  std::vector<std::uint8_t> buffer_;  // one buffer for every chunk of every pass of every file
  ShredSummary summary_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t bytes_done_ = 0;
  std::uint64_t done_files_ = 0;
};

}  // namespace

std::vector<PassKind> pass_pattern(std::uint8_t passes) {
  if (passes == 1) return {PassKind::Zero};
  if (passes == 7) return std::vector<PassKind>(7, PassKind::Random);
  return {PassKind::Random, PassKind::Random, PassKind::Zero};
}

std::string write_shred_summary_json(const ShredSummary& summary) {
  json::Writer w;
  w.begin_object().field("total_files", summary.total_files).field("failed", summary.failed).key("results");
  w.begin_array();
  for (const ShredResult& r : summary.results) {
    w.begin_object().field("path", r.path).field("ok", r.ok).field("damaged", r.damaged).key("error");
    if (r.error) {
      w.value(*r.error);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

void collect_shred_targets(os::FileSystem& files, const fs::path& path, ShredTargets& targets) {
  // Post-order with an explicit stack: deep trees must not exhaust the thread's stack.
  struct Frame {
    fs::path folder;
    std::vector<fs::path> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto visit = [&](const fs::path& p) {
    auto meta = files.own_metadata(p);
    if (!meta) return;
    switch (meta->kind) {
      case os::EntryKind::Link:
        targets.links.push_back(p);
        break;
      case os::EntryKind::File:
        targets.files.push_back(p);
        break;
      case os::EntryKind::Folder: {
        Frame frame{p, {}};
        (void)files.list_folder(p, [&](const os::FolderEntry& entry) {
          frame.entries.push_back(join_entry(p, entry.name));
        });
        stack.push_back(std::move(frame));
        break;
      }
    }
  };
  visit(path);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.entries.size()) {
      const fs::path entry = top.entries[top.next++];
      visit(entry);  // may grow the stack, so `top` is not used after this
    } else {
      targets.folders.push_back(std::move(top.folder));
      stack.pop_back();
    }
  }
}

void sort_folders_for_removal(std::vector<fs::path>& folders) {
  std::vector<std::pair<std::size_t, fs::path>> keyed;
  keyed.reserve(folders.size());
  for (fs::path& f : folders) keyed.emplace_back(path_components(os::path_to_utf8(f)).count(), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < folders.size(); ++i) folders[i] = std::move(keyed[i].second);
}

ShredSummary shred_paths_job(os::FileSystem& files, const EmitFn& emit, const std::vector<std::string>& paths,
                             std::uint8_t passes) {
  return Job(files, emit, passes).run(paths);
}

}  // namespace durvo
