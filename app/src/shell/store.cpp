#include "shell/store.h"

#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "os/env.h"
#include "os/errors.h"
#include "os/files.h"

namespace durvo {

namespace {

enum class LoadOutcome { Loaded, Absent, Unreadable };

// Reads the file into `out` (an object). Not a JSON object counts as absent, like a missing file.
LoadOutcome load_object(const std::filesystem::path& file, nlohmann::json& out) {
  auto bytes = os::read_file(file);
  if (!bytes) return os::is_not_found(bytes.error_info()) ? LoadOutcome::Absent : LoadOutcome::Unreadable;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return LoadOutcome::Absent;
  out = std::move(*parsed);
  return LoadOutcome::Loaded;
}

}  // namespace

struct Store::Impl {
  std::filesystem::path file;
  std::chrono::milliseconds delay;

  mutable std::mutex mu;
  nlohmann::json data = nlohmann::json::object();
  bool unreadable = false;       // the file exists but could not be read at the first open
  std::uint64_t generation = 0;  // bumped by every change
  std::uint64_t saved_generation = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool stopping = false;
  std::condition_variable cv;

  std::mutex write_mu;              // one writer of the file at a time
  std::uint64_t written_generation = 0;

  std::thread saver;

  void autosave_loop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (!deadline) {
        cv.wait(lock);
        continue;
      }
      if (cv.wait_until(lock, *deadline) == std::cv_status::timeout && deadline &&
          std::chrono::steady_clock::now() >= *deadline) {
        deadline.reset();
        lock.unlock();
        (void)save();  // failures leave the values in memory for the next save
        lock.lock();
      }
    }
  }

  Status save() {
    std::string text;
    std::uint64_t gen;
    {
      std::lock_guard lock(mu);
      if (unreadable) {
        // Never replace a file we could not read with the few keys set since: read it again first.
        nlohmann::json on_disk;
        switch (load_object(file, on_disk)) {
          case LoadOutcome::Unreadable:
            return make_error("The settings file exists but could not be read, so it was not overwritten.");
          case LoadOutcome::Loaded:
            for (auto& [k, v] : on_disk.items())
              if (!data.contains(k)) data[k] = v;
            break;
          case LoadOutcome::Absent:
            break;
        }
        unreadable = false;
      }
      text = json::dump_indented(data);
      gen = generation;
      deadline.reset();
    }
    std::lock_guard wlock(write_mu);
    if (gen < written_generation) return {};  // a newer state is already on disk
    if (auto made = os::create_folders(file.parent_path()); !made) return made;
    if (auto written = os::replace_file(file, text); !written) return written;
    written_generation = gen;
    std::lock_guard lock(mu);
    saved_generation = std::max(saved_generation, gen);
    return {};
  }
};

Store::Store(std::filesystem::path file, std::chrono::milliseconds autosave_delay)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->delay = autosave_delay;
  if (load_object(impl_->file, impl_->data) == LoadOutcome::Unreadable) impl_->unreadable = true;
  impl_->saver = std::thread([impl = impl_.get()] { impl->autosave_loop(); });
}

Store::~Store() {
  bool pending;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    pending = impl_->generation != impl_->saved_generation;
  }
  impl_->cv.notify_all();
  impl_->saver.join();
  if (pending) (void)impl_->save();
}

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->data.find(key);
  if (it == impl_->data.end()) return std::nullopt;
  return *it;
}

void Store::set(std::string_view key, nlohmann::json value) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->data[std::string(key)] = std::move(value);
    ++impl_->generation;
    impl_->deadline = std::chrono::steady_clock::now() + impl_->delay;
  }
  impl_->cv.notify_all();
}

Status Store::save() { return impl_->save(); }

const std::filesystem::path& Store::path() const { return impl_->file; }

StorePlugin::StorePlugin(std::optional<std::filesystem::path> data_folder)
    : data_folder_(std::move(data_folder)) {}

Result<std::shared_ptr<Store>> StorePlugin::open(std::string_view relative_path,
                                                 std::chrono::milliseconds autosave_delay) {
  if (!data_folder_) return make_error("The application data folder could not be found.");
  auto file = *data_folder_ / os::path_from_utf8(relative_path);
  std::lock_guard lock(mu_);
  auto& slot = stores_[file];
  if (!slot) slot = std::make_shared<Store>(file, autosave_delay);
  return slot;
}

std::optional<std::filesystem::path> app_data_folder() {
  std::optional<std::filesystem::path> roaming;
  if (auto appdata = os::env_var("APPDATA"); appdata && !appdata->empty()) {
    roaming = os::path_from_utf8(*appdata);
  }
#ifndef _WIN32
  else if (auto xdg = os::env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    roaming = os::path_from_utf8(*xdg);
  } else if (auto home = os::env_var("HOME"); home && !home->empty()) {
    roaming = os::path_from_utf8(*home) / ".config";
  }
#endif
  if (!roaming) return std::nullopt;
  return *roaming / os::path_from_utf8(kAppIdentifier);
}

}  // namespace durvo
