#include "support/watched_file_system.h"

#include <algorithm>

#include "os/files.h"

namespace durvo::testing {

namespace fs = std::filesystem;

class WatchedFileSystem::File final : public os::OverwriteFile {
 public:
  File(WatchedFileSystem& owner, fs::path path, std::unique_ptr<os::OverwriteFile> real)
      : owner_(owner), real_(std::move(real)) {
    seen_.path = std::move(path);
  }

  Result<std::uint64_t> length() override { return real_->length(); }

  Status rewind() override {
    auto done = real_->rewind();
    if (done) {
      position_ = 0;
      seen_.last_pass.clear();
      ++seen_.passes;
    }
    return done;
  }

  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    seen_.writes.push_back(bytes.size());
    if (owner_.max_write) bytes = bytes.first(std::min(bytes.size(), *owner_.max_write));
    auto n = real_->write(bytes);
    if (!n) return n;
    const std::size_t end = position_ + *n;
    if (seen_.last_pass.size() < end) seen_.last_pass.resize(end, '\xAA');  // a gap shows as 0xAA
    std::copy_n(reinterpret_cast<const char*>(bytes.data()), *n, seen_.last_pass.begin() + position_);
    position_ = end;
    return n;
  }

  void start_writeback() override { real_->start_writeback(); }
  Status flush() override { return real_->flush(); }

  Status truncate() override {
    auto bytes = os::read_file(seen_.path);
    seen_.on_disk = bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
    owner_.record(seen_);
    return real_->truncate();
  }

 private:
  WatchedFileSystem& owner_;
  std::unique_ptr<os::OverwriteFile> real_;
  BeforeTruncate seen_;
  std::size_t position_ = 0;
};

Result<std::unique_ptr<os::OverwriteFile>> WatchedFileSystem::open_for_overwrite(const fs::path& p) {
  if (before_open) before_open(p);
  auto opened = real_.open_for_overwrite(p);
  if (!opened || !*opened) return opened;
  return std::unique_ptr<os::OverwriteFile>(std::make_unique<File>(*this, p, std::move(*opened)));
}

Status WatchedFileSystem::delete_file(const fs::path& p) {
  if (delete_error) {
    if (auto e = delete_error(p)) return *e;
  }
  return real_.delete_file(p);
}

Status WatchedFileSystem::remove_folder(const fs::path& p) {
  auto removed = real_.remove_folder(p);
  if (removed) {
    std::lock_guard lock(mu_);
    removed_folders_.push_back(p);
  }
  return removed;
}

std::vector<fs::path> WatchedFileSystem::removed_folders() const {
  std::lock_guard lock(mu_);
  return removed_folders_;
}

void WatchedFileSystem::record(BeforeTruncate r) {
  std::lock_guard lock(mu_);
  truncated_.push_back(std::move(r));
}

std::vector<WatchedFileSystem::BeforeTruncate> WatchedFileSystem::truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

}  // namespace durvo::testing
