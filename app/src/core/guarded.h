#pragma once
// Guarded<T>: a value that can be reached only through its lock, so a value and the mutex that
// protects it can never be paired wrongly. Hold a handle only to read, copy or replace the value;
// never call out of a component while holding one.

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace durvo {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  // The value with its lock held for the handle's lifetime.
  template <class Lock, class V>
  class Handle {
   public:
    Handle(Mutex& mu, V& value) : lock_(mu), value_(&value) {}
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

   private:
    Lock lock_;
    V* value_;
  };
  using Locked = Handle<std::unique_lock<Mutex>, T>;

  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mu_, value_); }
  // Shared (read-only) access, for a reader-writer lock.
  auto lock_shared() const
    requires std::is_same_v<Mutex, std::shared_mutex>
  {
    return Handle<std::shared_lock<Mutex>, const T>(mu_, value_);
  }

  T copy() const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock l(mu_);
      return value_;
    } else {
      std::lock_guard l(mu_);
      return value_;
    }
  }
  void replace(T value) {
    std::lock_guard l(mu_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mu_;
  T value_{};
};

}  // namespace durvo
